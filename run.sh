#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and starts the
# server and a client. Both work in ./run, where they share
# server.txt (created on the first Save in either program's Settings).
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
"$BUILD_DIR/server/QuilletServer" &
server=$!
# Both windows open at the same place: move the client aside to see the server.
"$BUILD_DIR/client/QuilletClient" &
wait "$server"
