#!/usr/bin/env bash
# Quillet for Windows, from Debian: installs the cross compiler, Wine and NSIS
# with apt-get, builds Qt for Windows once into a cache outside the tree
# (scripts/windows-qt.sh), cross-builds both programs and the unit tests over
# the portable (Qt) network engine into build-windows/, packages them (a
# portable zip and an NSIS installer in build-windows/package/), installs the
# installer silently in a private Wine prefix and checks that both programs
# open their windows from the installed folder, runs the tests under Wine,
# headless, and then the programs together with the Linux ones
# (tests/e2e/interop.sh, on the Linux build in build/).
#   ./windows.sh            everything
#   ./windows.sh build      up to the cross build
#   ./windows.sh package    up to the packages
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

source scripts/windows-package.sh
windows_package "$WINDOWS_BUILD_DIR" "$QUILLET_QT_WINDOWS"
[ "$STEP" = package ] && exit 0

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

# The installer, silently, into that prefix; both programs from the installed
# folder, each until its window shows on a virtual display of this run's own
# (Xvfb picks a free display number); then the uninstaller.
windows_install_check() {
  # Wine's desktop process takes the display of the first program that
  # starts it: the prefix's Wine is stopped, and everything here runs on the
  # virtual display.
  WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true
  WINEPREFIX="$WINEPREFIX" timeout 30 wineserver -w 2>/dev/null || true
  local displayfile xvfb
  displayfile="$(mktemp)"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$displayfile" 2>/dev/null &
  xvfb=$!
  local waited=0
  while [ ! -s "$displayfile" ] && [ $waited -lt 100 ]; do sleep 0.1; waited=$((waited + 1)); done
  local DISPLAY
  export DISPLAY=":$(head -n1 "$displayfile")"
  rm -f "$displayfile"
  local ok=0
  windows_install_run || ok=1
  WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true
  WINEPREFIX="$WINEPREFIX" timeout 30 wineserver -w 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  return $ok
}

windows_install_run() {
  local setup
  setup="$(ls "$WINDOWS_BUILD_DIR"/package/Quillet-*-windows-x64-setup.exe)"
  timeout 120 wine "$setup" /S
  local drive="$WINEPREFIX/drive_c"
  local installed="$drive/Program Files/Quillet"
  local menu="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Quillet"
  local work="$drive/users/Public/Documents/Quillet"
  local f
  for f in "$installed/QuilletServer.exe" "$installed/QuilletClient.exe" "$installed/Uninstall.exe" \
    "$menu/Quillet Server.lnk" "$menu/Quillet Client.lnk"; do
    [ -e "$f" ] || { echo "Windows install: $f is missing" >&2; return 1; }
  done
  [ -d "$work" ] || { echo "Windows install: no working folder $work" >&2; return 1; }
  # The shortcuts start the programs in that folder.
  for f in "$menu/Quillet Server.lnk" "$menu/Quillet Client.lnk"; do
    strings -e l "$f" | grep -qi 'Public\\Documents\\Quillet$' ||
      { echo "Windows install: $f does not start in the Quillet documents folder" >&2; return 1; }
  done

  local program title pid shown tries
  for program in Server Client; do
    title="Quillet $program"
    (cd "$work" && exec wine "C:\\Program Files\\Quillet\\Quillet$program.exe") >/dev/null 2>&1 &
    pid=$!
    # Bounded: the window appears within a minute or the check fails.
    shown=1
    tries=0
    while [ $tries -lt 120 ]; do
      if timeout 10 xdotool search --onlyvisible --name "^$title\$" >/dev/null 2>&1; then
        shown=0
        break
      fi
      tries=$((tries + 1))
      sleep 0.5
    done
    kill "$pid" 2>/dev/null || true
    if [ $shown -ne 0 ]; then
      echo "Windows install: the installed $title showed no window" >&2
      return 1
    fi
    echo "Windows install: the installed $title opened its window"
  done
  WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true
  WINEPREFIX="$WINEPREFIX" timeout 30 wineserver -w 2>/dev/null || true

  timeout 120 wine "C:\\Program Files\\Quillet\\Uninstall.exe" /S
  # The uninstaller runs from a copy of itself that removes the folder last.
  local waited=0
  while { [ -e "$installed" ] || [ -e "$menu" ]; } && [ $waited -lt 300 ]; do sleep 0.1; waited=$((waited + 1)); done
  if [ -e "$installed" ] || [ -e "$menu" ]; then
    echo "Windows install: the uninstaller left $installed or the Start menu entries" >&2
    return 1
  fi
  echo "Windows install: installed, both programs started, uninstalled"
}
if [ "$STEP" != interop ]; then
  windows_install_check
  # The tests run headless: Wine starts again without a display.
  timeout 300 wineboot -u >/dev/null 2>&1
fi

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
