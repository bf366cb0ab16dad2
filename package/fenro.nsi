; Fenro VPN's installer and its uninstaller: per user, without administrator
; rights, since the program switches only the current user's settings.
; make-package.sh runs makensis with these defined:
;   VERSION       the version users see, 1.0.0
;   VERSION_FULL  the same in Windows' four-part form, 1.0.0.0
;   RUNTIME_PAGE  the browser-control runtime's download page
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
!include Win\WinNT.nsh

!define PRODUCT "Fenro VPN"
!define PUBLISHER "Fenro"
!define EXE "FenroVPN.exe"
!define UNINSTALLER "Uninstall.exe"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\FenroVPN"
; The program's top-level window, by which a running copy is found.
!define WINDOW_CLASS "FenroVPNWindow"
; The browser control's stable channel, where its runtime is registered.
!define RUNTIME_KEY "SOFTWARE\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
; How long a running copy gets to end once its window is closed, in milliseconds.
!define CLOSE_TIMEOUT 10000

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
!define MUI_FINISHPAGE_TEXT "${PRODUCT} is removed from your computer.$\r$\n$\r$\nYour settings file stays: $APPDATA\FenroVPN\config.json. It holds your own proxy values and your installation id."
!insertmacro MUI_UNPAGE_FINISH

!insertmacro MUI_LANGUAGE "English"


; Closes every running copy's window the normal way, as its close button
; would, and waits for each copy to end, so that its files can be replaced or
; removed and no copy keeps a record in memory that no longer holds.
!macro closeRunningCopies prefix
Function ${prefix}closeRunningCopies
  Push $0
  Push $1
  Push $2
  StrCpy $2 0
  ${Do}
    FindWindow $0 "${WINDOW_CLASS}"
    ${If} $0 = 0
    ${OrIf} $2 >= 10
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
    System::Call "user32::GetWindowThreadProcessId(p r0, *i .r1)"
    System::Call "kernel32::OpenProcess(i ${SYNCHRONIZE}, i 0, i r1) p .r1"
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=${CLOSE_TIMEOUT}
    ${If} $1 P<> 0
      System::Call "kernel32::WaitForSingleObject(p r1, i ${CLOSE_TIMEOUT})"
      System::Call "kernel32::CloseHandle(p r1)"
    ${EndIf}
  ${Loop}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro closeRunningCopies ""
!insertmacro closeRunningCopies "un."

Section
  Call closeRunningCopies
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
; it does: the stable channel's EBWebView folder, machine-wide (the 32-bit
; view) when named there, else the current user's, holding the control's
; client library.
Function checkRuntime
  SetRegView 32
  ReadRegStr $0 HKLM "${RUNTIME_KEY}" "EBWebView"
  SetRegView default
  ${If} $0 == ""
    ReadRegStr $0 HKCU "${RUNTIME_KEY}" "EBWebView"
  ${EndIf}
  StrCpy $runtimeMissing 1
  StrCpy $runtimeNote "It shows its window in the Microsoft Edge WebView2 Runtime, which isn't installed on this computer: get the runtime from its download page, below."
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\EBWebView\x64\EmbeddedBrowserWebView.dll"
    StrCpy $runtimeMissing 0
    StrCpy $runtimeNote "Click Finish to close Setup."
  ${EndIf}
FunctionEnd

Function showRuntimeLink
  ${If} $runtimeMissing = 0
    ShowWindow $mui.FinishPage.Link ${SW_HIDE}
  ${EndIf}
FunctionEnd

Section Uninstall
  Call un.closeRunningCopies
  ; While connected the user's proxy points at the location: the program puts
  ; the user's own values back first, or the uninstall stops.
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    ClearErrors
    ExecWait '"$INSTDIR\${EXE}" /disconnect' $0
    ${If} ${Errors}
    ${OrIf} $0 <> 0
      MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} couldn't put your own proxy setting back, so it stays installed. Open ${PRODUCT}, disconnect, and uninstall it again." /SD IDOK
      Abort
    ${EndIf}
  ${EndIf}

  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
