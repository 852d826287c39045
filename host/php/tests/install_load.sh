# Rule installs under load, sourced by run_tests.sh (uses its scratch, site,
# ext, php_env, in_ns and the pool helpers): a php-fpm pool of 4 workers
# answers requests from two clients while ovra-install-rules installs two
# rule sets in turn, 20 times; every request must find both the main image
# and the per-script rules of a whole set (workers reload on their next
# request after each install).
install_load_phase() {
  local probe=$site/load/probe.php other=$scratch/rules-load dir=$scratch/load i
  mkdir -p "$(dirname "$probe")" "$dir" && cp "$here/cases/install_probe.php" "$probe"
  rm -rf "$other" && cp -r "$here/rules" "$other"
  sed -i 's/^signs: \([0-9]*\)/signs: 1\1/' "$other/rules.yaml"
  grep -q '^signs: 1' "$other/rules.yaml" || { echo "no signs line in the test rules"; return 1; }
  fpm_start "$scratch/fpm-load" 4 "$ext" "${php_env[@]}" "$here/in_namespace.sh" "$scratch" ||
    { echo "php-fpm did not start"; return 1; }
  rm -f "$dir/stop"
  client() { # at most 3000 requests, until the installs are done
    local n=0 bad=0 r
    while [ ! -e "$dir/stop" ] && [ $n -lt 3000 ]; do
      r=$(fpm_request "$probe" | grep -E '^P')
      n=$((n + 1))
      [ "$r" = "P112 M102" ] || { bad=$((bad + 1)); echo "bad answer: '$r'"; }
    done
    echo "requests=$n bad=$bad"
  }
  client >"$dir/client1" 2>&1 &
  local c1=$!
  client >"$dir/client2" 2>&1 &
  local c2=$!
  local failed=0
  for i in $(seq 20); do
    if [ $((i % 2)) = 1 ]; then install_rules "$other"; else install_rules "$here/rules"; fi ||
      { failed=1; break; }
  done
  touch "$dir/stop"
  wait "$c1" "$c2"
  fpm_stop
  cat "$dir/client1" "$dir/client2" | sort | uniq -c | sort -rn | head -5
  [ "$failed" = 0 ] || { echo "an install failed"; return 1; }
  ! grep -q "bad answer" "$dir/client1" "$dir/client2" &&
    grep -q "requests=[1-9]" "$dir/client1" && grep -q "requests=[1-9]" "$dir/client2"
}
