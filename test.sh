#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs every test:
# the Linux suite, then the Windows leg (./windows.sh: the cross build, its
# packages and its tests under Wine, and the two builds together).
# The network tests run over both network engines in the Linux build: their
# second binaries carry the engine's name (tst_server_qt, tst_e2e_qt, ...).
#   ./test.sh              everything
#   ./test.sh -R tst_xxx   ctest's arguments: those Linux tests alone
set -euo pipefail
cd "$(dirname "$0")"
ROOT="$PWD"
source scripts/setup.sh
build_all

(
  export QT_QPA_PLATFORM=offscreen
  cd "$BUILD_DIR"
  ctest --output-on-failure --timeout 300 -j 2 "$@"
)
[ $# -gt 0 ] || "$ROOT/windows.sh"
