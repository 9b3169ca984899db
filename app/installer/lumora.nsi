; Lumora's installer: a per-user install under %LOCALAPPDATA%\Programs\Lumora,
; no administrator rights.
;
;   makensis -DVERSION=1.5.3 -DPROGRAM=lumora.exe -DLOADER=WebView2Loader.dll
;            -DICON=lumora.ico -DOUT=Lumora_1.5.3_x64-setup.exe lumora.nsi
;
; Test builds only: -DTEST_ONLY_SKIP_WEBVIEW2_CHECK leaves out the runtime check
; (wine has no WebView2 runtime). A release build never sets it.
;
; Installer command line:
;   /S                    silent
;   /UPDATE /ARGS <args>  the updater's call: wait for the running copy to end,
;                         replace the files, start the new one with <args> (the
;                         rest of the command line, quoted the Windows way)
; Exit codes: 0 installed, 1 cancelled, 2 aborted (for example Lumora still
; running), 3 the WebView2 runtime is missing (never for /UPDATE).
;
; Uninstaller command line: /S silent; /PURGE also deletes the user's data
; (otherwise kept unless the box is ticked).

Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!macro REQUIRE name
  !ifndef ${name}
    !error "Define ${name} (see the top of lumora.nsi)"
  !endif
!macroend
!insertmacro REQUIRE VERSION
!insertmacro REQUIRE PROGRAM
!insertmacro REQUIRE LOADER
!insertmacro REQUIRE ICON
!insertmacro REQUIRE OUT

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define APP_ID "com.lumora.desktop"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
; Where the launch-at-login setting writes its value (named ${APP_ID}).
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The Evergreen WebView2 runtime's client id; its "pv" value is the installed
; version: machine-wide under WOW6432Node on 64-bit Windows, or per user.
!define WV2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WV2_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"
!define EXIT_ABORTED 2
!define EXIT_NO_WEBVIEW2 3

Name "Lumora"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\Lumora"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
RequestExecutionLevel user
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Lumora"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Lumora installer"
VIAddVersionKey "CompanyName" "Lumora"
VIAddVersionKey "LegalCopyright" "Lumora"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\lumora.exe"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Var UpdateMode
Var UpdateArgs

; Leaves in $R7 a handle (SYNCHRONIZE) to a running process whose image is
; $INSTDIR\lumora.exe, or 0 when there is none.
!macro FIND_LUMORA un
Function ${un}FindLumora
  StrCpy $R7 0
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r0'
  ${If} $0 P= -1
    Return
  ${EndIf}
  ; PROCESSENTRY32W is 568 bytes on x64; the process id is at offset 8.
  System::Alloc 568
  Pop $1
  System::Call '*$1(i 568)'
  System::Call 'kernel32::Process32FirstW(p r0, p r1) i .r2'
  ${DoWhile} $2 <> 0
    System::Call '*$1(i, i, i .r3)'
    ; SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
    System::Call 'kernel32::OpenProcess(i 0x101000, i 0, i r3) p .r4'
    ${If} $4 P<> 0
      StrCpy $6 ${NSIS_MAX_STRLEN}
      System::Call 'kernel32::QueryFullProcessImageNameW(p r4, i 0, w .r5, *i r6r6) i .r7'
      ${If} $7 <> 0
      ${AndIf} $5 == "$INSTDIR\lumora.exe"
        StrCpy $R7 $4
        ${Break}
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r4)'
    ${EndIf}
    System::Call 'kernel32::Process32NextW(p r0, p r1) i .r2'
  ${Loop}
  System::Free $1
  System::Call 'kernel32::CloseHandle(p r0)'
FunctionEnd

; Waits up to $R6 rounds of 250 ms for every running Lumora of this install to
; end. $R5 is 1 when one still runs at the end.
Function ${un}WaitForLumora
  StrCpy $R5 0
  ${Do}
    Call ${un}FindLumora
    ${If} $R7 == 0
      Return
    ${EndIf}
    System::Call 'kernel32::WaitForSingleObject(p R7, i 250) i .r8'
    System::Call 'kernel32::CloseHandle(p R7)'
    IntOp $R6 $R6 - 1
  ${LoopUntil} $R6 < 0
  StrCpy $R5 1
FunctionEnd

; Interactive installs and uninstalls ask the user to close a running Lumora;
; silent ones without /UPDATE give up.
Function ${un}AskToCloseLumora
  ${Do}
    StrCpy $R6 0
    Call ${un}WaitForLumora
    ${If} $R5 == 0
      Return
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Lumora is running. Close it, then press Retry." /SD IDCANCEL IDRETRY +2
    ${Break}
  ${Loop}
  SetErrorLevel ${EXIT_ABORTED}
  Quit
FunctionEnd
!macroend
!insertmacro FIND_LUMORA ""
!insertmacro FIND_LUMORA "un."

!ifndef TEST_ONLY_SKIP_WEBVIEW2_CHECK
; $0 = 1 when the WebView2 runtime is installed: a "pv" value that is neither
; missing, empty nor 0.0.0.0, machine-wide or for this user.
Function WebView2Present
  StrCpy $0 0
  SetRegView 64
  ReadRegStr $1 HKLM "SOFTWARE\WOW6432Node\${WV2_CLIENT}" "pv"
  ReadRegStr $2 HKCU "Software\${WV2_CLIENT}" "pv"
  ${If} $1 != ""
  ${AndIf} $1 != "0.0.0.0"
    StrCpy $0 1
  ${ElseIf} $2 != ""
  ${AndIf} $2 != "0.0.0.0"
    StrCpy $0 1
  ${EndIf}
FunctionEnd
!endif

; $UpdateArgs = everything after the /ARGS switch, as it was given.
Function ReadUpdateArgs
  StrCpy $UpdateArgs ""
  ${GetParameters} $0
  StrLen $1 $0
  StrCpy $2 0
  ${Do}
    StrCpy $3 $0 6 $2
    ${If} $3 == "/ARGS "
    ${OrIf} $3 == "/ARGS"
      ; Only the switch itself: at the start or after a space.
      IntOp $4 $2 - 1
      StrCpy $5 $0 1 $4
      ${If} $2 == 0
      ${OrIf} $5 == " "
        IntOp $2 $2 + 6
        StrCpy $UpdateArgs $0 "" $2
        Return
      ${EndIf}
    ${EndIf}
    IntOp $2 $2 + 1
  ${LoopUntil} $2 >= $1
FunctionEnd

Function .onInit
  StrCpy $UpdateMode 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/UPDATE" $R1
  ${IfNot} ${Errors}
    StrCpy $UpdateMode 1
    Call ReadUpdateArgs
  ${EndIf}

!ifndef TEST_ONLY_SKIP_WEBVIEW2_CHECK
  ; Lumora cannot start without the runtime: send the user to it rather than
  ; install a program that fails. An update comes from a copy that ran on the
  ; runtime and has ended by now: quitting would leave nothing running, so a
  ; runtime the registry check cannot see does not stop it.
  Call WebView2Present
  ${If} $0 == 0
  ${AndIf} $UpdateMode == 0
    ${IfNot} ${Silent}
      MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "Lumora needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\n$\nPress OK to open its download page. Install the runtime, then run this installer again." IDCANCEL +2
      ExecShell "open" "${WV2_PAGE}"
    ${EndIf}
    SetErrorLevel ${EXIT_NO_WEBVIEW2}
    Quit
  ${EndIf}
!endif
FunctionEnd

Section "Lumora" SecMain
  SectionIn RO
  ${If} $UpdateMode == 1
    ; The old copy ends itself right after starting this installer. Wait for
    ; it (30 s at most), then go on.
    StrCpy $R6 120
    Call WaitForLumora
  ${Else}
    Call AskToCloseLumora
  ${EndIf}

  SetOutPath "$INSTDIR"
  ClearErrors
  File "/oname=lumora.exe" "${PROGRAM}"
  File "/oname=WebView2Loader.dll" "${LOADER}"
  ${If} ${Errors}
    ; A copy that never ended keeps its files; a silent run skips them without
    ; a word. Say so in the exit code (the old copy is still started again).
    SetErrorLevel ${EXIT_ABORTED}
  ${EndIf}
  ; Read by the updater: this copy takes NSIS packages.
  FileOpen $0 "$INSTDIR\install-kind" w
  FileWrite $0 "nsis$\r$\n"
  FileClose $0
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Lumora gives this shortcut its AppUserModelID (${APP_ID}) itself when it
  ; starts: NSIS has no plugin here that writes a link's properties.
  CreateShortcut "$SMPROGRAMS\Lumora.lnk" "$INSTDIR\lumora.exe" "" "$INSTDIR\lumora.exe" 0

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Lumora"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "Lumora"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" '"$INSTDIR\lumora.exe",0'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

Function .onInstSuccess
  ${If} $UpdateMode == 1
    Exec '"$INSTDIR\lumora.exe" $UpdateArgs'
  ${EndIf}
FunctionEnd

; The user's data first, then the entries, then the program's folder last: a
; silent uninstall runs on from a copy in the temporary folder, and the
; folder's going is how one sees it has finished.
; The WebView2 profile (sign-in, cookies) and Lumora's settings.
; The engine's processes of a copy that has just ended may hold the profile
; a few seconds longer (the runtime never removes it itself): tried again,
; half a second apart, for up to ten seconds.
Section /o "un.Also delete my Lumora data (settings and sign-in)" UnSecData
  StrCpy $R9 0
  ${Do}
    RMDir /r "$LOCALAPPDATA\${APP_ID}"
    RMDir /r "$APPDATA\${APP_ID}"
    ${IfNot} ${FileExists} "$LOCALAPPDATA\${APP_ID}\*.*"
    ${AndIfNot} ${FileExists} "$APPDATA\${APP_ID}\*.*"
      ${Break}
    ${EndIf}
    IntOp $R9 $R9 + 1
    ${If} $R9 >= 20
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
SectionEnd

Section "un.Lumora" UnSecMain
  SectionIn RO
  Delete "$SMPROGRAMS\Lumora.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${APP_ID}"
  ; The display name and icon Lumora registered for its AppUserModelID.
  DeleteRegKey HKCU "Software\Classes\AppUserModelId\${APP_ID}"
  DeleteRegKey HKCU "${UNINST_KEY}"
  Delete "$INSTDIR\lumora.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\install-kind"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd

Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PURGE" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${UnSecData}
  ${EndIf}
  Call un.AskToCloseLumora
FunctionEnd
