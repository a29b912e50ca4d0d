#!/usr/bin/env bash
# What a screen reader gets from the real server window, through the real
# accessibility bus: a private X display with a window manager, a private
# session bus with the accessibility bus on it, the server with its
# accessibility always on, and a reader (screenreader.py) that listens.
#   QUILLET_FREEPORT=PICKER screenreader.sh QUILLETSERVER
# (PICKER: tests/support's freeport program; CTest gives it.)
set -euo pipefail
SERVER="$1"
HERE="$(cd "$(dirname "$0")" && pwd)"
for tool in Xvfb openbox xdotool dbus-run-session /usr/libexec/at-spi-bus-launcher; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"; exit 77; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "SKIP: python3-pyatspi is not installed"; exit 77; }

WORK="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A port no socket holds, below the range the system takes source ports from
# (the one picker, from CTest): a test client's connection or its TIME_WAIT on
# any loopback address would make Start fail.
PORT=$("$QUILLET_FREEPORT" -w $$)
# -displayfd: Xvfb itself picks a display number no other server holds, and
# says which, so a display another test is still giving up is never taken.
Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp 5>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || { echo "Xvfb did not start"; cat "$WORK/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$WORK/display")"
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
openbox >"$WORK/openbox.log" 2>&1 &
pids+=($!)

# The server reads its address from server.txt, so its focus starts on Start.
printf 'ip=127.0.0.1\r\nport=%s\r\n' "$PORT" >"$WORK/server.txt"
export WORK SERVER PORT
timeout 120 dbus-run-session -- bash -c '
  /usr/libexec/at-spi-bus-launcher --launch-immediately >"$WORK/bus.log" 2>&1 &
  cd "$WORK"
  QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb "$SERVER" >"$WORK/server.log" 2>&1 &
  server=$!
  status=0
  /usr/bin/python3 "'"$HERE"'/screenreader.py" "$PORT" || status=$?
  kill $server %1 2>/dev/null || true
  exit $status
' || { status=$?; echo "--- server output"; cat "$WORK/server.log"; exit $status; }
