; Fenro VPN's installer and its uninstaller: per user, without administrator
; rights, since the program switches only the current user's settings.
; make-package.sh runs makensis with these defined:
;   VERSION       the version users see, as 1.2.3
;   VERSION_FULL  the same in Windows' four-part form, 1.2.3.0
;   RUNTIME_PAGE  the browser-control runtime's download page
;   RUNTIME_NAMES the include file with the runtime's registry key and folder names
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
!include "${RUNTIME_NAMES}"

!define PRODUCT "Fenro VPN"
!define PUBLISHER "Fenro"
!define EXE "FenroVPN.exe"
!define UNINSTALLER "Uninstall.exe"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\FenroVPN"
; The class of the program's top-level window (host/window_request.h).
!define WINDOW_CLASS "FenroVPNWindow"
; How long the running copy gets to show its window and end once it is
; closed, in milliseconds; a copy that takes longer doesn't answer.
!define CLOSE_TIMEOUT 10000
!define TOKEN_USER_CLASS 1  ; TokenUser, the token information asked for
!define FILE_MAP_READ 0x0004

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


; The running copy, found as the program finds it (host/running_copy_win32.h):
; the process whose id the claim holds, the shared memory named
; "Local\FenroVPN.<the user's SID>.<CRC-32 of the settings folder>", and that
; process's visible window of the program's class.
!macro runningCopy prefix

; $R0 = the claim's name for this user and the settings folder, the program's
; APPDATA\FenroVPN: the folder's full path in lower case, its UTF-16 bytes'
; CRC-32 (ntdll's, from 0) in 8 upper-case hex digits.
Function ${prefix}claimName
  Push $0
  Push $1
  Push $2
  Push $3
  ReadEnvStr $0 APPDATA
  StrCpy $1 $0 "" -1
  ${If} $0 == ""
    StrCpy $0 "FenroVPN"
  ${ElseIf} $1 == "\"
  ${OrIf} $1 == "/"
    StrCpy $0 "$0FenroVPN"
  ${Else}
    StrCpy $0 "$0\FenroVPN"
  ${EndIf}
  System::Call "kernel32::GetFullPathNameW(w r0, i ${NSIS_MAX_STRLEN}, w .r1, p 0) i .r2"
  ${If} $2 = 0
  ${OrIf} $2 >= ${NSIS_MAX_STRLEN}
    StrCpy $1 $0
  ${EndIf}
  StrLen $2 $1
  System::Call "user32::CharLowerBuffW(w r1 r1, i r2)"
  IntOp $2 $2 * 2
  System::Call "ntdll::RtlComputeCrc32(i 0, w r1, i r2) i .r3"
  IntFmt $3 "%08X" $3

  StrCpy $R0 ""
  System::Call "kernel32::GetCurrentProcess() p .r0"
  System::Call "advapi32::OpenProcessToken(p r0, i ${TOKEN_QUERY}, *p .r0) i .r1"
  ${If} $1 <> 0
    System::Call "advapi32::GetTokenInformation(p r0, i ${TOKEN_USER_CLASS}, p 0, i 0, *i .r1)"
    System::Alloc $1
    Pop $2
    System::Call "advapi32::GetTokenInformation(p r0, i ${TOKEN_USER_CLASS}, p r2, i r1, *i .r1) i .r1"
    ${If} $1 <> 0
      System::Call "*$2(p .r1)"
      System::Call "advapi32::ConvertSidToStringSidW(p r1, *p .r1) i .r0"
      ${If} $0 <> 0
        System::Call "kernel32::lstrcpyW(w .R0, p r1)"
        System::Call "kernel32::LocalFree(p r1)"
      ${EndIf}
    ${EndIf}
    System::Free $2
    System::Call "kernel32::CloseHandle(p r0)"
  ${EndIf}
  StrCpy $R0 "Local\FenroVPN.$R0.$3"
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Closes the running copy's window the normal way, as its close button
; would, and waits for that copy to end, so that its files can be replaced or
; removed and no copy keeps a record in memory that no longer holds. A copy
; that is still starting gets its window closed once it shows.
; $R1 = "" once no copy runs, "busy" when one didn't end within CLOSE_TIMEOUT.
Function ${prefix}closeRunningCopy
  Push $R0
  Push $R2
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Call ${prefix}claimName
  System::Call "kernel32::GetTickCount() i .r4"
  IntOp $4 $4 + ${CLOSE_TIMEOUT}
  StrCpy $3 0  ; the window already asked to close
  StrCpy $R1 "busy"
  ${Do}
    ; The claimer's process id; 0 while it hasn't written it yet.
    System::Call "kernel32::OpenFileMappingW(i ${FILE_MAP_READ}, i 0, w R0) p .r0"
    ${If} $0 P= 0
      StrCpy $R1 ""
      ${Break}
    ${EndIf}
    StrCpy $2 0
    System::Call "kernel32::MapViewOfFile(p r0, i ${FILE_MAP_READ}, i 0, i 0, p 4) p .r1"
    ${If} $1 P<> 0
      System::Call "*$1(i .r2)"
      System::Call "kernel32::UnmapViewOfFile(p r1)"
    ${EndIf}
    System::Call "kernel32::CloseHandle(p r0)"

    StrCpy $1 0
    ${If} $2 <> 0
      System::Call "kernel32::OpenProcess(i ${SYNCHRONIZE}, i 0, i r2) p .r1"
    ${EndIf}
    ${If} $1 P<> 0
      ; Its window: the process's visible top-level window of the program's class.
      StrCpy $0 0
      ${Do}
        System::Call "user32::FindWindowExW(p 0, p r0, w '${WINDOW_CLASS}', p 0) p .r0"
        ${If} $0 P= 0
          ${Break}
        ${EndIf}
        System::Call "user32::GetWindowThreadProcessId(p r0, *i .R2) i"
        ${If} $R2 = $2
          System::Call "user32::IsWindowVisible(p r0) i .R2"
          ${If} $R2 <> 0
            ${Break}
          ${EndIf}
        ${EndIf}
      ${Loop}
      ${If} $0 P<> 0
      ${AndIf} $0 P<> $3
        System::Call "user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0)"
        StrCpy $3 $0
      ${EndIf}
      System::Call "kernel32::WaitForSingleObject(p r1, i 50)"
      System::Call "kernel32::CloseHandle(p r1)"
    ${Else}
      Sleep 50  ; a claimer that has only just made its claim, or has just ended
    ${EndIf}
    System::Call "kernel32::GetTickCount() i .r0"
    IntOp $0 $0 - $4
    ${If} $0 >= 0
      ${Break}
    ${EndIf}
  ${Loop}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Pop $R2
  Pop $R0
FunctionEnd
!macroend
!insertmacro runningCopy ""
!insertmacro runningCopy "un."

Section
  Call closeRunningCopy
  ${If} $R1 != ""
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
; executable that the window's shell takes, in the roaming folder the
; program's APPDATA names, else in the temporary folder.
Function un.profileFolder
  Push $1
  ReadEnvStr $0 APPDATA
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
  Call un.closeRunningCopy
  ${If} $R1 != ""
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is open and doesn't answer, so it stays installed. Close ${PRODUCT}, or end it in Task Manager, and uninstall it again." /SD IDOK
    Abort
  ${EndIf}
  ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
    MessageBox MB_OK|MB_ICONSTOP "${EXE} is missing from $INSTDIR, so ${PRODUCT} can't put your own proxy setting back, and it stays installed. Install ${PRODUCT} again, disconnect, and uninstall it." /SD IDOK
    Abort
  ${EndIf}
  ClearErrors
  ExecWait '"$INSTDIR\${EXE}" /disconnect' $0
  ${If} ${Errors}
  ${OrIf} $0 <> 0
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} couldn't put your own proxy setting back, so it stays installed. Open ${PRODUCT}, disconnect, and uninstall it again." /SD IDOK
    Abort
  ${EndIf}

  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Call un.profileFolder
  RMDir /r "$0"
SectionEnd
