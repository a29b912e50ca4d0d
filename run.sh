#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds the two programs
# and what their install copies (so cpack and cmake --install work after it),
# and starts the server and a client. Both work in ./run, where they share
# server.txt (created on the first Save in either program's Settings).
# Returns once both windows are closed; Ctrl+C or a TERM closes both.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
build_programs

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Built in $BUILD_DIR. No display found: start the programs from a desktop session." >&2
  exit 1
fi

mkdir -p run
cd run
# Started in the background, the programs would ignore a Ctrl+C: end them here.
running=()
stop_programs() {
  local pid
  for pid in "${running[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_programs EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
"$BUILD_DIR/server/QuilletServer" &
running+=($!)
# Both windows open at the same place: move the client aside to see the server.
"$BUILD_DIR/client/QuilletClient" &
running+=($!)
# A program waited for is gone, and so never signalled.
status=0
while ((${#running[@]})); do
  wait "${running[0]}" || status=$?
  running=("${running[@]:1}")
done
exit "$status"
