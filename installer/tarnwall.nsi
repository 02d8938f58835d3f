; The Tarnwall installer (NSIS 3, 64-bit Unicode): installs the protection
; service, the control panel and the service manager's command line into
; Program Files\Tarnwall, registers and starts the service, adds the panel to
; the Start menu and writes the uninstaller (uninstall.nsi, built first).
;
; Built by installer/CMakeLists.txt with
;   makensis -DVERSION=<a.b.c> -DVI_VERSION=<a.b.c.d> -DSERVICE=<exe> -DPANEL=<exe>
;            -DSC=<exe> -DUNINSTALLER=<exe> -DOUTFILE=<setup.exe> [-DSIGNED] tarnwall.nsi
; -DSIGNED for a build that is signed after makensis: it then refuses to run
; when its own signature does not verify.
;
; Silent: /S, /SILENT or /VERYSILENT in any letter case; the self-update
; passes /verysilent /norestart /forcenocloseapplications /suppressmsgboxes
; (accepted: the installer never restarts the machine, closes only the
; product's own panel, and in silent mode every box takes its default
; answer). An unknown switch is refused. An installation of a newer release
; is not replaced unless /allowdowngrade is given.
;
; Whole or nothing: the new programs are first written beside the old ones
; (<name>.new) while everything still runs; the panels are asked to end;
; then each old program is moved aside (<name>.old; Windows lets a running
; program be renamed) and the new one put in its place. A program that
; cannot be moved aside in time puts every file back as it was, starts the
; service again if it was stopped, and ends with code 3 naming the file.
; The service is stopped only once every new file is in place, so the time
; without protection is the service's stop and start. The registration and
; the registry change only after every file is in place. Only the files
; listed below are written or removed: the settings file, the log, the
; stored list and any other file in the folder stay as they are.
;
; Exit codes (documented in docs/installing-windows.md):
;   0    installed or upgraded
;   1    cancelled by the user
;   2    aborted: an unknown switch, not run by an administrator, or another
;        fault of the installer itself
;   3    a program file could not be replaced (nothing was changed)
;   4    the service could not be registered (nothing was changed)
;   5    the service was installed but did not start
;   7    a newer release is installed (/allowdowngrade replaces it)
;   8    the installer's own signature does not verify (a signed build only)
;   3010 installed; an old program file is deleted at the next restart

Unicode true
Target amd64-unicode
RequestExecutionLevel admin
ManifestSupportedOS all
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include MUI2.nsh

!ifndef VERSION | VI_VERSION | SERVICE | PANEL | SC | UNINSTALLER | OUTFILE
  !error "VERSION, VI_VERSION, SERVICE, PANEL, SC, UNINSTALLER and OUTFILE must be defined"
!endif

Name "Tarnwall"
Caption "Tarnwall ${VERSION}"
BrandingText "Tarnwall ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tarnwall"
InstallDirRegKey HKLM "Software\Tarnwall" "InstallDir"
ShowInstDetails show

VIProductVersion "${VI_VERSION}"
VIFileVersion "${VI_VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "Tarnwall"
VIAddVersionKey /LANG=0 "CompanyName" "Virelund"
VIAddVersionKey /LANG=0 "FileDescription" "Tarnwall installer"
; The name the service requires of a signed file before it starts it as the
; installer (kInstallerName, platform/Trust.h): the uninstaller, signed by
; the same key for the same release, names itself otherwise.
VIAddVersionKey /LANG=0 "InternalName" "tarnwall-setup"
VIAddVersionKey /LANG=0 "OriginalFilename" "tarnwall-setup-${VERSION}.exe"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Virelund"

Var installed
Var welcomeText
Var failed
Var stopped
Var reboot

!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "$welcomeText"
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipOnUpgrade
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\tarnwall-panel.exe"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Swedish"

!include "${__FILEDIR__}/tarnwall-common.nsh"

LangString FirstInstall ${LANG_ENGLISH} "Tarnwall ${VERSION} will be installed. Its service protects this computer from the moment it starts."
LangString FirstInstall ${LANG_SWEDISH} "Tarnwall ${VERSION} installeras. Tjänsten skyddar datorn från det att den startar."
LangString Upgrade ${LANG_ENGLISH} "version $installed is installed and will be upgraded to ${VERSION}. Settings, the log and the stored list are kept; an open control panel is closed."
LangString Upgrade ${LANG_SWEDISH} "version $installed är installerad och uppgraderas till ${VERSION}. Inställningar, loggen och den sparade listan behålls; en öppen kontrollpanel stängs."
LangString Reinstall ${LANG_ENGLISH} "version $installed is installed and will be reinstalled. Settings, the log and the stored list are kept; an open control panel is closed."
LangString Reinstall ${LANG_SWEDISH} "version $installed är installerad och installeras om. Inställningar, loggen och den sparade listan behålls; en öppen kontrollpanel stängs."
LangString Downgrade ${LANG_ENGLISH} "version $installed is installed and will be replaced by the older version ${VERSION}."
LangString Downgrade ${LANG_SWEDISH} "version $installed är installerad och ersätts av den äldre versionen ${VERSION}."
LangString NewerInstalled ${LANG_ENGLISH} "Tarnwall $installed is installed, newer than ${VERSION}: nothing was changed. An administrator can replace it with /allowdowngrade."
LangString NewerInstalled ${LANG_SWEDISH} "Tarnwall $installed är installerad, nyare än ${VERSION}: inget ändrades. En administratör kan ersätta den med /allowdowngrade."
LangString Unpacking ${LANG_ENGLISH} "Writing the new programs beside the installed ones"
LangString Unpacking ${LANG_SWEDISH} "Skriver de nya programmen bredvid de installerade"
LangString CannotWrite ${LANG_ENGLISH} "Cannot write into $INSTDIR:"
LangString CannotWrite ${LANG_SWEDISH} "Kan inte skriva i $INSTDIR:"
LangString CannotReplace ${LANG_ENGLISH} "Cannot replace $INSTDIR\$failed: it stays in use. Every file was put back as it was; nothing was changed."
LangString CannotReplace ${LANG_SWEDISH} "Kan inte ersätta $INSTDIR\$failed: filen används. Alla filer är återställda; inget ändrades."
LangString Replaced ${LANG_ENGLISH} "The programs are in place"
LangString Replaced ${LANG_SWEDISH} "Programmen är på plats"
LangString Stopping ${LANG_ENGLISH} "Stopping the Tarnwall service: protection pauses until it starts again"
LangString Stopping ${LANG_SWEDISH} "Stoppar tjänsten Tarnwall: skyddet gör uppehåll tills den startar igen"
LangString NotStopped ${LANG_ENGLISH} "The Tarnwall service did not stop"
LangString NotStopped ${LANG_SWEDISH} "Tjänsten Tarnwall stoppade inte"
LangString NotRegistered ${LANG_ENGLISH} "The Tarnwall service could not be registered (tarnwall-sc ended with $0). Nothing was changed."
LangString NotRegistered ${LANG_SWEDISH} "Tjänsten Tarnwall kunde inte registreras (tarnwall-sc avslutades med $0). Inget ändrades."
LangString Registered ${LANG_ENGLISH} "The Tarnwall service is registered for automatic start"
LangString Registered ${LANG_SWEDISH} "Tjänsten Tarnwall är registrerad för automatisk start"
LangString Started ${LANG_ENGLISH} "The Tarnwall service runs: protection is on"
LangString Started ${LANG_SWEDISH} "Tjänsten Tarnwall körs: skyddet är på"
LangString NotStarted ${LANG_ENGLISH} "Tarnwall is installed, but its service did not start (tarnwall-sc ended with $0; see its log)."
LangString NotStarted ${LANG_SWEDISH} "Tarnwall är installerad, men tjänsten startade inte (tarnwall-sc avslutades med $0; se dess logg)."
LangString RestartedOld ${LANG_ENGLISH} "The service that ran before runs again"
LangString RestartedOld ${LANG_SWEDISH} "Tjänsten som körde förut körs igen"
LangString BadSignature ${LANG_ENGLISH} "This installer's signature does not verify: it was altered after signing, or its signer is not trusted here. Nothing was changed. WinVerifyTrust:"
LangString BadSignature ${LANG_SWEDISH} "Installationsprogrammets signatur kan inte verifieras: det har ändrats efter signeringen, eller så är signeraren inte betrodd här. Inget ändrades. WinVerifyTrust:"
LangString DeleteAtRestart ${LANG_ENGLISH} "In use, deleted at the next restart:"
LangString DeleteAtRestart ${LANG_SWEDISH} "Används, tas bort vid nästa omstart:"

; The files the installer owns, the service last: written on install,
; removed on uninstall (uninstall.nsi lists them too). Nothing else in the
; folder is touched. <index> <name> <source>
!macro ForEachProgramFile MACRO
  !insertmacro ${MACRO} 1 "tarnwall-panel.exe" "${PANEL}"
  !insertmacro ${MACRO} 2 "tarnwall-sc.exe" "${SC}"
  !insertmacro ${MACRO} 3 "uninstall.exe" "${UNINSTALLER}"
  !insertmacro ${MACRO} 4 "tarnwall-service.exe" "${SERVICE}"
!macroend

!macro DeclareFileVars I FILE SOURCE
  Var swapped${I}
  Var aside${I}
!macroend
!insertmacro ForEachProgramFile DeclareFileVars

Function .onInit
  SetRegView 64
  SetShellVarContext all
  !insertmacro CheckCommandLineAndRights
!ifdef SIGNED
  Call CheckOwnSignature
!endif
  ReadRegStr $installed HKLM "${PRODUCT_KEY}" "Version"
  ${If} $installed == ""
    StrCpy $welcomeText "$(FirstInstall)"
  ${Else}
    ${VersionCompare} "$installed" "${VERSION}" $0
    ${If} $0 == 0
      StrCpy $welcomeText "$(Reinstall)"
    ${ElseIf} $0 == 2
      StrCpy $welcomeText "$(Upgrade)"
    ${ElseIf} $allowDowngrade == 1
      StrCpy $welcomeText "$(Downgrade)"
    ${Else}
      !insertmacro Report "$(NewerInstalled)"
      SetErrorLevel ${EXIT_DOWNGRADE}
      MessageBox MB_OK|MB_ICONSTOP "$(NewerInstalled)" /SD IDOK
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

!ifdef SIGNED
; A signed build installs only while its own Authenticode signature verifies
; (WinVerifyTrust, the generic verify action, no UI, no revocation fetch):
; the bytes it unpacks are the ones its signer signed, and a signature block
; altered or cut off after signing stops it before anything is touched.
; NSIS's own integrity check covers its data, not the signature block.
; Exit code 8, the system's status named.
; https://learn.microsoft.com/windows/win32/api/wintrust/nf-wintrust-winverifytrust
Function CheckOwnSignature
  Push $0
  Push $1
  Push $2
  Push $3
  ; WINTRUST_FILE_INFO (64-bit): cbStruct, padding, the path, no handle, no
  ; subject.
  System::Call '*(&w${NSIS_MAX_STRLEN} "$EXEPATH") p.r1'
  System::Call '*(i 32, i 0, p r1, p 0, p 0) p.r2'
  ; WINTRUST_DATA (64-bit, 80 bytes): no UI (2), no revocation check (0),
  ; a file (1), no state kept (0), URL retrieval from the cache only
  ; (0x1000); the padding written out.
  System::Call '*(i 80, i 0, p 0, p 0, i 2, i 0, i 1, i 0, p r2, i 0, i 0, p 0, p 0, i 0x1000, i 0) p.r3'
  ; WINTRUST_ACTION_GENERIC_VERIFY_V2
  System::Call 'wintrust::WinVerifyTrust(p 0, g "{00AAC56B-CD44-11d0-8CC2-00C04FC295EE}", p r3) i.r0'
  System::Free $3
  System::Free $2
  System::Free $1
  ${If} $0 != 0
    IntFmt $0 "0x%08X" $0
    !insertmacro Report "$(BadSignature) $0"
    SetErrorLevel ${EXIT_SIGNATURE}
    MessageBox MB_OK|MB_ICONSTOP "$(BadSignature) $0" /SD IDOK
    Quit
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!endif

; An upgrade keeps the folder of the installation it finds.
Function SkipOnUpgrade
  ${If} $installed != ""
    Abort
  ${EndIf}
FunctionEnd

; <name>.new beside the installed file, or $failed names the file.
!macro StageFile I FILE SOURCE
  StrCpy $swapped${I} 0
  StrCpy $aside${I} ""
  ${If} $failed == ""
    Delete "$INSTDIR\${FILE}.new"
    ClearErrors
    File "/oname=${FILE}.new" "${SOURCE}"
    ${If} ${Errors}
      StrCpy $failed "${FILE}"
    ${EndIf}
    ${IfNot} ${FileExists} "$INSTDIR\${FILE}.new"
      StrCpy $failed "${FILE}"
    ${EndIf}
  ${EndIf}
!macroend

; MoveAside <file> <tries>: moves $INSTDIR\<file> to a free <file>[.n].old,
; trying every half second. $0 = the name it went to ("" when there was no
; file), $1 = 1 on success.
Function MoveAside
  Exch $R1
  Exch
  Exch $R0
  Push $R2
  Push $R3
  StrCpy $0 ""
  StrCpy $1 1
  ${If} ${FileExists} "$INSTDIR\$R0"
    ; A left-over of an earlier run is removed, or passed by when in use.
    ${For} $R2 0 9
      ${If} $R2 == 0
        StrCpy $0 "$R0.old"
      ${Else}
        StrCpy $0 "$R0.$R2.old"
      ${EndIf}
      Delete "$INSTDIR\$0"
      ${IfNot} ${FileExists} "$INSTDIR\$0"
        ${Break}
      ${EndIf}
    ${Next}
    StrCpy $1 0
    ${For} $R3 1 $R1
      ClearErrors
      Rename "$INSTDIR\$R0" "$INSTDIR\$0"
      ${IfNot} ${Errors}
        StrCpy $1 1
        ${Break}
      ${EndIf}
      ${If} $R3 < $R1
        Sleep 500
      ${EndIf}
    ${Next}
    ${If} $1 == 0
      StrCpy $0 ""
    ${EndIf}
  ${EndIf}
  Pop $R3
  Pop $R2
  Pop $R0
  Pop $R1
FunctionEnd

; The old file aside, the new one in its place; $failed names the file when
; either step fails (the old one is then back).
!macro SwapFileTries I FILE TRIES
  ${If} $failed == ""
    Push "${FILE}"
    Push ${TRIES}
    Call MoveAside
    ${If} $1 == 1
      StrCpy $aside${I} $0
      ClearErrors
      Rename "$INSTDIR\${FILE}.new" "$INSTDIR\${FILE}"
      ${If} ${Errors}
        ${If} $aside${I} != ""
          Rename "$INSTDIR\$aside${I}" "$INSTDIR\${FILE}"
        ${EndIf}
        StrCpy $aside${I} ""
        StrCpy $failed "${FILE}"
      ${Else}
        StrCpy $swapped${I} 1
      ${EndIf}
    ${Else}
      StrCpy $failed "${FILE}"
    ${EndIf}
  ${EndIf}
!macroend
; The programs nothing but a panel holds: the asked panel has ended, or its
; file is moved aside while it ends; 10 s for anything else to let go.
!macro SwapFile I FILE SOURCE
  !if ${I} < 4
    !insertmacro SwapFileTries ${I} "${FILE}" 20
  !endif
!macroend

!macro RestoreFile I FILE SOURCE
  ${If} $swapped${I} == 1
    Delete "$INSTDIR\${FILE}"
    ${If} $aside${I} != ""
      Rename "$INSTDIR\$aside${I}" "$INSTDIR\${FILE}"
    ${EndIf}
  ${EndIf}
  Delete "$INSTDIR\${FILE}.new"
!macroend

; The old file, once its program has ended: retried for 5 s, then left to
; the next restart.
!macro DropAside I FILE SOURCE
  ${If} $aside${I} != ""
    ${For} $R0 1 10
      Delete "$INSTDIR\$aside${I}"
      ${IfNot} ${FileExists} "$INSTDIR\$aside${I}"
        ${Break}
      ${EndIf}
      Sleep 500
    ${Next}
    ${If} ${FileExists} "$INSTDIR\$aside${I}"
      Delete /REBOOTOK "$INSTDIR\$aside${I}"
      !insertmacro Report "$(DeleteAtRestart) $INSTDIR\$aside${I}"
      StrCpy $reboot 1
    ${EndIf}
  ${EndIf}
!macroend

; Puts everything back, starts the service again if it was stopped here, and
; ends with <code> after <text>.
!macro RollBack CODE TEXT
  !insertmacro ForEachProgramFile RestoreFile
  ${If} $stopped == 1
    Call StartService
    ${If} $0 == 1
      !insertmacro Report "$(RestartedOld)"
    ${EndIf}
  ${EndIf}
  !insertmacro Report "${TEXT}"
  SetErrorLevel ${CODE}
  MessageBox MB_OK|MB_ICONSTOP "${TEXT}" /SD IDOK
  Abort
!macroend

Section "Tarnwall" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  StrCpy $failed ""
  StrCpy $stopped 0
  StrCpy $reboot 0

  ; 1. The new files beside the old ones, while everything runs.
  DetailPrint "$(Unpacking)"
  SetDetailsPrint none
  !insertmacro ForEachProgramFile StageFile
  SetDetailsPrint both
  ${If} $failed != ""
    !insertmacro RollBack ${EXIT_FILE} "$(CannotWrite) $failed"
  ${EndIf}

  ; 2. The programs freed and swapped: the panels end, the others move aside.
  Call AskPanelsToClose
  !insertmacro ForEachProgramFile SwapFile
  ${If} $failed == ""
    ; A running service's program moves aside at once on Windows; where it
    ; does not, the service is stopped now that every other file is in place.
    !insertmacro SwapFileTries 4 "tarnwall-service.exe" 2
    ${If} $failed != ""
      StrCpy $failed ""
      DetailPrint "$(Stopping)"
      Call StopService
      StrCpy $stopped 1
      !insertmacro SwapFileTries 4 "tarnwall-service.exe" 20
    ${EndIf}
  ${EndIf}
  ${If} $failed != ""
    !insertmacro RollBack ${EXIT_FILE} "$(CannotReplace)"
  ${EndIf}
  DetailPrint "$(Replaced)"

  ; 3. The registration: kept in the same folder and given the current start
  ; type, names and recovery; one elsewhere is moved here.
  ReadRegStr $R0 HKLM "${SERVICE_KEY}" "ImagePath"
  ${If} $R0 != ""
  ${AndIf} $R0 != "$INSTDIR\tarnwall-service.exe"
  ${AndIf} $R0 != '"$INSTDIR\tarnwall-service.exe"'
    DetailPrint "$(Stopping)"
    Call DeleteService
    StrCpy $stopped 1
    StrCpy $R0 ""
  ${EndIf}
  ${If} $R0 == ""
    nsExec::Exec '"$INSTDIR\tarnwall-sc.exe" create ${SERVICE_NAME} "$INSTDIR\tarnwall-service.exe"'
  ${Else}
    nsExec::Exec '"$INSTDIR\tarnwall-sc.exe" config ${SERVICE_NAME}'
  ${EndIf}
  Pop $0
  ${If} $0 != 0
    !insertmacro RollBack ${EXIT_REGISTER} "$(NotRegistered)"
  ${EndIf}
  DetailPrint "$(Registered)"

  ; 4. The records, now that every file is in place.
  WriteRegStr HKLM "${PRODUCT_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${PRODUCT_KEY}" "Version" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Tarnwall"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Virelund"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\tarnwall-panel.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  ; The uninstaller runs in place and returns when it is done.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $R0 $R1 $R2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $R0
  CreateShortcut "$SMPROGRAMS\Tarnwall.lnk" "$INSTDIR\tarnwall-panel.exe"
  ; error, warning and information events
  WriteRegExpandStr HKLM "${EVENT_SOURCE_KEY}" "EventMessageFile" "$INSTDIR\tarnwall-service.exe"
  WriteRegDWORD HKLM "${EVENT_SOURCE_KEY}" "TypesSupported" 7

  ; 5. The short gap: the old service ends, the new one starts.
  ${If} $stopped == 0
    DetailPrint "$(Stopping)"
    Call StopService
    ${If} $0 != 1
      DetailPrint "$(NotStopped)"
    ${EndIf}
  ${EndIf}
  nsExec::Exec '"$INSTDIR\tarnwall-sc.exe" start ${SERVICE_NAME}'
  Pop $0
  ${If} $0 != 0
    !insertmacro Report "$(NotStarted)"
    SetErrorLevel ${EXIT_START}
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(NotStarted)" /SD IDOK
  ${Else}
    DetailPrint "$(Started)"
  ${EndIf}

  ; 6. The old files, once their programs have ended.
  !insertmacro ForEachProgramFile DropAside
  ${If} $reboot == 1
  ${AndIf} $0 == 0
    SetErrorLevel ${EXIT_REBOOT}
  ${EndIf}
SectionEnd
