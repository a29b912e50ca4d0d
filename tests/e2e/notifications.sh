#!/usr/bin/env bash
# The client's desktop notifications against a real notification server
# (notification-daemon) on a private session bus and display.
#   notifications.sh QUILLETCLIENT
set -euo pipefail
CLIENT="$1"
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/session.sh"
require_tools Xvfb openbox xdotool xprop dbus-run-session /usr/lib/notification-daemon/notification-daemon
session_start
export CLIENT HERE
timeout 150 dbus-run-session -- bash -c '
  /usr/lib/notification-daemon/notification-daemon >"$WORK/notifyd.log" 2>&1 &
  export NOTIFYD_PID=$!
  status=0
  /usr/bin/python3 "$HERE/notifications.py" "$CLIENT" || status=$?
  kill $NOTIFYD_PID 2>/dev/null || true
  exit $status
'
