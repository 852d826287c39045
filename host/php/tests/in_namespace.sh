#!/usr/bin/env bash
# in_namespace.sh SCRATCH COMMAND...: runs COMMAND in a private mount namespace
# in which SCRATCH/opts is the library's options directory
# /usr/share/ovra-php-opts. /usr/share is covered by an overlay whose writable
# layer is a tmpfs on SCRATCH/ns, so the mount point made for the options
# directory exists only in the namespace; nothing is written to the real
# /usr/share. Needs root. The namespace ends with COMMAND.
set -eu
if [ "${OVRA_IN_NAMESPACE:-}" != 1 ]; then
  export OVRA_IN_NAMESPACE=1
  exec unshare -m --propagation private "$0" "$@"
fi
scratch=$1
shift
mkdir -p "$scratch/ns"
mount -t tmpfs ovra-test "$scratch/ns"
mkdir "$scratch/ns/upper" "$scratch/ns/work"
mount -t overlay overlay \
  -o "lowerdir=/usr/share,upperdir=$scratch/ns/upper,workdir=$scratch/ns/work" /usr/share
mkdir -p /usr/share/ovra-php-opts
mount --bind "$scratch/opts" /usr/share/ovra-php-opts
unset OVRA_IN_NAMESPACE
exec "$@"
