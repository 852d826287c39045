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
ext_src=$(cd "$here/.." && pwd)

skip() { echo "SKIPPED: $*"; exit 77; }
die() { echo "FAILED: $*"; exit 1; }

# ---- inside the namespace ---------------------------------------------------------

if [ "${1:-}" = "--inner" ]; then
  scratch=$2
  mount -t tmpfs ovra-test "$scratch/ns" || exit 1
  mkdir "$scratch/ns/upper" "$scratch/ns/work"
  mount -t overlay overlay \
    -o "lowerdir=/usr/share,upperdir=$scratch/ns/upper,workdir=$scratch/ns/work" /usr/share || exit 1
  mkdir -p /usr/share/ovra-php-opts
  mount --bind "$scratch/opts" /usr/share/ovra-php-opts || exit 1
  shift 2
  exec "$@"
fi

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
mkdir -p "$scratch/ns" "$scratch/opts"
log() { echo "== $*"; }

# ---- the library, installed as a package would install it -----------------------

log "install libovra into $scratch/prefix"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null || die "cmake --install"
libdir=$(dirname "$(find "$scratch/prefix" -name ovra.pc | head -1)")/..
libdir=$(cd "$libdir" && pwd)
make_storage=$build/shared-storage/make-storage/make-storage

# ---- the extension, built out of tree ---------------------------------------------

log "build the extension (phpize, configure, make)"
mkdir -p "$scratch/ext"
cp "$ext_src"/config.m4 "$ext_src"/*.c "$ext_src"/*.h "$scratch/ext/"
(
  cd "$scratch/ext" &&
  phpize8.2 >phpize.log 2>&1 &&
  PKG_CONFIG_PATH=$libdir/pkgconfig ./configure --enable-ovra \
    --with-php-config="$(command -v php-config8.2)" >configure.log 2>&1 &&
  make -j 6 >make.log 2>&1
) || { tail -30 "$scratch"/ext/*.log; die "the extension does not build"; }
ext=$scratch/ext/modules/ovra.so
if grep -E "warning:" "$scratch/ext/make.log"; then die "the extension builds with warnings"; fi

# ---- rules, whitelists, the site ----------------------------------------------------

site=$scratch/site
cp -r "$here/site" "$site"

# A version 4 rules whitelist: per script path, the rule ids that must not fire.
write_whitelist() { # file "path id..." ...
  python3 - "$@" <<'EOF'
import struct, sys
out = struct.pack('<I', 4)
for entry in sys.argv[2:]:
    key, *ids = entry.split()
    k = key.encode() + b'\0'
    out += struct.pack('<H', len(k)) + k + bytes([len(ids)])
    out += b''.join(struct.pack('<I', int(i)) for i in ids)
open(sys.argv[1], 'wb').write(out)
EOF
}

# Builds the rules of directory $1 into the pair of the options directory.
install_rules() {
  local src=$1 tmp=$scratch/build-rules
  rm -rf "$tmp" && cp -r "$src" "$tmp" &&
  (cd "$tmp" && "$make_storage" mkbin && "$make_storage" mkdump .rules .rulesdump) >/dev/null ||
    die "make-storage on $src"
  # As an update installs a pair: the file, then the dump (not older than it).
  cp "$tmp/.rules" "$scratch/opts/.rules.new" && mv "$scratch/opts/.rules.new" "$scratch/opts/.rules"
  cp "$tmp/.rulesdump" "$scratch/opts/.rulesdump.new" &&
    mv "$scratch/opts/.rulesdump.new" "$scratch/opts/.rulesdump"
}

log "compile the test rules with make-storage"
touch "$scratch/opts/.ovra-lock"
install_rules "$here/rules"
mkdir -p "$scratch/opts/applications"
write_whitelist "$scratch/opts/rules_whitelist" "$site/wp-admin/tools.php 101"
write_whitelist "$scratch/opts/applications/site7_rules_whitelist" "$site/wp-admin/tenant.php 101"

# Runs a command in the namespace.
in_ns() { unshare -m --propagation private "$here/run_tests.sh" --inner "$scratch" "$@"; }

php_env=(env -i PATH="$PATH" LD_LIBRARY_PATH="$libdir")

# ---- the table ------------------------------------------------------------------------

matches() { # text regex: the regex matches a line, or the text with lines joined
  grep -Eq -- "$2" <<<"$1" || grep -Eq -- "$2" <<<"$(tr '\n' ' ' <<<"$1")"
}

failures=0
fail() { echo "FAIL $name: $*"; failures=$((failures + 1)); }

log "cases"
while IFS=$'\t' read -r name script source ini envs status has lacks log_has; do
  case $name in ''|'#'*) continue ;; esac
  before=$failures
  path=$scratch/$script
  mkdir -p "$(dirname "$path")"
  cp "$here/cases/$source" "$path"
  args=()
  [ "$ini" != "-" ] && read -ra args <<<"$ini"
  vars=()
  [ "$envs" != "-" ] && read -ra vars <<<"$envs"
  out=$(in_ns "${php_env[@]}" "${vars[@]}" php8.2 -n -d extension="$ext" -d display_errors=1 \
          "${args[@]}" "$path" 2>"$scratch/stderr")
  rc=$?
  err=$(cat "$scratch/stderr")
  [ "$rc" = "$status" ] || fail "exit status $rc, expected $status"
  [ "$has" = "-" ] || matches "$out" "$has" || fail "stdout lacks /$has/"
  [ "$lacks" = "-" ] || ! matches "$out" "$lacks" || fail "stdout has /$lacks/"
  [ "$log_has" = "-" ] || matches "$err" "$log_has" || fail "log lacks /$log_has/"
  if grep -Eq "Segmentation|core dumped|AddressSanitizer" <<<"$err"; then fail "crashed"; fi
  if [ "$failures" -ne "$before" ]; then
    echo "--- stdout"; echo "$out"; echo "--- stderr"; echo "$err"
  else
    echo "ok   $name"
  fi
done <"$here/cases.tsv"

# ---- reload in a running worker ---------------------------------------------------------

log "reload: a new pair installed while php-fpm runs"
source "$here/fpm_pool.sh"
reload() {
  local probe=$site/probe.php rules2=$scratch/rules-reloaded first second third
  cp "$here/cases/reload_probe.php" "$probe"
  # The same rules and one more, which blocks the probe.
  cp -r "$here/rules" "$rules2"
  cat >>"$rules2/rules.yaml" <<'YAML'
  - rule:
      id: 107
      description: The reload probe
      detection: 's:$probe = "reload-probe"'
      check_right: '$probe = "reload-probe";'
      check_wrong: '$probe = 1;'
      funcname: eval
      level: 5
      group_id: 1
      action: BLOCK
YAML
  fpm_start "$scratch/fpm" 1 "$ext" env -i PATH="$PATH" LD_LIBRARY_PATH="$libdir" \
    unshare -m --propagation private "$here/run_tests.sh" --inner "$scratch" ||
    { echo "php-fpm did not start"; return 1; }
  first=$(fpm_request "$probe" | grep -E '^(RAN|BLOCKED)')
  install_rules "$rules2"
  second=$(fpm_request "$probe" | grep -E '^(RAN|BLOCKED)')
  install_rules "$here/rules"
  third=$(fpm_request "$probe" | grep -E '^(RAN|BLOCKED)')
  local workers
  workers=$(fpm_workers | wc -l)
  fpm_stop
  echo "before: $first; new pair: $second; old pair again: $third"
  local pid=${first#RAN }
  [ "$first" = "RAN $pid" ] && [ "$second" = "BLOCKED 107 $pid" ] && [ "$third" = "RAN $pid" ] &&
    [ "$workers" -eq 1 ] || { cat "$scratch/fpm/php.log" "$scratch/fpm/fpm.log" 2>/dev/null; return 1; }
}
if reload; then echo "ok   reload"; else echo "FAIL reload"; failures=$((failures + 1)); fi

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
