#!/usr/bin/env bash
# The extension's cost in real PHP (not run by scripts/test).
#
# Usage: bench/php/php_bench.sh BUILD_DIR SCRATCH [CALLS]
#   BUILD_DIR  a CMake build tree (Release or RelWithDebInfo) of this project
#   SCRATCH    a scratch directory (made anew, removed at the end); not under
#              /tmp, /var/tmp or /dev/shm: the example rules refuse includes
#              from there, and the page of the pool includes a file
#   CALLS      hooked calls per run (default 1000000)
#
# 1. Overhead per hooked call: calls.php makes CALLS calls of trim() with a
#    harmless argument, without the extension and with it, alternately, five
#    times each in the same run; the medians and their difference are printed,
#    against the example rules (none of which names trim) and generated
#    1,000-rule sets (gen_rules.py) of which 0, 10 and 100 rules name trim.
# 2. Memory of a worker pool: php-fpm, started here on a Unix socket in
#    SCRATCH, 8 static workers, each sent a few requests for page.php with
#    cgi-fcgi; Private_Dirty of every worker from /proc/PID/smaps_rollup, with
#    the extension (the example rules mapped from their dump) and without.
#    With OVRA_BENCH_SMAPS=DIR set, each worker's /proc/PID/smaps is kept
#    there (DIR/with-PID, DIR/without-PID) to see where the memory goes.
#
# Root only: php runs in the same private mount namespace as the tests
# (host/php/tests/in_namespace.sh) so that the library sees SCRATCH/opts as
# its options directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/host/php/tests/lib.sh"
source "$root/host/php/tests/fpm_pool.sh"

build=${1:?build directory}
scratch_dir=${2:?scratch directory}
calls=${3:-1000000}
[ "$(id -u)" -eq 0 ] || { echo "needs root (private mount namespace)"; exit 1; }
rm -rf "$scratch_dir"
ovra_prepare "$build" "$scratch_dir"
php_env=(env -i PATH="$PATH" LD_LIBRARY_PATH="$libdir")
python3 "$here/gen_rules.py" "$scratch/gen1000" 1000

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "== overhead per hooked call ($calls calls of trim(), php8.2 -n, median of 5)"
printf '%-26s %12s %12s %12s\n' "rules" "without ns" "with ns" "added ns"
python3 "$here/gen_rules.py" "$scratch/gen-0" 1000 0
python3 "$here/gen_rules.py" "$scratch/gen-100" 1000 100
for set in example gen-0 gen-100 gen-10; do
  case $set in
    example) install_rules "$root/examples/rules"; label="example rules (0 on trim)" ;;
    gen-0) install_rules "$scratch/gen-0"; label="1,000 rules, 0 on trim" ;;
    gen-100) install_rules "$scratch/gen-100"; label="1,000 rules, 10 on trim" ;;
    gen-10) install_rules "$scratch/gen1000"; label="1,000 rules, 100 on trim" ;;
  esac
  : >"$scratch/without" && : >"$scratch/with"
  for round in 1 2 3 4 5; do
    in_ns "${php_env[@]}" php8.2 -n "$here/calls.php" "$calls" >>"$scratch/without"
    in_ns "${php_env[@]}" php8.2 -n -d extension="$ext" "$here/calls.php" "$calls" >>"$scratch/with"
  done
  without=$(median <"$scratch/without")
  with=$(median <"$scratch/with")
  awk -v l="$label" -v a="$without" -v b="$with" 'BEGIN { printf "%-26s %12.2f %12.2f %12.2f\n", l, a, b, b - a }'
done

echo "== php-fpm pool of 8 workers: Private_Dirty per worker (kB) after serving requests"
install_rules "$root/examples/rules"
cp "$here/page.php" "$here/page_lib.php" "$scratch/"
pool() { # name label ext
  local name=$1 label=$2
  shift 2
  fpm_start "$scratch/fpm-$name" 8 "$1" "${php_env[@]}" "$lib_dir/in_namespace.sh" "$scratch" ||
    { echo "php-fpm did not start"; exit 1; }
  local round i
  for round in 1 2 3 4; do
    for i in 1 2 3 4 5 6 7 8; do fpm_request "$scratch/page.php" >/dev/null & done
    wait $(jobs -p | grep -v "^$fpm_pid$") 2>/dev/null || true
  done
  fpm_request "$scratch/page.php" | tail -1 >"$scratch/page-$name.out"
  if [ "$(cat "$scratch/page-$name.out")" != "<h1>Hello</h1><p>hello pool 42</p>" ]; then
    echo "the page did not render $label: $(cat "$scratch/page-$name.out")"
    fpm_stop
    exit 1
  fi
  local pids dirty maps=0
  pids=$(fpm_workers)
  dirty=$(for p in $pids; do awk '/^Private_Dirty:/ { print $2 }' "/proc/$p/smaps_rollup"; done)
  for p in $pids; do grep -q '\.rulesdump' "/proc/$p/maps" && maps=$((maps + 1)); done
  if [ -n "${OVRA_BENCH_SMAPS:-}" ]; then
    mkdir -p "$OVRA_BENCH_SMAPS"
    for p in $pids; do cp "/proc/$p/smaps" "$OVRA_BENCH_SMAPS/$name-$p"; done
  fi
  fpm_stop
  local n min max sum
  n=$(wc -l <<<"$dirty")
  min=$(sort -n <<<"$dirty" | head -1)
  max=$(sort -n <<<"$dirty" | tail -1)
  sum=$(awk '{ s += $1 } END { print s }' <<<"$dirty")
  printf '%-26s workers %d  mean %6d  min %6d  max %6d  dump mapped in %d\n' \
    "$label" "$n" "$((sum / n))" "$min" "$max" "$maps"
}
pool with "with the extension" "$ext"
pool without "without the extension" -
rm -rf "$scratch"
