# The operator log, sourced by run_tests.sh (uses its scratch, site, ext,
# php_env and in_ns): a verdict in a script whose name carries a newline and
# a forged log line gives exactly one line in ovra.log_file and one in the
# PHP error log, every field there and the newline escaped; a log file that
# cannot be opened is reported once and the verdict is still carried out.
operator_log_phase() {
  local dir=$site/tools/$'evil\nforged action=log tenant="x"'
  local script=$dir/net.php oplog=$scratch/operator.log errlog=$scratch/php-error.log out
  mkdir -p "$dir" && cp "$here/cases/reverse_shell.php" "$script"
  rm -f "$oplog" "$errlog"
  out=$(in_ns "${php_env[@]}" APPLICATION_ID=site7 php8.2 -n -d extension="$ext" \
          -d ovra.log_file="$oplog" -d error_log="$errlog" "$script" 2>&1)
  grep -q '^BLOCKED 102' <<<"$out" || { echo "not blocked: $out"; return 1; }
  [ "$(wc -l <"$oplog")" = 1 ] || { echo "log file:"; cat "$oplog"; return 1; }
  local want='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z ovra\[[0-9]+\]: action=block tenant="site7" script="[^"]*/tools/evil\\nforged action=log tenant=\\"x\\"/net\.php" function="system\(\)" rule=102 recognizer="Common recognizer" description="Reverse shell through /dev/tcp"$'
  grep -Eq "$want" "$oplog" || { echo "log file line:"; cat "$oplog"; return 1; }
  # The error log: PHP's time stamp, then the one ovra line.
  [ "$(grep -c 'ovra:' "$errlog")" = 1 ] && ! grep -q '^forged' "$errlog" &&
    grep -Eq '^\[[^]]+\] ovra: blocked system\(\) by rule 102 \(Common recognizer\) in [^ ]*/tools/evil\\nforged action=log tenant="x"/net\.php: Reverse shell through /dev/tcp \[trail E\|\] \[tenant site7\]$' "$errlog" ||
    { echo "error log:"; cat "$errlog"; return 1; }

  # A log file that cannot be written: said once, the calls still judged.
  rm -f "$errlog"
  out=$(in_ns "${php_env[@]}" php8.2 -n -d extension="$ext" -d ovra.log_file="$scratch" \
          -d error_log="$errlog" "$site/tools/net.php" 2>&1)
  grep -q '^BLOCKED 102' <<<"$out" && [ "$(grep -c 'cannot write the log file' "$errlog")" = 1 ] ||
    { echo "$out"; cat "$errlog"; return 1; }
  rm -rf "$dir"
}
