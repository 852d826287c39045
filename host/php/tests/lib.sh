# Shared by the extension's test and its benchmarks; source it.
#   ovra_prepare BUILD SCRATCH  installs the CMake build tree BUILD into
#       SCRATCH/prefix, builds the extension there out of tree (phpize,
#       configure with the library found through ovra.pc, make) and makes an
#       empty options directory SCRATCH/opts with its lock file. Sets libdir,
#       ext (the built ovra.so) and make_storage.
#   install_rules [--database] SRC  builds, verifies and installs the rule sources of
#       directory SRC into SCRATCH/opts with the installed ovra-install-rules,
#       as an update does (the image pair and the per-script rules).
#   write_whitelist FILE "PATH ID..."...  writes a version 4 rules whitelist.
#   in_ns COMMAND...  runs COMMAND where SCRATCH/opts is the options directory.
lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ext_src=$(cd "$lib_dir/.." && pwd)

ovra_prepare() {
  local build=$1
  scratch=$2
  mkdir -p "$scratch/opts"
  touch "$scratch/opts/.ovra-lock"
  cmake --install "$build" --prefix "$scratch/prefix" >/dev/null || return 1
  libdir=$(dirname "$(find "$scratch/prefix" -name ovra.pc | head -1)")
  libdir=$(cd "$libdir/.." && pwd)
  make_storage=$build/shared-storage/make-storage/make-storage
  mkdir -p "$scratch/ext"
  cp "$ext_src"/config.m4 "$ext_src"/*.c "$ext_src"/*.h "$scratch/ext/"
  (
    cd "$scratch/ext" &&
    phpize8.2 >phpize.log 2>&1 &&
    PKG_CONFIG_PATH=$libdir/pkgconfig ./configure --enable-ovra \
      --with-php-config="$(command -v php-config8.2)" >configure.log 2>&1 &&
    make -j 6 >make.log 2>&1
  ) || { tail -30 "$scratch"/ext/*.log; return 1; }
  ext=$scratch/ext/modules/ovra.so
}

install_rules() {
  local flags=()
  [ "$1" = --database ] && { flags=(--database); shift; }
  "$scratch/prefix/bin/ovra-install-rules" "${flags[@]}" "$1" "$scratch/opts" \
    >"$scratch/install-rules.log" 2>&1 ||
    { cat "$scratch/install-rules.log"; echo "ovra-install-rules failed on $1"; return 1; }
}

write_whitelist() {
  python3 - "$@" <<'PY'
import struct, sys
out = struct.pack('<I', 4)
for entry in sys.argv[2:]:
    key, *ids = entry.split()
    k = key.encode() + b'\0'
    out += struct.pack('<H', len(k)) + k + bytes([len(ids)])
    out += b''.join(struct.pack('<I', int(i)) for i in ids)
open(sys.argv[1], 'wb').write(out)
PY
}

in_ns() { "$lib_dir/in_namespace.sh" "$scratch" "$@"; }
