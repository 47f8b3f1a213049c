; The ERVO Studio installer: for the current user, without elevation, into LocalAppData\Programs\ERVO Studio.
;
;   makensis -DVERSION=X.Y.Z -DSHELL_EXE=ervo-studio.exe -DLOADER_DLL=WebView2Loader.dll
;            -DRUNTIME_SETUP=ervo-webview2-setup.exe -DBOOTSTRAPPER_URL=https://... -DBOOTSTRAPPER_SIGNER=name
;            -DICON=icon.ico -DOUTFILE=setup.exe [-DUNCOMPRESSED] installer.nsi
;
; With -DUNCOMPRESSED the installer's data is stored as it is: the update installer, of which a small change of the
; program makes a small change of the file, so that a delta patch between two releases stays small.
;
; Command line of the installer:
;   /S          silent; /P passive (progress only, no questions); neither: the pages
;   /UPDATE     update the existing installation in place (no folder page)
;   /R          start the installed shell when done
;   /ARGS       everything after this word is the parameter text of that start, handed on unchanged: the shell's
;               escaping is the Windows quoting its own argument splitting undoes, so the new shell gets the same
;               arguments the old one had
;   /D=FOLDER   the install folder (last before /ARGS); an /UPDATE keeps the installation's registered folder
;
; Only the words before /ARGS are options: nothing after it is ever read as one, whatever quotes it holds.

; With -DSIGN_COMMAND="..." (a command that signs the file whose path follows it, in place), the uninstaller that the
; installer carries and the installer itself are signed as makensis writes them.
!ifdef SIGN_COMMAND
  !uninstfinalize '${SIGN_COMMAND} "%1"' = 0
  !finalize '${SIGN_COMMAND} "%1"' = 0
!endif

Unicode true
Target amd64-unicode
ManifestDPIAware true
!ifdef UNCOMPRESSED
  SetCompress off
!else
  SetCompressor /SOLID lzma
!endif
RequestExecutionLevel user

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinVer.nsh

!ifndef VERSION | SHELL_EXE | LOADER_DLL | RUNTIME_SETUP | BOOTSTRAPPER_URL | BOOTSTRAPPER_SIGNER | ICON | OUTFILE
  !error "VERSION, SHELL_EXE, LOADER_DLL, RUNTIME_SETUP, BOOTSTRAPPER_URL, BOOTSTRAPPER_SIGNER, ICON and OUTFILE must be defined"
!endif

!define PRODUCT "ERVO Studio"
!define PUBLISHER "halvette"
!define EXE "ervo-studio.exe"
!define LOADER "WebView2Loader.dll"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; The registry value the MSI package keeps while it is installed (its shell component's key path).
!define MSI_KEY "Software\${PUBLISHER}\${PRODUCT}"
; The WebView2 Runtime's client id under EdgeUpdate, per machine and per user.
!define RUNTIME_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
; How long the files of a shell that is still exiting may stay in use: rounds of half a second.
!define FILE_WAIT_ROUNDS 60
!define FILE_WAIT_SECONDS 30
!define RUNTIME_DOWNLOAD_LINK "go.microsoft.com/fwlink/p/?LinkId=2124703"
!define RUNTIME_DOWNLOAD_PAGE "https://${RUNTIME_DOWNLOAD_LINK}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

Var Passive
Var Update
Var Relaunch
Var RelaunchArgs
Var ArgsTooLong
Var RuntimeFailed
Var RuntimeReason
Var RuntimeDetail
Var FinishTitle
Var FinishText

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipFolderPage
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; The finish page says whether the runtime step failed; then "Run" is neither offered nor ticked.
!define MUI_FINISHPAGE_TITLE "$FinishTitle"
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_PAGE_CUSTOMFUNCTION_PRE FinishPagePre
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShow
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright ${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "OriginalFilename" "ERVO-Studio_${VERSION}_x64-setup.exe"

; ---- The command line ----------------------------------------------------------------------------------------------

; Splits the installer's parameters at the first word "/ARGS" (at the start or after a space, before a space or the
; end): $R8 gets the text before it, $RelaunchArgs the text after "/ARGS " unchanged. The parameters are those of the
; process's own command line (GetCommandLineW): NSIS cuts $CMDLINE at the first " /D=" it finds anywhere, also inside
; a handed-on argument, which would lose the rest of those arguments.
Function SplitAtArgs
  System::Call 'kernel32::GetCommandLineW() t .R0'
  ; The program's name comes first, quoted or up to the first space.
  StrCpy $R2 0
  StrCpy $R5 " "
  StrCpy $R3 $R0 1
  ${If} $R3 == '"'
    StrCpy $R5 '"'
    StrCpy $R2 1
  ${EndIf}
  ${Do}
    StrCpy $R3 $R0 1 $R2
    ${If} $R3 == ""
    ${OrIf} $R3 == $R5
      ${ExitDo}
    ${EndIf}
    IntOp $R2 $R2 + 1
  ${Loop}
  IntOp $R2 $R2 + 1
  StrCpy $R0 $R0 "" $R2
  ${Do}
    StrCpy $R3 $R0 1
    ${If} $R3 != " "
    ${AndIf} $R3 != "$\t"
      ${ExitDo}
    ${EndIf}
    StrCpy $R0 $R0 "" 1
  ${Loop}
  StrLen $R1 $R0
  StrCpy $R8 $R0
  StrCpy $RelaunchArgs ""
  StrCpy $R2 0
  ${DoWhile} $R2 < $R1
    StrCpy $R3 $R0 5 $R2
    StrCpy $R5 " "
    ${If} $R2 > 0
      IntOp $R4 $R2 - 1
      StrCpy $R5 $R0 1 $R4
    ${EndIf}
    IntOp $R4 $R2 + 5
    StrCpy $R6 $R0 1 $R4
    ${If} $R6 == ""
      StrCpy $R6 " "
    ${EndIf}
    ${If} $R3 S== "/ARGS"
    ${AndIf} $R5 == " "
    ${AndIf} $R6 == " "
      StrCpy $R8 $R0 $R2
      IntOp $R4 $R4 + 1
      StrCpy $RelaunchArgs $R0 "" $R4
      ${ExitDo}
    ${EndIf}
    IntOp $R2 $R2 + 1
  ${Loop}
FunctionEnd

; $R9 gets the folder of the word "/D=FOLDER" in $R8 (the rest of $R8 after it: NSIS's rule that it comes last), or
; nothing.
Function FolderOption
  StrCpy $R9 ""
  StrCpy $R0 " $R8"
  StrLen $R1 $R0
  StrCpy $R2 0
  ${DoWhile} $R2 < $R1
    StrCpy $R3 $R0 4 $R2
    ${If} $R3 S== " /D="
      IntOp $R2 $R2 + 4
      StrCpy $R9 $R0 "" $R2
      ${ExitDo}
    ${EndIf}
    IntOp $R2 $R2 + 1
  ${Loop}
  ; Trailing blanks are not part of the folder.
  ${Do}
    StrCpy $R3 $R9 1 -1
    ${If} $R3 != " "
      ${ExitDo}
    ${EndIf}
    StrCpy $R9 $R9 -1
  ${Loop}
FunctionEnd

; Pushes 1 when the word on top of the stack is one of the space-separated words of $R8, else 0.
Function HasWord
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  StrCpy $R1 " $R8 "
  StrCpy $R0 " $R0 "
  StrLen $R2 $R0
  StrCpy $R3 0
  StrCpy $R4 "-"
  ${DoUntil} $R4 == ""
    StrCpy $R4 $R1 $R2 $R3
    ${If} $R4 S== $R0
      ${ExitDo}
    ${EndIf}
    IntOp $R3 $R3 + 1
  ${Loop}
  ${If} $R4 == ""
    StrCpy $R0 0
  ${Else}
    StrCpy $R0 1
  ${EndIf}
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; The installer's options come only from the part of its command line before "/ARGS": whatever the handed-on
; arguments hold (quotes, " /S", " /D=..."), they are never options. NSIS itself looks for /S and /D= anywhere on the
; line before this runs, so both are set again here from that part alone.
Function .onInit
  Call SplitAtArgs
  Push "/S"
  Call HasWord
  Pop $R0
  ${If} $R0 = 1
    SetSilent silent
  ${Else}
    SetSilent normal
  ${EndIf}
  Push "/P"
  Call HasWord
  Pop $Passive
  Push "/UPDATE"
  Call HasWord
  Pop $Update
  Push "/R"
  Call HasWord
  Pop $Relaunch
  ; The folder: an update's is the installation's registered one; otherwise /D=, the registered one, the default.
  ReadRegStr $R7 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  Call FolderOption
  ${If} $Update = 1
  ${AndIf} $R7 != ""
    StrCpy $INSTDIR $R7
  ${ElseIf} $R9 != ""
    StrCpy $INSTDIR $R9
  ${ElseIf} $R7 != ""
    StrCpy $INSTDIR $R7
  ${Else}
    StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${PRODUCT}"
  ${EndIf}
  ; NSIS holds at most NSIS_MAX_STRLEN - 1 characters of a text: a longer command line was cut, and its arguments
  ; are not handed on half.
  System::Call 'kernel32::GetCommandLineW() p .R0'
  System::Call 'kernel32::lstrlenW(p R0) i .R0'
  IntOp $R1 ${NSIS_MAX_STRLEN} - 1
  StrCpy $ArgsTooLong 0
  ${If} $R0 >= $R1
    StrCpy $ArgsTooLong 1
  ${EndIf}
  ${If} $Passive = 1
    SetAutoClose true
  ${EndIf}
  ; The shell needs Windows 10 version 1607 (build 14393) or later.
  ${IfNot} ${AtLeastWin10}
  ${OrIfNot} ${AtLeastBuild} 14393
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} needs Windows 10 version 1607 or later. This computer has an older version of Windows." /SD IDOK
    SetErrorLevel 6
    Quit
  ${EndIf}
  ; One installation per user: the MSI package's key path means ERVO Studio is installed in that kind, in the same
  ; folder; this installer then refuses before anything changes, and says what to do.
  ClearErrors
  ReadRegDWORD $R0 HKCU "${MSI_KEY}" "Shell"
  ${IfNot} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is already installed on this computer from its MSI package, in the same folder. Uninstall that installation first (Settings, Apps), or keep using the MSI package." /SD IDOK
    SetErrorLevel 5
    Quit
  ${EndIf}
FunctionEnd

Function SkipFolderPage
  ${If} $Passive = 1
  ${OrIf} $Update = 1
    Abort
  ${EndIf}
FunctionEnd

Function FinishPagePre
  ${If} $Passive = 1
    Abort
  ${EndIf}
  ${If} $RuntimeFailed = 1
    StrCpy $FinishTitle "${PRODUCT} is installed, but the WebView2 Runtime is not"
    ; The technical detail is in the installation's details: the page's text has room for five lines only (the
    ; room of the "Run" box stays taken), and a label breaks no word, so the address stands on a line of its own.
    StrCpy $FinishText "$RuntimeReason$\r$\n$\r$\nInstall it from$\r$\n${RUNTIME_DOWNLOAD_LINK}"
  ${Else}
    StrCpy $FinishTitle "Completing ${PRODUCT} Setup"
    StrCpy $FinishText "${PRODUCT} has been installed on your computer.$\r$\n$\r$\nClick Finish to close Setup."
  ${EndIf}
FunctionEnd

Function FinishPageShow
  ${If} $RuntimeFailed = 1
    SendMessage $mui.FinishPage.Run ${BM_SETCHECK} ${BST_UNCHECKED} 0
    ShowWindow $mui.FinishPage.Run ${SW_HIDE}
  ${EndIf}
FunctionEnd

; ---- Files in use --------------------------------------------------------------------------------------------------

; Pushes 1 when the file on top of the stack exists and cannot be opened for writing without sharing (a running
; shell holds its executable and the loader DLL), else 0.
!macro FILE_IN_USE_FUNCTION prefix
Function ${prefix}FileInUse
  Exch $R0
  Push $R1
  ${If} ${FileExists} $R0
    ; GENERIC_WRITE, no sharing, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL
    System::Call 'kernel32::CreateFileW(w R0, i 0x40000000, i 0, p 0, i 3, i 0x80, p 0) p .R1'
    ${If} $R1 P= -1
      StrCpy $R0 1
    ${Else}
      System::Call 'kernel32::CloseHandle(p R1)'
      StrCpy $R0 0
    ${EndIf}
  ${Else}
    StrCpy $R0 0
  ${EndIf}
  Pop $R1
  Exch $R0
FunctionEnd

; Waits until the shell's files in $INSTDIR are free (an updating shell exits right after starting this installer),
; at most FILE_WAIT_SECONDS; when they never are, says so and ends with exit code 4.
Function ${prefix}WaitUntilFilesFree
  Push $R0
  Push $R1
  StrCpy $R0 0
  ${Do}
    Push "$INSTDIR\${EXE}"
    Call ${prefix}FileInUse
    Pop $R1
    ${If} $R1 = 0
      Push "$INSTDIR\${LOADER}"
      Call ${prefix}FileInUse
      Pop $R1
    ${EndIf}
    ${If} $R1 = 0
      ${ExitDo}
    ${EndIf}
    ${If} $R0 >= ${FILE_WAIT_ROUNDS}
      DetailPrint "${PRODUCT} is still running: its files in $INSTDIR stayed in use for ${FILE_WAIT_SECONDS} seconds."
      MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is still running: its files in $INSTDIR stayed in use for ${FILE_WAIT_SECONDS} seconds. Close ${PRODUCT} and run this program again." /SD IDOK
      SetErrorLevel 4
      Quit
    ${EndIf}
    ${If} $R0 = 0
      DetailPrint "Waiting for ${PRODUCT} to close..."
    ${EndIf}
    Sleep 500
    IntOp $R0 $R0 + 1
  ${Loop}
  Pop $R1
  Pop $R0
FunctionEnd
!macroend
!insertmacro FILE_IN_USE_FUNCTION ""
!insertmacro FILE_IN_USE_FUNCTION "un."

; ---- WebView2 Runtime ----------------------------------------------------------------------------------------------

; Pushes 1 when the WebView2 Runtime is installed for the machine or for the user (a version other than 0.0.0.0 under
; its client key), else 0.
Function RuntimeInstalled
  Push $R0
  SetRegView 64
  ReadRegStr $R0 HKLM "SOFTWARE\WOW6432Node\${RUNTIME_CLIENT}" "pv"
  ${If} $R0 == ""
  ${OrIf} $R0 == "0.0.0.0"
    ReadRegStr $R0 HKLM "SOFTWARE\${RUNTIME_CLIENT}" "pv"
  ${EndIf}
  ${If} $R0 == ""
  ${OrIf} $R0 == "0.0.0.0"
    ReadRegStr $R0 HKCU "Software\${RUNTIME_CLIENT}" "pv"
  ${EndIf}
  ${If} $R0 == ""
  ${OrIf} $R0 == "0.0.0.0"
    StrCpy $R0 0
  ${Else}
    StrCpy $R0 1
  ${EndIf}
  Exch $R0
FunctionEnd

; The text on top of the stack without the line break at its end.
Function TrimLineEnd
  Exch $R0
  Push $R1
  ${Do}
    StrCpy $R1 $R0 1 -1
    ${If} $R1 != "$\r"
    ${AndIf} $R1 != "$\n"
      ${ExitDo}
    ${EndIf}
    StrCpy $R0 $R0 -1
  ${Loop}
  Pop $R1
  Exch $R0
FunctionEnd

; Downloads the bootstrapper (HTTPS only, its Authenticode signature and signer checked) and runs it with
; "/silent /install". A failure leaves ERVO Studio installed, says what failed and how to get the runtime, and sets
; exit code 3.
Function InstallRuntime
  Push $R0
  Push $R1
  InitPluginsDir
  File "/oname=$PLUGINSDIR\ervo-webview2-setup.exe" "${RUNTIME_SETUP}"
  DetailPrint "Installing the WebView2 Runtime..."
  ; The registry reads before left the error flag set.
  ClearErrors
  ; With the pages or the progress, the step shows its own window with Cancel.
  StrCpy $R1 "--window"
  ${If} ${Silent}
    StrCpy $R1 ""
  ${EndIf}
  ExecWait '"$PLUGINSDIR\ervo-webview2-setup.exe" "${BOOTSTRAPPER_URL}" "${BOOTSTRAPPER_SIGNER}" "$PLUGINSDIR" $R1' $R0
  ${If} ${Errors}
  ${OrIf} $R0 != 0
    ; The step's file: a line for a person, then the technical detail.
    StrCpy $RuntimeReason "The WebView2 Runtime step could not be started."
    StrCpy $RuntimeDetail "exit code $R0"
    ClearErrors
    FileOpen $R0 "$PLUGINSDIR\webview2-setup.txt" r
    ${IfNot} ${Errors}
      FileRead $R0 $RuntimeReason
      FileRead $R0 $RuntimeDetail
      FileClose $R0
    ${EndIf}
    Push $RuntimeReason
    Call TrimLineEnd
    Pop $RuntimeReason
    Push $RuntimeDetail
    Call TrimLineEnd
    Pop $RuntimeDetail
    StrCpy $RuntimeFailed 1
    DetailPrint "$RuntimeReason"
    DetailPrint "$RuntimeDetail"
    ; With the pages the finish page says it; without them, a message box (answered by itself when silent).
    ${If} $Passive = 1
    ${OrIf} ${Silent}
      MessageBox MB_OK|MB_ICONEXCLAMATION "$RuntimeReason$\r$\n$\r$\n${PRODUCT} is installed but needs the WebView2 Runtime to show its window. Install it from ${RUNTIME_DOWNLOAD_PAGE} and start ${PRODUCT} again.$\r$\n$\r$\n($RuntimeDetail)" /SD IDOK
    ${EndIf}
    SetErrorLevel 3
  ${Else}
    DetailPrint "The WebView2 Runtime is installed."
  ${EndIf}
  Pop $R1
  Pop $R0
FunctionEnd

; ---- Install and uninstall -----------------------------------------------------------------------------------------

Section "Install"
  Call WaitUntilFilesFree
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=${EXE}" "${SHELL_EXE}"
  File "/oname=${LOADER}" "${LOADER_DLL}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  Call RuntimeInstalled
  Pop $0
  ${If} $0 = 0
    Call InstallRuntime
  ${EndIf}
SectionEnd

Function .onInstSuccess
  ${If} $Relaunch = 1
    ${If} $ArgsTooLong = 1
      Exec '"$INSTDIR\${EXE}"'
    ${Else}
      Exec '"$INSTDIR\${EXE}" $RelaunchArgs'
    ${EndIf}
  ${EndIf}
FunctionEnd

; Removes what the installer made and nothing else: the user's profile folder (LocalAppData\com.halvette.studio)
; stays, and the install folder goes only when it is empty.
Section "Uninstall"
  Call un.WaitUntilFilesFree
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${LOADER}"
  ; The uninstaller that started this copy of itself may still be ending, and its file goes only once it has.
  StrCpy $R0 0
  ${Do}
    Delete "$INSTDIR\${UNINSTALLER}"
    ${IfNot} ${FileExists} "$INSTDIR\${UNINSTALLER}"
    ${OrIf} $R0 >= ${FILE_WAIT_ROUNDS}
      ${ExitDo}
    ${EndIf}
    Sleep 500
    IntOp $R0 $R0 + 1
  ${Loop}
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
