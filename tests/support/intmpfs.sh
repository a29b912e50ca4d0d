#!/bin/sh
# Runs a command with a tiny file system of its own: a 64 KiB tmpfs, mounted
# in a private mount namespace on a fresh folder whose path is passed in
# QUILLET_TMPFS, so a test can fill it to the brim without touching the
# machine's disks. Exits 77, a skip, where no namespace can be made.
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "intmpfs: needs root and unshare -m; skipped" >&2
    exit 77
fi
dir=$(mktemp -d) || exit 1
unshare -m --propagation private sh -c \
    'mount -t tmpfs -o size=64k,mode=0755 quillet-tmpfs "$0" && QUILLET_TMPFS="$0" exec "$@"' "$dir" "$@"
rc=$?
rmdir "$dir"
exit $rc
