#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing) and
# builds it; works on a fresh Debian 12. Sourced by run.sh (the programs and
# what their install copies) and by test.sh (everything, the tests' tools too).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QUILLET_BUILD_DIR:-$ROOT/build}"

# Building, running and packaging the two programs (cpack's .deb needs file
# and dpkg-shlibdeps).
RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev libxcb1-dev libglib2.0-dev
  fonts-dejavu-core fonts-liberation2
  libqt6svg6 hicolor-icon-theme
  dpkg-dev file
)
# The tests: a virtual display and its tools, the package checks, the fuzzers,
# a German locale (compiled by the tests with localedef) and its C library texts,
# a screen reader and a notification server.
TEST_PACKAGES=(
  xvfb xdotool x11-utils xclip openbox
  x11-apps imagemagick netcat-openbsd icewm
  desktop-file-utils appstream lintian man-db
  dbus-daemon at-spi2-core python3-pyatspi
  libatk-adaptor orca speech-dispatcher notification-daemon
  iproute2 nftables
  locales libc-l10n
  clang libclang-rt-14-dev
)

install_missing() {
  local missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

configure_project() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

# What run.sh builds: the two programs and what their install copies besides
# them (icons, manual pages), so that cmake --install and cpack work after it;
# no tests. The package test checks that these hold all the install copies.
RUN_TARGETS=(quillet_installables)
build_programs() {
  install_missing "${RUN_PACKAGES[@]}"
  configure_project
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target "${RUN_TARGETS[@]}"
}

# Everything: the programs, the tests and their tools, the benchmark tools.
build_all() {
  install_missing "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  configure_project
  cmake --build "$BUILD_DIR" -j "$(nproc)"
}
