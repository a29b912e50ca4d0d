#!/bin/sh
# Runs a command in a private network namespace with only loopback, up: a test
# can make a peer vanish there (drop its packets with nft) without touching
# the machine's own network. Exits 77, a skip, where no namespace can be made.
if [ "$(id -u)" -ne 0 ] || ! command -v nft >/dev/null 2>&1 || ! unshare -n true 2>/dev/null; then
    echo "innetns: needs root, nft and unshare -n; skipped" >&2
    exit 77
fi
exec unshare -n sh -c 'ip link set lo up && QUILLET_NETNS=1 exec "$@"' innetns "$@"
