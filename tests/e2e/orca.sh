#!/usr/bin/env bash
# What the real screen reader says about the client and the server's roster:
# Orca on a private display and session bus, with the accessibility bus and a
# notification server, speaking through speech-dispatcher into a null audio
# device and writing what it says to its debug file.
#   QUILLET_FREEPORT=PICKER orca.sh QUILLETCLIENT QUILLETSERVER
# (PICKER: tests/support's freeport program, which orca.py asks for ports;
# CTest gives it.)
set -euo pipefail
CLIENT="$1"
SERVER="$2"
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/session.sh"
require_tools Xvfb openbox xdotool xprop dbus-run-session orca speech-dispatcher \
  /usr/libexec/at-spi-bus-launcher /usr/lib/notification-daemon/notification-daemon
session_start

# Speech into nothing: libao's null driver, and the dummy synthesizer, which
# starts at once (espeak-ng lists thousands of voices, and Orca gives up on a
# speech server that takes more than ten seconds to answer).
mkdir -p "$XDG_CONFIG_HOME/speech-dispatcher"
{
  echo 'AudioOutputMethod "libao"'
  echo 'AddModule "dummy" "sd_dummy" "dummy.conf"'
  echo 'DefaultModule dummy'
} >"$XDG_CONFIG_HOME/speech-dispatcher/speechd.conf"
echo "default_driver=null" >"$HOME/.libao"
# Orca writes its debug file through a buffer; line by line, the test reads
# each thing said as soon as it is said.
mkdir -p "$XDG_DATA_HOME/orca"
cat >"$XDG_DATA_HOME/orca/orca-customizations.py" <<'PY'
import orca.debug
if orca.debug.debugFile:
    orca.debug.debugFile.reconfigure(line_buffering=True)
PY

# Orca will not start while another Orca of the same user runs anywhere on the
# machine (and --replace would kill that one): in a process namespace of its
# own it sees only its own.
unshare --pid --fork --mount-proc true 2>/dev/null ||
  { echo "SKIP: cannot make a process namespace (unshare needs root)"; exit 77; }

export CLIENT SERVER HERE ORCA_LOG="$WORK/orca.log"
timeout 200 unshare --pid --fork --mount-proc dbus-run-session -- bash -c '
  /usr/libexec/at-spi-bus-launcher --launch-immediately >"$WORK/bus.log" 2>&1 &
  bus=$!
  /usr/lib/notification-daemon/notification-daemon >"$WORK/notifyd.log" 2>&1 &
  notifyd=$!
  speech-dispatcher --spawn >"$WORK/speechd.log" 2>&1
  started=$(date +%s.%N)
  orca --debug-file="$ORCA_LOG" >"$WORK/orca.out" 2>&1 &
  orca=$!
  for _ in $(seq 600); do grep -q "SPEECH OUTPUT: .Screen reader on" "$ORCA_LOG" 2>/dev/null && break; sleep 0.1; done
  grep -q "SPEECH OUTPUT: .Screen reader on" "$ORCA_LOG" || { echo "Orca did not start"; tail -20 "$ORCA_LOG"; exit 1; }
  echo "Orca started in $(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $started }") s"
  status=0
  /usr/bin/python3 "$HERE/orca.py" "$CLIENT" "$SERVER" || status=$?
  kill $orca $notifyd $bus 2>/dev/null || true
  exit $status
'
