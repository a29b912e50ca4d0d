#!/usr/bin/env bash
# Installs the build into a staging folder and checks what lands there: both
# programs, a valid desktop entry, icon, AppStream file and manual page for
# each, all pointing at one another, with what software centres show (home
# page, screenshots, keywords, input and screen needs, start-up notification),
# and icons that load, SVG and 48x48 PNG; then builds the .deb with CPack and
# checks its name, control data (Qt dependencies from dpkg-shlibdeps, the SVG
# icon engine, section, home page) and contents, and runs lintian: any error or
# warning fails unless the package overrides it with a reason, and no
# hardening tag may show, pedantic ones included.
# Usage: check_install.sh BUILD_DIR PACKAGING_SOURCE_DIR ICONCHECK.
# Exit 77: a tool is missing.
set -euo pipefail

BUILD=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)
ICONCHECK=$3
IDS=(net.quillet.QuilletServer net.quillet.QuilletClient)
BINS=(QuilletServer QuilletClient)
# The project page, in the .deb's control data and in both AppStream files.
HOMEPAGE=https://quillet.example/

for tool in desktop-file-validate appstreamcli cpack dpkg-deb dpkg-shlibdeps file lintian man readelf; do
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

ROOT=$(cd "$SRC/.." && pwd)

# --- What run.sh builds holds what the install copies ---
# run.sh builds only the targets RUN_TARGETS in scripts/setup.sh names, and
# the README's install and cpack steps may follow it: every file the install
# rules copy out of the build tree must be built on the way to those. Walked
# in Ninja's graph, level by level from them down; other generators skip this.
if [ -f "$BUILD/build.ninja" ] && command -v ninja >/dev/null; then
  RUN_TARGETS=()
  # shellcheck source=../../scripts/setup.sh
  source "$ROOT/scripts/setup.sh"
  declare -A built=()
  for target in "${RUN_TARGETS[@]}"; do built[$target]=1; done
  level=("${RUN_TARGETS[@]}")
  while ((${#level[@]})); do
    next=()
    while read -r node; do
      [ -n "${built[$node]:-}" ] && continue
      built[$node]=1
      next+=("$node")
    done < <(ninja -C "$BUILD" -t query "${level[@]}" | awk '
      /^[^ ]/ { inputs = 0; next }
      /^  input:/ { inputs = 1; next }
      /^  outputs:/ { inputs = 0; next }
      inputs { sub(/^ +(\|\|? )?/, ""); print }')
    level=("${next[@]}")
  done
  ((${#built[@]} > ${#RUN_TARGETS[@]})) || fail "ninja -t query found nothing under ${RUN_TARGETS[*]:-RUN_TARGETS}"
  # The quoted paths inside each file(INSTALL ...) call, one a line; build
  # trees nested in this one (the fuzzers' clang build) are not its own.
  mapfile -t copied < <(find "$BUILD" -mindepth 1 -type d -exec test -e '{}/CMakeCache.txt' \; -prune \
    -o -name cmake_install.cmake -exec awk '
    /file\(INSTALL/ { on = 1 }
    on { line = $0; while (match(line, /"[^"]*"/)) { print substr(line, RSTART + 1, RLENGTH - 2); line = substr(line, RSTART + RLENGTH) } }
    on && /\)[[:space:]]*$/ { on = 0 }' {} + | grep -F "$BUILD/" | sort -u)
  ((${#copied[@]})) || fail "no install rule copies a file from the build tree"
  for path in "${copied[@]}"; do
    [ -n "${built[${path#"$BUILD"/}]:-}" ] || fail "the install copies ${path#"$BUILD"/}, which run.sh's build (${RUN_TARGETS[*]}) does not build"
  done
fi

# --- Staged install ---
STAGE=$WORK/stage
cmake --install "$BUILD" --prefix "$STAGE" >"$WORK/install.log" || { cat "$WORK/install.log"; exit 1; }

for i in 0 1; do
  id=${IDS[i]}
  bin=${BINS[i]}
  desktop=$STAGE/share/applications/$id.desktop
  icon=$STAGE/share/icons/hicolor/scalable/apps/$id.svg
  png=$STAGE/share/icons/hicolor/48x48/apps/$id.png
  metainfo=$STAGE/share/metainfo/$id.metainfo.xml
  [ -x "$STAGE/bin/$bin" ] || fail "bin/$bin not installed or not executable"
  # Fortified: some library call goes through its checked variant (lintian's
  # own test counts only some functions, and its override must not hide this).
  readelf --dyn-syms -W "$STAGE/bin/$bin" | grep -E ' __[a-z0-9_]+_chk(@|$)' | grep -qv ' __stack_chk_fail' ||
    fail "bin/$bin calls no fortified function (-D_FORTIFY_SOURCE)"
  check_file "$desktop"
  check_file "$icon"
  check_file "$png"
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
  grep -qx 'StartupNotify=true' "$desktop" || fail "$id.desktop: no StartupNotify=true"
  [ ! -f "$png" ] || file "$png" | grep -q 'PNG image data, 48 x 48,' || fail "$id.png is no 48x48 PNG: $(file -b "$png")"

  # What a software centre shows: the home page, screenshots (the README's, on
  # that page), keywords, and the input and screen the window needs. The
  # validator above checks the elements' form, these that they are there.
  grep -q "<url type=\"homepage\">$HOMEPAGE</url>" "$metainfo" || fail "$id.metainfo.xml: no homepage $HOMEPAGE"
  shots=$(sed -n 's|.*<image>\(.*\)</image>.*|\1|p' "$metainfo")
  grep -q '<screenshot type="default">' "$metainfo" && [ -n "$shots" ] || fail "$id.metainfo.xml: no screenshots"
  for shot in $shots; do
    [[ $shot == "$HOMEPAGE"screenshots/* ]] || fail "$id.metainfo.xml: screenshot $shot is not on $HOMEPAGE"
    [ -f "$ROOT/docs/screenshots/${shot##*/}" ] || fail "$id.metainfo.xml: $shot is not in docs/screenshots"
  done
  grep -q '<keyword>LAN</keyword>' "$metainfo" || fail "$id.metainfo.xml: no keywords"
  for control in keyboard pointing; do
    sed -n '/<supports>/,/<\/supports>/p' "$metainfo" | grep -q "<control>$control</control>" ||
      fail "$id.metainfo.xml: does not support $control"
  done
  # Smaller screens scroll the controls; the design size needs no scrolling.
  sed -n '/<requires>/,/<\/requires>/p' "$metainfo" |
    grep -q '<display_length compare="ge" side="longest">768</display_length>' ||
    fail "$id.metainfo.xml: no display length of 768 required"
  sed -n '/<recommends>/,/<\/recommends>/p' "$metainfo" |
    grep -q '<display_length compare="ge" side="longest">1160</display_length>' ||
    fail "$id.metainfo.xml: no display length of 1160 recommended"

  # The manual page formats without a warning from groff.
  page=$STAGE/share/man/man1/$bin.1.gz
  check_file "$page"
  if [ -f "$page" ]; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) ||
      fail "man cannot format $bin.1"
    [ -z "$warnings" ] || fail "$bin.1: $warnings"
  fi
done

# The icons load through Qt's icon theme lookup as the programs' windows do it,
# from the staged hicolor folder, which takes Qt's SVG icon engine
# (libqt6svg6). The theme's index comes from hicolor-icon-theme.
if [ -f /usr/share/icons/hicolor/index.theme ]; then
  mkdir -p "$WORK/theme/icons/hicolor"
  cp /usr/share/icons/hicolor/index.theme "$WORK/theme/icons/hicolor/"
  QT_QPA_PLATFORM=offscreen XDG_DATA_DIRS="$STAGE/share:$WORK/theme" "$ICONCHECK" "${IDS[@]}" ||
    fail "the installed icons do not load (is libqt6svg6 installed?)"
  # The PNGs alone, for a desktop without Qt's SVG engine.
  mkdir -p "$WORK/pngonly/share/icons/hicolor"
  cp -r "$STAGE/share/icons/hicolor/48x48" "$WORK/pngonly/share/icons/hicolor/" 2>/dev/null || true
  QT_QPA_PLATFORM=offscreen XDG_DATA_DIRS="$WORK/pngonly/share:$WORK/theme" "$ICONCHECK" "${IDS[@]}" ||
    fail "the installed 48x48 PNG icons do not load"
else
  fail "no /usr/share/icons/hicolor/index.theme (scripts/setup.sh installs hicolor-icon-theme)"
fi

# The copyright file carries the licence text of LICENSE.
copyright=$STAGE/share/doc/quillet/copyright
check_file "$copyright"
if [ -f "$copyright" ]; then
  head -1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not in the machine-readable format"
  diff <(sed -n '/^Permission/,$p' "$ROOT/LICENSE") \
    <(sed -n '/^ Permission/,/^[^ ]/p' "$copyright" | sed -e 's/^ \.$//' -e 's/^ //') >"$WORK/license.diff" ||
    fail "the licence in copyright differs from LICENSE: $(cat "$WORK/license.diff")"
fi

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
[ "$(field Homepage)" = "$HOMEPAGE" ] || fail "Homepage is '$(field Homepage)', not $HOMEPAGE"
# Debian's file name: package_version_architecture.deb
[ "$(basename "$deb")" = "quillet_$(field Version)_$(field Architecture).deb" ] ||
  fail "the .deb is named $(basename "$deb")"
# The changelog's latest entry is this version.
changelog_version=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/quillet/changelog.gz | zcat |
  sed -n '1s/^quillet (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$(field Version)" ] ||
  fail "the changelog's latest version is '$changelog_version', the package's '$(field Version)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
# libqt6svg6: Qt's SVG icon engine, which draws the window and menu icons.
for lib in libqt6core6 libqt6gui6 libqt6network6 libqt6widgets6 libc6 libqt6svg6; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
grep -q '^ Description: ' <<<"$info" || fail "no Description"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/QuilletServer ./usr/bin/QuilletClient ./usr/share/man/man1/QuilletServer.1.gz \
  ./usr/share/man/man1/QuilletClient.1.gz ./usr/share/doc/quillet/copyright ./usr/share/doc/quillet/changelog.gz; do
  grep -qx "$path" <<<"$contents" || fail "the .deb lacks $path"
done
for id in "${IDS[@]}"; do
  for path in ./usr/share/applications/$id.desktop ./usr/share/icons/hicolor/scalable/apps/$id.svg \
    ./usr/share/icons/hicolor/48x48/apps/$id.png ./usr/share/metainfo/$id.metainfo.xml; do
    grep -qx "$path" <<<"$contents" || fail "the .deb lacks $path"
  done
done
# Nothing from the build (tests, benchmarks, static libraries) is shipped.
extra=$(grep -vE '^\./usr/(bin/Quillet(Server|Client)|share/(applications|icons|metainfo|man/man1|doc/quillet|lintian/overrides)(/.*)?)?$|/$' <<<"$contents" || true)
[ -z "$extra" ] || fail "the .deb holds more: $extra"

# Each lintian override in the package comes after a comment giving its reason.
overrides=$SRC/lintian-overrides
if [ -f "$overrides" ]; then
  unexplained=$(awk '/^#/ { reason = 1; next }
    /^[[:space:]]*$/ { next }
    { if (!reason) print; reason = 0 }' "$overrides")
  [ -z "$unexplained" ] || fail "lintian overrides without a reason comment: $unexplained"
fi

# Lintian: no error or warning that the package does not override, and no
# override that no longer matches anything. Pedantic and informational tags
# are shown; of them, any about hardening (fortified calls, stack protector,
# read-only relocations bound now, PIE) fails.
lintian --pedantic -I --fail-on error,warning "$deb" >"$WORK/lintian.log" 2>&1 || fail "lintian found errors or warnings"
sed 's/^/lintian: /' "$WORK/lintian.log"
! grep -qE ': hardening-' "$WORK/lintian.log" || fail "lintian reports missing hardening"
! grep -qE 'unused-override|mismatched-override' "$WORK/lintian.log" || fail "stale lintian overrides"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install and package checks passed"
