#!/usr/bin/env bash
# Takes the screenshots in docs/screenshots/ on a virtual display: the
# configuration dialog, the server window running with a roster and a log,
# and the client window in a conversation. The peers besides the real client
# are netcat processes bound to their own loopback addresses (127.0.1.x).
# Builds the programs and the tests' port picker first (through setup.sh),
# with the tools it needs; QUILLET_BUILD_DIR picks the build folder. The
# display is a new one on a free number, and the port one that nothing on the
# machine holds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=setup.sh
source "$ROOT/scripts/setup.sh"
install_missing xvfb xdotool x11-utils icewm imagemagick netcat-openbsd
build_programs
cmake --build "$BUILD_DIR" --target freeport

OUT="$ROOT/docs/screenshots"
SERVER_BIN="$BUILD_DIR/server/QuilletServer"
CLIENT_BIN="$BUILD_DIR/client/QuilletClient"
mkdir -p "$OUT"

WORK="$(mktemp -d)"
PIDS=()
FDS=()
cleanup() {
  local status=$? fd pid log i
  if ((status != 0)); then
    for log in "$WORK"/*.log; do
      [ -s "$log" ] && { echo "--- ${log##*/}"; tail -n 20 "$log"; } >&2
    done
  fi
  for fd in "${FDS[@]}"; do exec {fd}>&-; done
  # Newest first: the programs before the window manager and the display.
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[i]}
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# wait_until SECONDS COMMAND...: polls the command until it succeeds.
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= end)); then
      echo "screenshots: timed out waiting for: $*" >&2
      return 1
    fi
    sleep 0.1
  done
}

# The display: Xvfb picks a free display number and writes it to fd 5.
Xvfb -displayfd 5 -screen 0 1400x900x24 -nolisten tcp 5>"$WORK/display" 2>"$WORK/xvfb.log" &
PIDS+=($!)
wait_until 10 test -s "$WORK/display"
export DISPLAY=":$(head -n1 "$WORK/display")"
wait_until 10 xdpyinfo
# The programs on this display only, never on the desktop this runs from: no
# Wayland, and no session bus, so no notification reaches the user's desktop.
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
export DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-session-bus"
mkdir -m 700 "$WORK/runtime"
export XDG_RUNTIME_DIR="$WORK/runtime"

# A small window manager, for the frames; without it there are none.
mkdir -p "$WORK/icewm"
printf 'ShowTaskBar=0\n' >"$WORK/icewm/preferences"
ICEWM_PRIVCFG="$WORK/icewm" icewm >"$WORK/icewm.log" 2>&1 &
PIDS+=($!)
wait_until 20 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'

# Looked up in the kernel's socket tables: a probing connection would show in the server's log.
port_used() { # port_used PORT: any TCP socket, IPv4 or IPv6, any address or state, on the port
  awk -v port=":$(printf '%04X' "$1")" \
    'NR > 1 && substr($2, length($2) - 4) == port { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6
}
# listens_in PORT PID: the process holds the socket listening on the port.
listens_in() {
  local inode
  inode=$(awk -v port=":$(printf '%04X' "$1")" \
    'NR > 1 && substr($2, length($2) - 4) == port && $4 == "0A" { print $10; exit }' /proc/net/tcp)
  [ -n "$inode" ] && ls -l "/proc/$2/fd" 2>/dev/null | grep -qF "socket:[$inode]"
}
# The default port when no socket holds it, so the pictures show what a user
# first sees; else one from the tests' port picker.
PORT=$("$BUILD_DIR/tests/freeport" -p 5600 -w $$) || { echo "screenshots: no free port" >&2; exit 1; }

# Both programs find ip and port in server.txt, so the focus starts on Start or Connect.
for dir in server client; do
  mkdir -p "$WORK/$dir"
  printf 'ip=127.0.0.1\r\nport=%s\r\n' "$PORT" >"$WORK/$dir/server.txt"
done

find_window() { xdotool search --onlyvisible --name "$1" | head -n1; }
window_found() { [ -n "$(find_window "$1")" ]; }

start_program() { # start_program DIR BINARY: runs it in its own folder under WORK
  (cd "$WORK/$1" && exec "$2" >"$WORK/$1.log" 2>&1) &
  PIDS+=($!)
  PROGRAM_PID=$!
}

activate() {
  timeout 5 xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowraise "$1"
  sleep 0.3
}

# Design pixels to screen pixels, by the window's width against its design width.
scaled() { # scaled WINDOW DESIGN_WIDTH DESIGN_PIXELS
  local width
  width=$(xwininfo -id "$1" | awk '/^  Width:/ {print $2}')
  echo $(($3 * width / $2))
}

capture() { # capture WINDOW FILE: the window with its frame, after it has painted
  activate "$1"
  sleep 0.7
  timeout 20 import -window "$1" -frame "$OUT/$2"
  echo "wrote docs/screenshots/$2"
}

# Each peer is a netcat connection from its own source address; what it
# sends is written into its fifo, what it receives lands in a file.
declare -A PEER_FD
start_peer() {
  local addr=$1 fd
  mkfifo "$WORK/in-$addr"
  nc -s "$addr" 127.0.0.1 "$PORT" <"$WORK/in-$addr" >"$WORK/out-$addr" &
  PIDS+=($!)
  # Read-write, so opening never blocks, even when nc failed to start.
  exec {fd}<>"$WORK/in-$addr"
  FDS+=("$fd")
  PEER_FD[$addr]=$fd
}
peer_send() { printf '%s' "$2" >&"${PEER_FD[$1]}"; sleep 0.3; }
peer_got() { grep -qF -- "$2" "$WORK/out-$1"; }

# --- Server, and the configuration dialog while it is stopped ---
start_program server "$SERVER_BIN"
SERVER_PID=$PROGRAM_PID
wait_until 15 window_found '^Quillet Server$'
SERVER_WIN=$(find_window '^Quillet Server$')
activate "$SERVER_WIN"

# Menu Server opens at the left of the menu bar; Right moves on to Settings.
menu_y=$(($(xwininfo -id "$SERVER_WIN" | awk '/^  Height:/ {print $2}') - $(scaled "$SERVER_WIN" 1159 431) ))
xdotool mousemove --window "$SERVER_WIN" 12 $((menu_y / 2)) click 1
sleep 0.3
xdotool key Right Down Return
dialog_found() { xdotool search --onlyvisible --name '^Quillet Server$' | grep -vqx "$SERVER_WIN"; }
wait_until 10 dialog_found
DIALOG_WIN=$(xdotool search --onlyvisible --name '^Quillet Server$' | grep -vx "$SERVER_WIN" | head -n1)
capture "$DIALOG_WIN" config-dialog.png
# Cancel sits at 216, 168, 94 x 31 in a 320-wide dialog.
xdotool mousemove --window "$DIALOG_WIN" "$(scaled "$DIALOG_WIN" 320 263)" "$(scaled "$DIALOG_WIN" 320 183)" click 1
wait_until 10 sh -c "! xdotool search --onlyvisible --name '^Quillet Server\$' | grep -vqx $SERVER_WIN"

# Start: the focus is back on the Start button.
activate "$SERVER_WIN"
xdotool key space
# Another program that took the port since it was picked would get the peers.
if ! wait_until 10 listens_in "$PORT" "$SERVER_PID"; then
  echo "screenshots: the server is not listening on port $PORT (taken meanwhile?); run again" >&2
  exit 1
fi

# --- Three raw peers; two messages relayed ---
for addr in 127.0.1.5 127.0.1.6 127.0.1.7; do
  start_peer "$addr"
  wait_until 10 peer_got "$addr" "$addr"
done
peer_send 127.0.1.5 'msg 127.0.1.6 Hello from 127.0.1.5'
wait_until 10 peer_got 127.0.1.6 'msg 127.0.1.5 Hello'
peer_send 127.0.1.7 'msg all Good morning, everyone'
wait_until 10 peer_got 127.0.1.5 'Good morning'

# --- The client: connect, write to 127.0.1.7, get answers ---
start_program client "$CLIENT_BIN"
wait_until 15 window_found '^Quillet Client$'
CLIENT_WIN=$(find_window '^Quillet Client$')
activate "$CLIENT_WIN"
xdotool key space
wait_until 10 peer_got 127.0.1.7 'list 127.0.0.1'

# Tab reaches the roster; typing an address selects its row.
xdotool key Tab
xdotool type --delay 40 '127.0.1.7'
sleep 0.3
xdotool key Tab
xdotool type --delay 10 'Hi 127.0.1.7, are you there?'
xdotool key Tab space
wait_until 10 peer_got 127.0.1.7 'msg 127.0.0.1 Hi 127.0.1.7'
peer_send 127.0.1.7 'msg 127.0.0.1 Yes, reading you fine.'
peer_send 127.0.1.7 'msg 127.0.0.1 The relay works.'
peer_send 127.0.1.5 'msg 127.0.0.1 Hello from 127.0.1.5 too'
# Back to the message edit, and one more to 127.0.1.7.
xdotool key shift+Tab
xdotool type --delay 10 'Thanks, see you at noon.'
xdotool key Tab space
wait_until 10 peer_got 127.0.1.7 'see you at noon'
sleep 0.5

capture "$SERVER_WIN" server.png
capture "$CLIENT_WIN" client.png
