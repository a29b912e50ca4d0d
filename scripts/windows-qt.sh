#!/usr/bin/env bash
# Builds Qt for 64-bit Windows (qtbase, from Debian's own qt6-base source) once
# and keeps it in a cache outside the tree, keyed by the source's version:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/quillet-windows/qt-<version>
# The source comes through apt with a private configuration (its own source
# list with a bookworm deb-src entry and its own list directory), so the
# machine's apt lists are never changed. The build runs in a temporary folder
# beside the cache and is renamed into place only once installed, so a cache
# folder that exists is always whole. Prints the cache's path on its last line.
# Sourced by windows.sh (windows_qt) or run on its own.
set -euo pipefail

QUILLET_QT_DEB_VERSION="${QUILLET_QT_DEB_VERSION:-6.4.2+dfsg-10}"
QUILLET_WINDOWS_CACHE="${QUILLET_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillet-windows}"
QUILLET_QT_WINDOWS="$QUILLET_WINDOWS_CACHE/qt-$QUILLET_QT_DEB_VERSION"
# Others build on this machine too: at most 8 jobs unless told otherwise.
QUILLET_WINDOWS_JOBS="${QUILLET_WINDOWS_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}"

QUILLET_WINDOWS_TOOLCHAIN="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/packaging/windows/mingw-w64.cmake"

# Fetches and unpacks the qt6-base source (Debian's patches applied) into $1.
_windows_qt_fetch() {
  local work="$1" apt="$1/apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
    > "$apt/sources.list"
  local opts=(
    -o "Dir::Etc::sourcelist=$apt/sources.list"
    -o "Dir::Etc::sourceparts=$apt/sources.list.d"
    -o "Dir::State::Lists=$apt/lists"
    -o "Dir::Cache=$apt/cache"
    -o "APT::Sandbox::User=root"
  )
  apt-get "${opts[@]}" update -q
  (cd "$work" && apt-get "${opts[@]}" source --download-only -q "qt6-base=$QUILLET_QT_DEB_VERSION")
  (cd "$work" && dpkg-source -x --no-check qt6-base_*.dsc src)
}

windows_qt() {
  if [ -f "$QUILLET_QT_WINDOWS/lib/cmake/Qt6/Qt6Config.cmake" ]; then
    echo "Qt for Windows: cached in $QUILLET_QT_WINDOWS"
    echo "$QUILLET_QT_WINDOWS"
    return 0
  fi
  mkdir -p "$QUILLET_WINDOWS_CACHE"
  local work
  work="$(mktemp -d "$QUILLET_WINDOWS_CACHE/.qt-build.XXXXXX")"
  # A build that stops half-way leaves nothing behind.
  trap "rm -rf '$work'" EXIT
  echo "Qt for Windows: building qtbase $QUILLET_QT_DEB_VERSION in $work ($QUILLET_WINDOWS_JOBS jobs)"
  _windows_qt_fetch "$work"
  local started=$SECONDS
  mkdir -p "$work/build"
  # Only what the programs and tests use: Core, Gui, Widgets, Network, Test and
  # the windows, offscreen and minimal platforms. Bundled third-party libraries
  # and no pkg-config keep the host's Linux libraries out. Direct2D is off, and
  # Qt 6.4.2 builds its DirectWrite font database only with Direct2D, so
  # DirectWrite 3 is off too; tablet events need wintab.h, which neither the
  # +dfsg source nor mingw-w64 has.
  (cd "$work/build" && "$work/src/configure" \
    -prefix "$work/qt" \
    -xplatform win32-g++ -qt-host-path /usr \
    -release -shared -nomake examples -nomake tests \
    -no-opengl -no-dbus -no-icu -no-glib -no-zstd -no-pkg-config \
    -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-freetype -qt-harfbuzz \
    -no-feature-sql -no-feature-printsupport -no-feature-concurrent \
    -no-feature-direct2d -no-feature-directwrite3 -no-feature-tabletevent \
    -no-feature-androiddeployqt -no-feature-vulkan \
    -- \
    -DCMAKE_TOOLCHAIN_FILE="$QUILLET_WINDOWS_TOOLCHAIN" \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake)
  cmake --build "$work/build" -j "$QUILLET_WINDOWS_JOBS"
  cmake --install "$work/build"
  echo "$QUILLET_QT_DEB_VERSION built in $((SECONDS - started)) s" > "$work/qt/quillet-qt-build.txt"
  mv -T "$work/qt" "$QUILLET_QT_WINDOWS"
  rm -rf "$work"
  trap - EXIT
  echo "Qt for Windows: cached in $QUILLET_QT_WINDOWS"
  echo "$QUILLET_QT_WINDOWS"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  windows_qt
fi
