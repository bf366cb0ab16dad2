; Fenro VPN's installer and its uninstaller: per user, without administrator
; rights, since the program switches only the current user's settings.
; make-package.sh runs makensis with these defined:
;   VERSION       the version users see, as 1.2.3
;   VERSION_FULL  the same in Windows' four-part form, 1.2.3.0
;   RUNTIME_PAGE  the browser-control runtime's download page
;   NAMES         the include file with the runtime's registry key and folder
;                 names and the settings folder's name
;   STAGE         the folder holding FenroVPN.exe and fenro.ico
;   OUTFILE       the installer to write

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh
!include "${NAMES}"

!define PRODUCT "Fenro VPN"
!define PUBLISHER "Fenro"
!define EXE "FenroVPN.exe"
!define UNINSTALLER "Uninstall.exe"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\FenroVPN"
; The program's start at logon while connected (host/logon_start_win32.h).
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "FenroVPN"

Name "${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\FenroVPN"
; An update goes where the earlier copy is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

VIProductVersion "${VERSION_FULL}"
VIFileVersion "${VERSION_FULL}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

Var runtimeMissing  ; 1 when the finish page must say where the runtime comes from
Var runtimeNote     ; and what it says then

!define MUI_ICON "${STAGE}\fenro.ico"
!define MUI_UNICON "${STAGE}\fenro.ico"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE checkRuntime
!define MUI_PAGE_CUSTOMFUNCTION_SHOW showRuntimeLink
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_TEXT "${PRODUCT} is installed on your computer.$\r$\n$\r$\n$runtimeNote"
!define MUI_FINISHPAGE_LINK "${RUNTIME_PAGE}"
!define MUI_FINISHPAGE_LINK_LOCATION "${RUNTIME_PAGE}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Run ${PRODUCT}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "${PRODUCT} is removed from your computer.$\r$\n$\r$\nYour settings file stays: $APPDATA\${SETTINGS_FOLDER}\config.json. It holds your own proxy values and your installation id."
!insertmacro MUI_UNPAGE_FINISH

!insertmacro MUI_LANGUAGE "English"


; The running copy is closed by FenroVPN.exe /close, which finds it as every
; start does, with or without its window, asks it to quit as its Quit in the
; notification area would, and waits up to 10 s for it to end: 0 once no copy runs, so that its files can be
; replaced or removed and no copy keeps a record in memory that no longer holds.
; Setup runs the FenroVPN.exe it carries, unpacked to its temporary folder; the
; uninstaller the installed one, which came with it.

Section
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "${STAGE}\${EXE}"
  ClearErrors
  ExecWait '"$PLUGINSDIR\${EXE}" /close' $0
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "Setup couldn't run ${EXE} from its temporary folder $PLUGINSDIR to close a running ${PRODUCT}, so it changed nothing." /SD IDOK
    Abort
  ${ElseIf} $0 <> 0
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is open and doesn't close, so Setup can't replace it. Close ${PRODUCT}, or end it in Task Manager, and run Setup again." /SD IDOK
    Abort
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "${STAGE}\${EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Whether the program will find the browser control's runtime, looked up as
; it does: the folder the stable channel's registration names, machine-wide
; (the 32-bit view), then the current user's; the first that holds the
; control's library. A registration left behind by a removed runtime names a
; folder without it, and doesn't hide the other.
Function checkRuntime
  StrCpy $runtimeMissing 1
  StrCpy $runtimeNote "It shows its window in the Microsoft Edge WebView2 Runtime, which isn't installed on this computer: get the runtime from its download page, below."
  SetRegView 32
  ReadRegStr $0 HKLM "${RUNTIME_KEY}" "${RUNTIME_VALUE}"
  SetRegView default
  ReadRegStr $1 HKCU "${RUNTIME_KEY}" "${RUNTIME_VALUE}"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\${RUNTIME_LIBRARY}"
    StrCpy $runtimeMissing 0
  ${ElseIf} $1 != ""
  ${AndIf} ${FileExists} "$1\${RUNTIME_LIBRARY}"
    StrCpy $runtimeMissing 0
  ${EndIf}
  ${If} $runtimeMissing = 0
    StrCpy $runtimeNote "Click Finish to close Setup."
  ${EndIf}
FunctionEnd

Function showRuntimeLink
  ${If} $runtimeMissing = 0
    ShowWindow $mui.FinishPage.Link ${SW_HIDE}
  ${EndIf}
FunctionEnd

; The browser profile the program made: $0 = the folder named after the
; executable that the window's shell takes, in the user's roaming folder as
; the program finds it (the shell's, else the one APPDATA names when that is
; a full path), else in the temporary folder.
Function un.profileFolder
  Push $1
  StrCpy $0 $APPDATA
  ${If} $0 == ""
    ReadEnvStr $0 APPDATA
    StrCpy $1 $0 2 1
    ${If} $1 != ":\"
      StrCpy $1 $0 2
      ${If} $1 != "\\"
        StrCpy $0 ""
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $0 == ""
    StrCpy $0 $TEMP
  ${EndIf}
  StrCpy $1 $0 "" -1
  ${If} $1 == "\"
  ${OrIf} $1 == "/"
    StrCpy $0 "$0${EXE}"
  ${Else}
    StrCpy $0 "$0\${EXE}"
  ${EndIf}
  Pop $1
FunctionEnd

Section Uninstall
  ; While connected the user's proxy points at a location: the program puts
  ; the user's own values back first, or the uninstall stops and removes
  ; nothing, so that the user can still disconnect.
  ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
    MessageBox MB_OK|MB_ICONSTOP "${EXE} is missing from $INSTDIR, so ${PRODUCT} can't put your own proxy setting back, and it stays installed. Install ${PRODUCT} again, disconnect, and uninstall it." /SD IDOK
    Abort
  ${EndIf}
  ClearErrors
  ExecWait '"$INSTDIR\${EXE}" /close' $0
  ${If} ${Errors}
  ${OrIf} $0 <> 0
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is open and doesn't answer, so it stays installed. Close ${PRODUCT}, or end it in Task Manager, and uninstall it again." /SD IDOK
    Abort
  ${EndIf}
  ClearErrors
  ExecWait '"$INSTDIR\${EXE}" /disconnect' $0
  ${If} ${Errors}
  ${OrIf} $0 <> 0
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} couldn't put your own proxy setting back, so it stays installed. Open ${PRODUCT}, disconnect, and uninstall it again." /SD IDOK
    Abort
  ${EndIf}

  ; /disconnect removed the logon start with the restore; one an earlier
  ; version or a killed copy left would start a program that is gone.
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Call un.profileFolder
  RMDir /r "$0"
SectionEnd
