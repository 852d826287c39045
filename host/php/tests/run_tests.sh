#!/usr/bin/env bash
# The extension in real PHP: installs libovra from a CMake build tree into a
# scratch prefix, builds the extension against it the standard way (phpize,
# configure, make, the library found through ovra.pc), compiles the test rules
# with the real make-storage, and runs php on every line of cases.tsv, then the
# reload test in a php-fpm worker.
#
# The library reads its files under the fixed /usr/share/ovra-php-opts/. Each
# php process runs in a private mount namespace (root only) in which
# /usr/share is covered by an overlay whose writable layer is a tmpfs, and a
# scratch options directory is bind-mounted over /usr/share/ovra-php-opts.
# Nothing is written to the real /usr/share; the script checks that afterwards.
#
# Usage: run_tests.sh BUILD_DIR SCRATCH [sanitized]
# Exit status: 0 all passed, 1 a case failed, 77 skipped (the reason is printed).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/fpm_pool.sh"

skip() { echo "SKIPPED: $*"; exit 77; }
die() { echo "FAILED: $*"; exit 1; }

# probe_rules DIR: the test rules and one more, rule 109, which blocks the
# reload probe (cases/reload_probe.php), in DIR (made anew).
probe_rules() {
  rm -rf "$1" && cp -r "$here/rules" "$1"
  cat >>"$1/rules.yaml" <<'YAML'
  - rule:
      id: 109
      description: The reload probe
      detection: 's:$probe = "reload-probe"'
      check_right: '$probe = "reload-probe";'
      check_wrong: '$probe = 1;'
      funcname: eval
      level: 5
      group_id: 1
      action: BLOCK
YAML
}

build=${1:?build directory}
scratch=${2:?scratch directory}
[ "${3:-}" = "sanitized" ] &&
  skip "the library of a sanitizer build cannot be loaded into a PHP built without the sanitizer"
[ "$(id -u)" -eq 0 ] || skip "needs root for a private mount namespace over /usr/share"
for tool in phpize8.2 php-config8.2 php8.2 unshare make-storage; do
  case $tool in
    make-storage) [ -x "$build/shared-storage/make-storage/make-storage" ] ||
                    die "no make-storage in $build" ;;
    *) command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps installs it)" ;;
  esac
done
unshare -m --propagation private true 2>/dev/null || skip "unshare -m is not permitted here"

real_opts_before=$(ls -la /usr/share/ovra-php-opts 2>&1)
rm -rf "$scratch"
log() { echo "== $*"; }

log "install libovra into $scratch/prefix and build the extension against it"
ovra_prepare "$build" "$scratch" || die "the extension does not build"
if grep -E "warning:" "$scratch/ext/make.log"; then die "the extension builds with warnings"; fi

in_ns true 2>/dev/null || skip "cannot mount an overlay over /usr/share in a mount namespace"

log "compile the test rules with make-storage"
site=$scratch/site
cp -r "$here/site" "$site"
install_rules "$here/rules" || die "the test rules do not build"
mkdir -p "$scratch/opts/applications"
write_whitelist "$scratch/opts/rules_whitelist" "$site/wp-admin/tools.php 101"
write_whitelist "$scratch/opts/applications/site7_rules_whitelist" "$site/wp-admin/tenant.php 101"

php_env=(env -i PATH="$PATH" LD_LIBRARY_PATH="$libdir")

# ---- the table ------------------------------------------------------------------------

matches() { # text regex: the regex matches a line, or the text with lines joined
  grep -Eq -- "$2" <<<"$1" || grep -Eq -- "$2" <<<"$(tr '\n' ' ' <<<"$1")"
}

failures=0
fail() { echo "FAIL $name [$mode]: $*"; failures=$((failures + 1)); }

# Every case runs three times: without opcache, with opcache (as a server runs
# it: a file once cached is taken from the cache) and with opcache's JIT.
declare -A mode_ini=(
  [plain]=""
  [opcache]="-d zend_extension=opcache -d opcache.enable_cli=1"
  [jit]="-d zend_extension=opcache -d opcache.enable_cli=1 -d opcache.jit=tracing -d opcache.jit_buffer_size=32M"
)
modes=(plain opcache jit)

log "opcache and its JIT are on where the cases say so"
for mode in opcache jit; do
  read -ra margs <<<"${mode_ini[$mode]}"
  state=$("${php_env[@]}" php8.2 -n "${margs[@]}" -r \
    '$s = opcache_get_status(); echo $s["opcache_enabled"] ? "on" : "off", " jit=", !empty($s["jit"]["on"]) ? "on" : "off";' 2>&1)
  case $mode:$state in
    opcache:"on jit=off"|jit:"on jit=on") echo "ok   $mode: $state" ;;
    *) echo "FAIL $mode: opcache says $state"; failures=$((failures + 1)) ;;
  esac
done

log "cases"
while IFS=$'\t' read -r name script source ini envs status has lacks log_has; do
  case $name in ''|'#'*) continue ;; esac
  path=$scratch/$script
  mkdir -p "$(dirname "$path")"
  cp "$here/cases/$source" "$path"
  args=()
  [ "$ini" != "-" ] && read -ra args <<<"$ini"
  vars=()
  [ "$envs" != "-" ] && read -ra vars <<<"$envs"
  for mode in "${modes[@]}"; do
    before=$failures
    read -ra margs <<<"${mode_ini[$mode]}"
    out=$(in_ns "${php_env[@]}" "${vars[@]}" php8.2 -n "${margs[@]}" -d extension="$ext" \
            -d display_errors=1 "${args[@]}" "$path" 2>"$scratch/stderr")
    rc=$?
    err=$(cat "$scratch/stderr")
    [ "$rc" = "$status" ] || fail "exit status $rc, expected $status"
    [ "$has" = "-" ] || matches "$out" "$has" || fail "stdout lacks /$has/"
    [ "$lacks" = "-" ] || ! matches "$out" "$lacks" || fail "stdout has /$lacks/"
    [ "$log_has" = "-" ] || matches "$err" "$log_has" || fail "log lacks /$log_has/"
    if grep -Eq "Segmentation|core dumped|AddressSanitizer" <<<"$err"; then fail "crashed"; fi
    if [ "$failures" -ne "$before" ]; then
      echo "--- [$mode] stdout"; echo "$out"; echo "--- stderr"; echo "$err"
    else
      echo "ok   $name [$mode]"
    fi
  done
done <"$here/cases.tsv"

# ---- php-fpm with opcache, as a server runs ------------------------------------------

# The important cases of the table through php-fpm, once with opcache as
# Debian sets it and once with its JIT. Each is requested twice, so the
# second request takes every file from opcache's shared cache; before that
# the web shell and a refused request's script are put into the cache
# without running, as an earlier allowed request would have left them.
fpm_cases=(webshell-include-every-form every-loader-judged objects-judged-as-their-text
  write-content-judged-whole paths-as-written-and-resolved reverse-shell-blocked
  request-start-in-uploads)
fpm_opcache() {
  local mode=$1 expect=$2 warm row name script has lacks out i ok=0
  fpm_start "$scratch/fpm-$mode" 1 "$ext" "${php_env[@]}" "$here/in_namespace.sh" "$scratch" ||
    { echo "php-fpm did not start"; return 1; }
  cp "$here/cases/opcache_warm.php" "$site/opcache_warm.php"
  warm=$(fpm_request "$site/opcache_warm.php" \
    "$site/wp-content/uploads/wso.php:$site/wp-content/uploads/2024/evil.php")
  if ! grep -q "^$expect$" <<<"$warm" || grep -q NOT-CACHED <<<"$warm"; then
    echo "[$mode] warm-up: $warm"; ok=1
  fi
  for name in "${fpm_cases[@]}"; do
    row=$(awk -F'\t' -v n="$name" '$1 == n' "$here/cases.tsv")
    script=$(cut -f2 <<<"$row"); has=$(cut -f7 <<<"$row"); lacks=$(cut -f8 <<<"$row")
    [ "$name" = request-start-in-uploads ] && has='^Status: 500'
    for i in 1 2; do
      out=$(fpm_request "$scratch/$script")
      if { [ "$has" != "-" ] && ! matches "$out" "$has"; } ||
         { [ "$lacks" != "-" ] && matches "$out" "$lacks"; }; then
        echo "FAIL $name [php-fpm $mode, request $i]"; echo "$out"; ok=1
      else
        echo "ok   $name [php-fpm $mode, request $i]"
      fi
    done
  done
  [ "$(fpm_workers | wc -l)" -eq 1 ] || { echo "[$mode] the worker is gone"; ok=1; }
  fpm_stop
  if grep -Eq "SIGSEGV|exited on signal" "$scratch/fpm-$mode/fpm.log"; then
    cat "$scratch/fpm-$mode/fpm.log"; ok=1
  fi
  return $ok
}
log "php-fpm with opcache as Debian sets it, and with its JIT"
fpm_opcache opcache "opcache on jit off" || failures=$((failures + 1))
fpm_php_args=("${fpm_debian_jit[@]}")
fpm_opcache jit "opcache on jit on" || failures=$((failures + 1))
unset fpm_php_args

# ---- reload in a running worker ---------------------------------------------------------

log "reload: a new pair installed while php-fpm runs"
reload() {
  local probe=$site/probe.php rules2=$scratch/rules-reloaded first second third
  cp "$here/cases/reload_probe.php" "$probe"
  probe_rules "$rules2"
  fpm_start "$scratch/fpm" 1 "$ext" "${php_env[@]}" "$here/in_namespace.sh" "$scratch" ||
    { echo "php-fpm did not start"; return 1; }
  first=$(fpm_request "$probe" | grep -E '^(RAN|BLOCKED)')
  install_rules "$rules2"
  second=$(fpm_request "$probe" | grep -E '^(RAN|BLOCKED)')
  install_rules "$here/rules"
  third=$(fpm_request "$probe" | grep -E '^(RAN|BLOCKED)')
  # A worker whose requests were refused at their start serves the next one.
  local refused
  refused=$(fpm_request "$site/wp-content/uploads/2024/evil.php"; fpm_request "$site/wp-content/cache/page.php")
  local fourth
  fourth=$(fpm_request "$probe" | grep -E '^(RAN|BLOCKED)')
  # The per-script rules stay cached across requests and still apply.
  local scripted
  scripted=$(fpm_request "$site/any/page.php"; fpm_request "$site/any/page.php")
  if [ "$(grep -c '^BLOCKED 112$' <<<"$scripted")" != 2 ]; then
    echo "per-script rule across requests: $scripted"
    return 1
  fi
  local workers
  workers=$(fpm_workers | wc -l)
  fpm_stop
  echo "before: $first; new pair: $second; old pair again: $third; after refused requests: $fourth"
  local pid=${first#RAN }
  if grep -q "UPLOAD-RAN" <<<"$refused"; then echo "a refused request ran"; return 1; fi
  [ "$first" = "RAN $pid" ] && [ "$second" = "BLOCKED 109 $pid" ] && [ "$third" = "RAN $pid" ] &&
    [ "$fourth" = "RAN $pid" ] &&
    [ "$workers" -eq 1 ] || { cat "$scratch/fpm/php.log" "$scratch/fpm/fpm.log" 2>/dev/null; return 1; }
}
if reload; then echo "ok   reload"; else echo "FAIL reload"; failures=$((failures + 1)); fi

# ---- bad updates in a pool under load ----------------------------------------------------

log "bad updates: every worker of a pool under concurrent requests keeps the rules in force"
bad_updates() {
  local opts=$scratch/opts good=$scratch/good dir=$scratch/fpm-bad
  local attack=$site/attack.php page=$site/any/page.php
  local workers=4 clients=8 rounds=3 expected
  expected=$((clients * rounds))
  cp "$here/cases/attack_probe.php" "$attack"
  echo '<?php phpinfo(INFO_MODULES);' >"$site/info.php"
  mkdir -p "$(dirname "$page")" && cp "$here/cases/per_script.php" "$page"
  rm -rf "$good" && mkdir -p "$good" &&
    cp -a "$opts/.rules" "$opts/.rulesdump" "$opts/phptarvosy.compiled.rules" "$good/" || return 1
  # The good files again, installed by rename, older than any spoiled file
  # written afterwards (the dump as new as its file).
  restore_good() {
    local t=$(($(date +%s) - 100))
    rm -rf "$opts/phptarvosy.compiled.rules" "$opts/.rules" "$opts/.rulesdump"
    cp -a "$good/.rules" "$opts/.rules.new" && mv "$opts/.rules.new" "$opts/.rules"
    cp -a "$good/.rulesdump" "$opts/.rulesdump.new" && mv "$opts/.rulesdump.new" "$opts/.rulesdump"
    cp -a "$good/phptarvosy.compiled.rules" "$opts/"
    touch "$opts/.ovra-lock"
    touch -d "@$t" "$opts/.rules" && touch -d "@$((t + 1))" "$opts/.rulesdump"
  }
  # clients x rounds attack and per-script requests at once; their responses.
  storm() {
    local c pids=()
    for c in $(seq "$clients"); do
      (for _ in $(seq "$rounds"); do fpm_request "$attack"; fpm_request "$page"; done) \
        >"$dir/storm.$c" 2>&1 &
      pids+=($!)
    done
    wait "${pids[@]}"
    cat "$dir"/storm.* | grep -E '^(RAN|BLOCKED)'
    rm -f "$dir"/storm.*
  }
  spoil() { # kind: one bad update of the options directory
    case $1 in
      truncated) head -c $(($(stat -c %s "$good/.rules") / 2)) "$good/.rules" >"$opts/.rules.new" &&
                   mv "$opts/.rules.new" "$opts/.rules" ;;
      zero-length) : >"$opts/.rules.new" && mv "$opts/.rules.new" "$opts/.rules" ;;
      bit-flipped) python3 - "$good/.rules" "$opts/.rules.new" <<'PY' && mv "$opts/.rules.new" "$opts/.rules"
import sys
b = bytearray(open(sys.argv[1], 'rb').read())
b[len(b) * 2 // 3] ^= 0x10
open(sys.argv[2], 'wb').write(b)
PY
        ;;
      directory) rm -f "$opts/.rules" && mkdir "$opts/.rules" ;;
      fifo) rm -f "$opts/.rules" && mkfifo "$opts/.rules" ;;
      deleted) rm -f "$opts/.rules" "$opts/.rulesdump" ;;
      no-lock-bad-dump) head -c 100 "$good/.rulesdump" >"$opts/.rulesdump.new" &&
                          mv "$opts/.rulesdump.new" "$opts/.rulesdump" && rm -f "$opts/.ovra-lock" ;;
      script-dir-a-file) rm -rf "$opts/phptarvosy.compiled.rules" &&
                           echo x >"$opts/phptarvosy.compiled.rules" ;;
      script-dir-removed) rm -rf "$opts/phptarvosy.compiled.rules" ;;
    esac
  }
  fpm_start "$dir" "$workers" "$ext" "${php_env[@]}" "$here/in_namespace.sh" "$scratch" ||
    { echo "php-fpm did not start"; return 1; }
  local ok=0 kind file out lines pid n info
  restore_good
  storm >/dev/null
  for kind in truncated:.rules zero-length:.rules bit-flipped:.rules directory:.rules fifo:.rules \
              deleted:.rules no-lock-bad-dump:.ovra-lock script-dir-a-file:autorules.slist \
              script-dir-removed:autorules.slist; do
    file=${kind#*:} kind=${kind%%:*}
    restore_good
    storm >/dev/null  # every worker on the good files again
    cp "$dir/php.log" "$dir/php.log.before" 2>/dev/null || : >"$dir/php.log.before"
    spoil "$kind"
    out=$(storm)
    lines=$(diff "$dir/php.log.before" "$dir/php.log" 2>/dev/null | sed -n 's/^> //p' | grep 'ovra\[')
    if [ "$(grep -c '^BLOCKED 101 ' <<<"$out")" != "$expected" ] ||
       [ "$(grep -c '^BLOCKED 112$' <<<"$out")" != "$expected" ] || grep -q '^RAN' <<<"$out"; then
      echo "$kind: an attack ran or a response is missing:"; sort <<<"$out" | uniq -c; ok=1; continue
    fi
    # One line per worker that served: the file and the reason, once.
    for pid in $(sed -n 's/^BLOCKED 101 //p' <<<"$out" | sort -u); do
      n=$(grep -c "ovra\[$pid\]: reload failed, serving the previous rules (status 5): [^ ]*$file: " <<<"$lines")
      [ "$n" = 1 ] || { echo "$kind: worker $pid logged $n lines:"; echo "$lines"; ok=1; }
    done
    [ "$(wc -l <<<"$lines")" -le "$workers" ] || { echo "$kind: too many lines:"; echo "$lines"; ok=1; }
    # phpinfo() of a worker says so, with the file (read whole first: grep -q
    # would end the pipe early).
    info=$(fpm_request "$site/info.php")
    grep -q "serving the previous rules since [^<]*$file: " <<<"$info" ||
      { echo "$kind: phpinfo does not show the previous rules:"; grep -E "rules in force" <<<"$info"; ok=1; }
    echo "  $kind: blocked $expected of $expected attacks; $(wc -l <<<"$lines") worker(s) logged once"
  done
  # A good update afterwards applies in every worker.
  restore_good
  local rules2=$scratch/rules-after-bad probe=$site/probe.php
  cp "$here/cases/reload_probe.php" "$probe"
  probe_rules "$rules2"
  install_rules "$rules2" || ok=1
  attack=$probe
  out=$(storm)
  if [ "$(grep -c '^BLOCKED 109 ' <<<"$out")" != "$expected" ]; then
    echo "the good update did not apply everywhere:"; sort <<<"$out" | uniq -c; ok=1
  fi
  fpm_stop
  install_rules "$here/rules" || ok=1
  [ "$ok" = 0 ] || { tail -20 "$dir/php.log" "$dir/fpm.log" 2>/dev/null; return 1; }
}
if bad_updates; then echo "ok   bad updates"; else echo "FAIL bad updates"; failures=$((failures + 1)); fi

# ---- database mode ----------------------------------------------------------------------

make_database=$build/shared-storage/make-database/make-database
if [ -x "$make_database" ]; then
  log "database mode: the same rules as a multi-pattern database"
  database() {
    local out mode
    install_rules --database "$here/rules" || return 1
    mode=$(in_ns "${php_env[@]}" php8.2 -n -d extension="$ext" -i | grep '^mode => ')
    out=$(in_ns "${php_env[@]}" php8.2 -n -d extension="$ext" "$scratch/site/tools/net.php" 2>&1)
    # The image alone again: the database is moved out.
    install_rules "$here/rules" || return 1
    [ ! -e "$scratch/opts/.rules.v2" ] || { echo "the database is still installed"; return 1; }
    echo "$mode"
    # The database is bound to the image it was made with: the image decides.
    [ "$mode" = "mode => image" ] &&
      grep -q '^BLOCKED 102 ovra: rule 102 blocked system()' <<<"$out" &&
      grep -q '^hello-shell$' <<<"$out" && ! grep -q 'SHELL-RAN' <<<"$out" || { echo "$out"; return 1; }
  }
  if database; then echo "ok   database mode"; else echo "FAIL database mode"; failures=$((failures + 1)); fi
else
  echo "database mode not tested: this build has no make-database"
fi

# ---- rule installs under load ----------------------------------------------------------------

log "installs under load: every request finds a whole rule set"
source "$here/install_load.sh"
if install_load_phase; then echo "ok   installs under load"; else echo "FAIL installs under load"; failures=$((failures + 1)); fi

# ---- database writes through mysqli ---------------------------------------------------------

if command -v mariadbd >/dev/null && command -v mariadb-install-db >/dev/null &&
   [ -f "$(php-config8.2 --extension-dir)/mysqli.so" ]; then
  log "mysqli: writes carrying a marker against a MariaDB of the test's own"
  source "$here/sql_mysqli.sh"
  if mysqli_phase; then echo "ok   mysqli writes"; else echo "FAIL mysqli writes"; failures=$((failures + 1)); fi
else
  echo "mysqli writes not tested: mariadb-server or php8.2-mysql is not installed (scripts/deps installs them)"
fi

# ---- the operator log ----------------------------------------------------------------------

log "operator log: one escaped line per verdict, in its own file and the error log"
source "$here/operator_log.sh"
if operator_log_phase; then echo "ok   operator log"; else echo "FAIL operator log"; failures=$((failures + 1)); fi

# ---- nothing left behind -------------------------------------------------------------------

real_opts_after=$(ls -la /usr/share/ovra-php-opts 2>&1)
if [ "$real_opts_before" != "$real_opts_after" ]; then
  echo "FAIL the real /usr/share/ovra-php-opts changed"
  failures=$((failures + 1))
fi
if grep -q " $scratch" /proc/mounts; then
  echo "FAIL a mount of the test is still there"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || die "$failures failure(s)"
echo "PASSED"
rm -rf "$scratch"
