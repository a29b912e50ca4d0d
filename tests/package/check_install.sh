#!/usr/bin/env bash
# Installs the build into a staging folder and checks what lands there: both
# programs, a valid desktop entry, icon and AppStream file for each, all
# pointing at one another; then builds the .deb with CPack and checks its
# control data (Qt dependencies from dpkg-shlibdeps, section) and contents.
# Usage: check_install.sh BUILD_DIR PACKAGING_SOURCE_DIR. Exit 77: a tool is missing.
set -euo pipefail

BUILD=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)
IDS=(net.quillet.QuilletServer net.quillet.QuilletClient)
BINS=(QuilletServer QuilletClient)

for tool in desktop-file-validate appstreamcli cpack dpkg-deb dpkg-shlibdeps file; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"
    exit 77
  fi
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check_file() { [ -f "$1" ] || fail "missing ${1#"$WORK"/}"; }

# --- Staged install ---
STAGE=$WORK/stage
cmake --install "$BUILD" --prefix "$STAGE" >"$WORK/install.log" || { cat "$WORK/install.log"; exit 1; }

for i in 0 1; do
  id=${IDS[i]}
  bin=${BINS[i]}
  desktop=$STAGE/share/applications/$id.desktop
  icon=$STAGE/share/icons/hicolor/scalable/apps/$id.svg
  metainfo=$STAGE/share/metainfo/$id.metainfo.xml
  [ -x "$STAGE/bin/$bin" ] || fail "bin/$bin not installed or not executable"
  check_file "$desktop"
  check_file "$icon"
  check_file "$metainfo"
  [ -f "$desktop" ] && [ -f "$metainfo" ] || continue

  desktop-file-validate "$desktop" || fail "desktop-file-validate $id.desktop"
  appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $id.metainfo.xml"

  # The entry starts the installed program and names the installed icon;
  # the metadata launches that entry and names the same program.
  grep -qx "Exec=$bin" "$desktop" || fail "$id.desktop: Exec is not $bin"
  grep -qx "Icon=$id" "$desktop" || fail "$id.desktop: Icon is not $id"
  grep -qx 'Categories=.*Network;.*' "$desktop" || fail "$id.desktop: not in Network"
  grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
    fail "$id.metainfo.xml: launchable is not $id.desktop"
  grep -q "<binary>$bin</binary>" "$metainfo" || fail "$id.metainfo.xml: binary is not $bin"
  grep -q '<svg' "$icon" || fail "$id.svg is no SVG"
done

# The staged files are exactly the packaging sources.
for f in "$SRC"/*.desktop "$SRC"/*.svg "$SRC"/*.metainfo.xml; do
  [ -n "$(find "$STAGE/share" -name "$(basename "$f")")" ] || fail "$(basename "$f") is not installed"
done

# --- The .deb ---
(cd "$WORK" && cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$WORK/deb" >"$WORK/cpack.log" 2>&1) ||
  { cat "$WORK/cpack.log"; exit 1; }
debs=("$WORK"/deb/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { fail "cpack made no single .deb"; exit 1; }
deb=${debs[0]}
echo "built $(basename "$deb")"

info=$(dpkg-deb -I "$deb")
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quillet ] || fail "Package is '$(field Package)'"
[ "$(field Section)" = net ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
for lib in libqt6core6 libqt6gui6 libqt6network6 libqt6widgets6 libc6; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
grep -q '^ Description: ' <<<"$info" || fail "no Description"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/QuilletServer ./usr/bin/QuilletClient; do
  grep -qx "$path" <<<"$contents" || fail "the .deb lacks $path"
done
for id in "${IDS[@]}"; do
  for path in ./usr/share/applications/$id.desktop ./usr/share/icons/hicolor/scalable/apps/$id.svg \
    ./usr/share/metainfo/$id.metainfo.xml; do
    grep -qx "$path" <<<"$contents" || fail "the .deb lacks $path"
  done
done
# Nothing from the build (tests, benchmarks, static libraries) is shipped.
extra=$(grep -vE '^\./usr/(bin/Quillet(Server|Client)|share/(applications|icons|metainfo)(/.*)?)?$|/$' <<<"$contents" || true)
[ -z "$extra" ] || fail "the .deb holds more: $extra"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install and package checks passed"
