#!/usr/bin/env bash
# Windows and Linux programs together: QuilletServer.exe under Wine relays
# between a Linux QuilletClient and QuilletClient.exe, and the Linux server
# serves QuilletClient.exe, all driven with xdotool on a private display.
#   interop.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR WINEPATH
# It runs in a private network namespace where 127.0.2.0/24 has a source
# address of its own: the server knows a client only by its address, and a
# client that connects to 127.0.2.1 is 127.0.2.1, one to 127.0.0.1 is
# 127.0.0.1, with no option of the programs involved. Wine's sockets are made
# by its wineserver, so the test's own prefix and wineserver start in there.
# Exits 77 (a skip) where no namespace can be made.
set -euo pipefail
LINUX_BUILD="$1" WINDOWS_BUILD="$2" WINEPATH="$3"
HERE="$(cd "$(dirname "$0")" && pwd)"
if [ -z "${QUILLET_INTEROP_NETNS:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare -n true 2>/dev/null; then
    echo "SKIP: interop needs root and unshare -n for a private network namespace"
    exit 77
  fi
  exec unshare -n env QUILLET_INTEROP_NETNS=1 "$0" "$@"
fi
ip link set lo up
ip route add local 127.0.2.0/24 dev lo src 127.0.2.1 table local

source "$HERE/session.sh"
for tool in Xvfb openbox xdotool xclip wine wineboot wineserver; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
session_start
export WINEPREFIX="$WORK/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPATH
stop_wine() { wineserver -k 2>/dev/null || true; timeout 30 wineserver -w 2>/dev/null || true; session_cleanup; }
trap stop_wine EXIT
# Booted before the programs, so that Wine's desktop process is nobody's child.
timeout 300 wineboot -u >"$WORK/wineboot.log" 2>&1
export QUILLET_FREEPORT="$LINUX_BUILD/tests/freeport"
timeout 240 /usr/bin/python3 "$HERE/interop.py" \
  "$WINDOWS_BUILD/QuilletServer.exe" "$WINDOWS_BUILD/QuilletClient.exe" \
  "$LINUX_BUILD/server/QuilletServer" "$LINUX_BUILD/client/QuilletClient"
