; The Windows installer of QEL Sensors, made with NSIS (Debian's nsis package) by
; packaging/build-windows-packages.sh:
;   makensis -DVERSION=<version> -DSTAGE=<folder with the files> -DOUTFILE=<installer.exe> \
;       -DSIZE_KB=<size of the files> qel-sensors.nsi
; The version is the CMake project version of the build (build-win/CMakeCache.txt).
; Installs for every user into Program Files; the Start-menu shortcut starts the service in the
; user's own data folder, %LOCALAPPDATA%\QEL Sensors, because Program Files is not writable.
; Silent install: /S; silent uninstall: "<install folder>\uninstall.exe" /S. Uninstalling leaves
; the data folders alone.
; A 64-bit installer: the program is 64-bit, and Wine without its 32-bit half runs it too.
Target amd64-unicode
SetCompressor /SOLID lzma

!include "MUI2.nsh"

!define NAME "QEL Sensors"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QEL Sensors"

Name "${NAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${NAME}"
RequestExecutionLevel admin
BrandingText "${NAME} ${VERSION}"

!define MUI_ICON "${NSISDIR}\Contrib\Graphics\Icons\modern-install.ico"
!define MUI_UNICON "${NSISDIR}\Contrib\Graphics\Icons\modern-uninstall.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\qel-sensors.cmd"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${NAME}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Install"
    SetShellVarContext all
    SetOutPath "$INSTDIR"
    File "${STAGE}\qel-sensors.exe"
    File "${STAGE}\qel-sensors.cmd"
    File "${STAGE}\qel.properties"
    File "${STAGE}\README.md"
    SetOutPath "$INSTDIR\static"
    File /r "${STAGE}\static\*.*"
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\qel-sensors.cmd" "" \
        "$INSTDIR\qel-sensors.exe" 0 SW_SHOWNORMAL "" "Start ${NAME} and open it in the browser"

    ; Apps & features.
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "QEL Sensors maintainers"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\qel-sensors.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
SectionEnd

Section "Uninstall"
    SetShellVarContext all
    Delete "$SMPROGRAMS\${NAME}.lnk"
    ; Only what the installer put there: the users' data folders are theirs.
    Delete "$INSTDIR\qel-sensors.exe"
    Delete "$INSTDIR\qel-sensors.cmd"
    Delete "$INSTDIR\qel.properties"
    Delete "$INSTDIR\README.md"
    RMDir /r "$INSTDIR\static"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
