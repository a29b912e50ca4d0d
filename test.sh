#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs every test.
# The network tests run over both network engines in this one build: their
# second binaries carry the engine's name (tst_server_qt, tst_e2e_qt, ...).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
build_all

export QT_QPA_PLATFORM=offscreen
cd "$BUILD_DIR"
ctest --output-on-failure --timeout 300 -j 2 "$@"
