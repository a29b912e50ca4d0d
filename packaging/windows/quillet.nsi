; The Windows installer, made by scripts/windows-package.sh with makensis:
;   makensis -DVERSION=x.y.z -DSTAGE=<folder of the portable zip> -DOUTFILE=<installer> quillet.nsi
; A 64-bit installer (Debian's NSIS stub for x86 does not run under wine64)
; into Program Files, for every user: Start menu entries for both programs
; and an uninstaller. The entries start the programs in Quillet under the
; public Documents folder, which every user may write: each program reads and
; saves server.txt in its working folder, and the install folder is not
; writable by users.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

Name "Quillet"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Quillet"
Icon "${ICONDIR}\net.quillet.QuilletClient.ico"
UninstallIcon "${ICONDIR}\net.quillet.QuilletClient.ico"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Quillet"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Quillet installer"
VIAddVersionKey "LegalCopyright" "The Quillet developers (MIT)"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillet"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Quillet"
  SetRegView 64
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; The working folder of the shortcuts: created here, kept on uninstall
  ; (it holds the users' server.txt).
  CreateDirectory "$DOCUMENTS\Quillet"
  SetOutPath "$DOCUMENTS\Quillet"
  CreateDirectory "$SMPROGRAMS\Quillet"
  CreateShortCut "$SMPROGRAMS\Quillet\Quillet Server.lnk" "$INSTDIR\QuilletServer.exe" "" "$INSTDIR\QuilletServer.exe" 0
  CreateShortCut "$SMPROGRAMS\Quillet\Quillet Client.lnk" "$INSTDIR\QuilletClient.exe" "" "$INSTDIR\QuilletClient.exe" 0
  CreateShortCut "$SMPROGRAMS\Quillet\Uninstall Quillet.lnk" "$INSTDIR\Uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Quillet"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The Quillet developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\QuilletClient.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetRegView 64
  SetShellVarContext all
  Delete "$SMPROGRAMS\Quillet\Quillet Server.lnk"
  Delete "$SMPROGRAMS\Quillet\Quillet Client.lnk"
  Delete "$SMPROGRAMS\Quillet\Uninstall Quillet.lnk"
  RMDir "$SMPROGRAMS\Quillet"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  Delete "$INSTDIR\*.exe"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\*.txt"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
