#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
build_all

export QT_QPA_PLATFORM=offscreen
status=0
echo "== Every test, epoll network engine ($BUILD_DIR)"
(cd "$BUILD_DIR" && ctest --output-on-failure --timeout 300 -j 2 "$@") || status=1

# The component, the windows and reliability again over the portable engine.
QT_ENGINE_DIR="$ROOT/build-qt"
QT_ENGINE_TESTS=(tst_tcpcomponent tst_server tst_client tst_reliability tst_e2e)
echo "== Network tests, Qt network engine ($QT_ENGINE_DIR)"
if cmake -S "$ROOT" -B "$QT_ENGINE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLET_NET_ENGINE=qt -DQUILLET_BENCH=OFF >/dev/null &&
  cmake --build "$QT_ENGINE_DIR" -j "$(nproc)" --target "${QT_ENGINE_TESTS[@]}"; then
  (cd "$QT_ENGINE_DIR" && ctest --output-on-failure --timeout 300 -j 2 \
    -R '^tst_(tcpcomponent|server|server_netns|client|reliability|e2e)$') || status=1
else
  echo "The Qt engine build failed." >&2
  status=1
fi
exit $status
