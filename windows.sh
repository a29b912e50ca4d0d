#!/usr/bin/env bash
# Quillet for Windows, from Debian: installs the cross compiler, Wine and NSIS
# with apt-get, builds Qt for Windows once into a cache outside the tree
# (scripts/windows-qt.sh), cross-builds both programs and the unit tests over
# the portable (Qt) network engine into build-windows/, and runs the tests
# under Wine in a private Wine prefix, headless.
#   ./windows.sh            everything: the build, the unit tests under Wine,
#                           then the programs together with the Linux ones
#                           (tests/e2e/interop.sh, on the Linux build in build/)
#   ./windows.sh build      up to the cross build
#   ./windows.sh interop    the cross build and the interop test alone
# Extra arguments after the step go to ctest (e.g. ./windows.sh test -R
# tst_protocol), which then runs alone.
set -euo pipefail
cd "$(dirname "$0")"
ROOT="$PWD"
source scripts/setup.sh
source scripts/windows-qt.sh

STEP="${1:-test}"
[ $# -gt 0 ] && shift
WINDOWS_BUILD_DIR="${QUILLET_WINDOWS_BUILD_DIR:-$ROOT/build-windows}"

WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 nsis zip
  cmake ninja-build dpkg-dev qt6-base-dev-tools
  fonts-dejavu-core fonts-liberation2
  xvfb xdotool openbox
)
install_missing "${WINDOWS_PACKAGES[@]}"

windows_qt >/dev/null
echo "Qt for Windows: $QUILLET_QT_WINDOWS"

cmake -S "$ROOT" -B "$WINDOWS_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$QUILLET_WINDOWS_TOOLCHAIN" \
  -DCMAKE_PREFIX_PATH="$QUILLET_QT_WINDOWS" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DQUILLET_NET_ENGINE=qt \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v wine)"
cmake --build "$WINDOWS_BUILD_DIR" -j "$QUILLET_WINDOWS_JOBS"
[ "$STEP" = build ] && exit 0

# A Wine prefix of this run's own, never ~/.wine: made and booted before the
# tests, so that Wine's desktop process (started by the first program that
# needs it, and holding that program's output open) is not a test's child.
export WINEPREFIX
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/quillet-wine.XXXXXX")"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
stop_wine() {
  WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true
  WINEPREFIX="$WINEPREFIX" timeout 30 wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT
timeout 300 wineboot -u >/dev/null 2>&1

if [ "$STEP" != interop ]; then
  (cd "$WINDOWS_BUILD_DIR" && ctest --output-on-failure --timeout 300 -j 2 "$@")
  [ $# -gt 0 ] && exit 0
fi

# The Windows programs with the Linux ones: the Linux build of both programs
# and of the port picker, and the Qt and C++ runtime DLLs found through
# WINEPATH, as the unit tests find them.
install_missing "${RUN_PACKAGES[@]}" xclip
configure_project >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target QuilletServer QuilletClient freeport
runtime_dir="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
interop_winepath="Z:$QUILLET_QT_WINDOWS/bin;Z:$runtime_dir;Z:/usr/x86_64-w64-mingw32/lib"
status=0
"$ROOT/tests/e2e/interop.sh" "$BUILD_DIR" "$WINDOWS_BUILD_DIR" "$interop_winepath" || status=$?
if [ "$status" -eq 77 ]; then
  echo "interop: skipped"
elif [ "$status" -ne 0 ]; then
  echo "interop: FAILED"
  exit "$status"
fi
