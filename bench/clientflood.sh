#!/usr/bin/env bash
# Client flood benchmark: the real QuilletClient window, offscreen, fed by a
# scripted peer on loopback (see clientflood.cpp for what it sends and measures).
#
#   bench/clientflood.sh [LONG [SHORT [SHORT_SECS]]]
#
# Builds clientflood in Release into $QUILLET_BENCH_BUILD_DIR (build-bench) and
# runs it once in an empty directory, so no server.txt is picked up. Target:
# the timer is never more than 100 ms late, during the flood or after it.
# FLOOD_LIMIT_SECS (120) bounds each phase when the client cannot keep up.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QUILLET_BENCH_BUILD_DIR:-$ROOT/build-bench}"
timeout 900 cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
timeout 900 cmake --build "$BUILD_DIR" --target clientflood
WORK="$(mktemp -d /tmp/quillet-clientflood.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
QT_QPA_PLATFORM=offscreen timeout 900 "$BUILD_DIR/bench/clientflood" "$@"
