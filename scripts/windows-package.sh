# The Windows packages, sourced by windows.sh: windows_package BUILD_DIR QT_DIR
# stages both programs with exactly the DLLs and plugins they load (Qt's
# Core, Gui, Widgets and Network, the windows platform and the windowsvista
# style, and the C++ runtime of mingw-w64), stripped, then makes
# BUILD_DIR/package/Quillet-<version>-windows-x64.zip (portable: unpack and
# run) and the NSIS installer Quillet-<version>-windows-x64-setup.exe beside it.
# Qt's windeployqt is not among Debian's host tools, hence the list.
windows_package() {
  local build="$1" qt="$2"
  local out="$build/package" version
  version="$(sed -n 's/^project(Quillet VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")"
  local stage="$out/Quillet"
  rm -rf "$out"
  mkdir -p "$stage/platforms" "$stage/styles"
  cp "$build/QuilletServer.exe" "$build/QuilletClient.exe" "$stage/"
  local dll
  for dll in Qt6Core Qt6Gui Qt6Widgets Qt6Network; do
    cp "$qt/bin/$dll.dll" "$stage/"
  done
  cp "$qt/plugins/platforms/qwindows.dll" "$stage/platforms/"
  cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
  for dll in libstdc++-6.dll libgcc_s_seh-1.dll libssp-0.dll; do
    cp "$(x86_64-w64-mingw32-g++-posix -print-file-name=$dll)" "$stage/"
  done
  cp /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$stage/"
  cp "$ROOT/LICENSE" "$stage/LICENSE.txt"
  find "$stage" -name '*.exe' -o -name '*.dll' | xargs x86_64-w64-mingw32-strip --strip-unneeded

  # Every DLL a staged file imports is staged or is the system's own.
  local missing
  missing="$(windows_missing_dlls "$stage")"
  if [ -n "$missing" ]; then
    echo "Windows package: DLLs imported but not staged: $missing" >&2
    return 1
  fi

  local zip="Quillet-$version-windows-x64.zip" setup="Quillet-$version-windows-x64-setup.exe"
  (cd "$out" && rm -f "$zip" && zip -q -r -X "$zip" Quillet)
  makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DICONDIR="$ROOT/packaging/windows" \
    -DOUTFILE="$out/$setup" "$ROOT/packaging/windows/quillet.nsi"
  echo "Windows package: $(du -sh "$stage" | cut -f1) staged; $zip $(du -h "$out/$zip" | cut -f1), $setup $(du -h "$out/$setup" | cut -f1)"
}

# The DLLs the staged files import that are neither staged nor part of
# Windows (the system's own DLLs, in upper or lower case, and its API sets).
windows_missing_dlls() {
  local stage="$1"
  local system='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comdlg32|msvcrt|ws2_32|mpr|netapi32|userenv|version|winmm|authz|d3d11|d3d9|dxgi|dwmapi|uxtheme|imm32|shcore|shlwapi|wtsapi32|dnsapi|iphlpapi|secur32|winhttp|setupapi|api-ms-win-.*)\.dll$'
  local name
  find "$stage" -name '*.exe' -o -name '*.dll' | while read -r f; do
    x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^\s*DLL Name: //p'
  done | sort -fu | while read -r name; do
    if ! echo "$name" | grep -qiE "$system" && [ ! -e "$stage/$name" ]; then
      echo -n "$name "
    fi
  done
}
