; The Tarnwall uninstaller, uninstall.exe in the program folder (NSIS 3,
; 64-bit Unicode): stops and deletes the service (which ends its filter
; session, and every filter with it), removes the programs, the downloaded
; update, the Start-menu entry and the registry entries, and keeps the
; settings, the log and the stored list.
;
; It runs in place and returns only when it is done, however it is started
; (`uninstall.exe /S`, from Apps & features, or quoted by PowerShell); only
; its own file, which it cannot delete while it runs, and the folder then
; left empty go a moment after it returns, removed by a copy of itself that
; waits for it to end. It takes the installer's switches
; (tarnwall-common.nsh).
;
; Built by installer/CMakeLists.txt, before the installer that packs it:
;   makensis -DVERSION=<a.b.c> -DVI_VERSION=<a.b.c.d> -DOUTFILE=<uninstall.exe> uninstall.nsi
;
; Exit codes (docs/installing-windows.md):
;   0    uninstalled
;   1    cancelled by the user
;   2    an unknown switch, or not run by an administrator
;   6    the service could not be removed (nothing else was removed)
;   3010 uninstalled; a program still in use is deleted at the next restart

Unicode true
Target amd64-unicode
RequestExecutionLevel admin
ManifestSupportedOS all
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include MUI2.nsh

!ifndef VERSION | VI_VERSION | OUTFILE
  !error "VERSION, VI_VERSION and OUTFILE must be defined"
!endif

Name "Tarnwall"
Caption "Tarnwall ${VERSION}"
BrandingText "Tarnwall ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tarnwall"
ShowInstDetails show
InstallButtonText "$(UnButton)"

VIProductVersion "${VI_VERSION}"
VIFileVersion "${VI_VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "Tarnwall"
VIAddVersionKey /LANG=0 "CompanyName" "Virelund"
VIAddVersionKey /LANG=0 "FileDescription" "Tarnwall uninstaller"
; Not the installer's name: the service never starts this file as an update.
VIAddVersionKey /LANG=0 "InternalName" "tarnwall-uninstall"
VIAddVersionKey /LANG=0 "OriginalFilename" "uninstall.exe"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Virelund"

Var reboot

!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TITLE "$(UnTitle)"
!define MUI_WELCOMEPAGE_TEXT "$(UnConfirm)"
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_HEADER_TEXT "$(UnTitle)"
!define MUI_PAGE_HEADER_SUBTEXT "$(UnWorking)"
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "$(UnDone)"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "$(UnDoneSub)"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Swedish"

!include "${__FILEDIR__}/tarnwall-common.nsh"

LangString UnButton ${LANG_ENGLISH} "Uninstall"
LangString UnButton ${LANG_SWEDISH} "Avinstallera"
LangString UnTitle ${LANG_ENGLISH} "Uninstall Tarnwall"
LangString UnTitle ${LANG_SWEDISH} "Avinstallera Tarnwall"
LangString UnConfirm ${LANG_ENGLISH} "Tarnwall will be removed from $INSTDIR. Protection ends: the service stops and its block filters go with it.$\r$\n$\r$\nThe settings (tw_sync.json), the log (tarnwall.log) and the stored list (tw_list.dat) stay in the folder, so that a later installation carries on with them."
LangString UnConfirm ${LANG_SWEDISH} "Tarnwall tas bort från $INSTDIR. Skyddet upphör: tjänsten stoppas och dess blockeringsfilter försvinner med den.$\r$\n$\r$\nInställningarna (tw_sync.json), loggen (tarnwall.log) och den sparade listan (tw_list.dat) blir kvar i mappen, så att en senare installation fortsätter med dem."
LangString UnWorking ${LANG_ENGLISH} "Removing the service and the programs"
LangString UnWorking ${LANG_SWEDISH} "Tar bort tjänsten och programmen"
LangString UnDone ${LANG_ENGLISH} "Tarnwall is removed"
LangString UnDone ${LANG_SWEDISH} "Tarnwall är borttagen"
LangString UnDoneSub ${LANG_ENGLISH} "Protection has ended."
LangString UnDoneSub ${LANG_SWEDISH} "Skyddet har upphört."
LangString UnStopping ${LANG_ENGLISH} "Stopping and removing the Tarnwall service: protection ends"
LangString UnStopping ${LANG_SWEDISH} "Stoppar och tar bort tjänsten Tarnwall: skyddet upphör"
LangString UnServiceGone ${LANG_ENGLISH} "The Tarnwall service is removed"
LangString UnServiceGone ${LANG_SWEDISH} "Tjänsten Tarnwall är borttagen"
LangString UnServiceStays ${LANG_ENGLISH} "The Tarnwall service could not be removed; nothing else was removed."
LangString UnServiceStays ${LANG_SWEDISH} "Tjänsten Tarnwall kunde inte tas bort; inget annat togs bort."
LangString UnProgramsGone ${LANG_ENGLISH} "The programs, the downloaded update and the Start-menu entry are removed"
LangString UnProgramsGone ${LANG_SWEDISH} "Programmen, den hämtade uppdateringen och posten i Start-menyn är borttagna"
LangString UnKept ${LANG_ENGLISH} "Kept:"
LangString UnKept ${LANG_SWEDISH} "Behålls:"
LangString DeleteAtRestart ${LANG_ENGLISH} "In use, deleted at the next restart:"
LangString DeleteAtRestart ${LANG_SWEDISH} "Används, tas bort vid nästa omstart:"

Function .onInit
  SetRegView 64
  SetShellVarContext all
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/remove-uninstaller=" $1
  ${IfNot} ${Errors}
    Call RemoveUninstaller
  ${EndIf}
  !insertmacro CheckCommandLineAndRights
  ; The folder the uninstaller lies in is the one it removes.
  StrCpy $INSTDIR $EXEDIR
FunctionEnd

; The last step, in the copy of the uninstaller: waits (up to 30 s) for the
; uninstaller of process $1 to end, removes its file and the folder, once
; nothing else is in it, and the copy's own file at the next restart.
Function RemoveUninstaller
  SetSilent silent
  System::Call 'kernel32::OpenProcess(i 0x100000, i 0, i r1) p.r2'
  ${If} $2 P<> 0
    System::Call 'kernel32::WaitForSingleObject(p r2, i 30000) i'
    System::Call 'kernel32::CloseHandle(p r2)'
  ${EndIf}
  ${For} $R0 1 20
    Delete "$INSTDIR\uninstall.exe"
    ${IfNot} ${FileExists} "$INSTDIR\uninstall.exe"
      ${Break}
    ${EndIf}
    Sleep 500
  ${Next}
  RMDir "$INSTDIR"
  Delete /REBOOTOK "$EXEPATH"
  Quit
FunctionEnd

; A program file removed, retried for 5 s (a panel told to end, a service
; process still ending), then left to the next restart.
!macro RemoveProgramFile FILE
  ${For} $R0 1 10
    Delete "$INSTDIR\${FILE}"
    ${IfNot} ${FileExists} "$INSTDIR\${FILE}"
      ${Break}
    ${EndIf}
    Sleep 500
  ${Next}
  ${If} ${FileExists} "$INSTDIR\${FILE}"
    Delete /REBOOTOK "$INSTDIR\${FILE}"
    !insertmacro Report "$(DeleteAtRestart) $INSTDIR\${FILE}"
    StrCpy $reboot 1
  ${EndIf}
!macroend

!macro ReportKept FILE
  ${If} ${FileExists} "$INSTDIR\${FILE}"
    StrCpy $R1 "$R1 ${FILE}"
  ${EndIf}
!macroend

Section "Tarnwall" SecRemove
  SetOutPath "$TEMP"
  StrCpy $reboot 0
  DetailPrint "$(UnStopping)"
  ; tarnwall-sc removes the registration it made; without it (or when it
  ; fails) the service control manager is asked directly.
  StrCpy $0 1
  ${If} ${FileExists} "$INSTDIR\tarnwall-sc.exe"
    nsExec::Exec '"$INSTDIR\tarnwall-sc.exe" stop ${SERVICE_NAME}'
    Pop $0
    nsExec::Exec '"$INSTDIR\tarnwall-sc.exe" delete ${SERVICE_NAME}'
    Pop $0
  ${EndIf}
  Call DeleteService
  ${If} $0 != 1
    !insertmacro Report "$(UnServiceStays)"
    SetErrorLevel ${EXIT_SERVICE_REMOVE}
    MessageBox MB_OK|MB_ICONSTOP "$(UnServiceStays)" /SD IDOK
    Abort
  ${EndIf}
  DetailPrint "$(UnServiceGone)"

  Call AskPanelsToClose
  SetDetailsPrint none
  !insertmacro RemoveProgramFile "tarnwall-panel.exe"
  !insertmacro RemoveProgramFile "tarnwall-service.exe"
  !insertmacro RemoveProgramFile "tarnwall-sc.exe"
  ; Left-overs of an interrupted upgrade, and the self-update's download.
  Delete "$INSTDIR\tarnwall-*.exe.new"
  Delete "$INSTDIR\tarnwall-*.old"
  Delete "$INSTDIR\uninstall.exe.new"
  Delete "$INSTDIR\uninstall.exe.*old"
  Delete "$INSTDIR\TarnwallUpdate.exe"
  Delete "$INSTDIR\TarnwallUpdate.tmp"
  Delete "$SMPROGRAMS\Tarnwall.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${PRODUCT_KEY}"
  DeleteRegKey HKLM "${EVENT_SOURCE_KEY}"
  SetDetailsPrint both
  DetailPrint "$(UnProgramsGone)"

  StrCpy $R1 ""
  !insertmacro ReportKept "tw_sync.json"
  !insertmacro ReportKept "tarnwall.log"
  !insertmacro ReportKept "tw_list.dat"
  ${If} $R1 != ""
    !insertmacro Report "$(UnKept)$R1 ($INSTDIR)"
  ${EndIf}

  ; The uninstaller's own file cannot go while it runs (NSIS reads its own
  ; file to the end): a copy in the temporary folder waits for this process
  ; to end, then removes it and the folder, once nothing else is in it.
  GetTempFileName $R2
  Delete $R2
  StrCpy $R2 "$R2.exe"
  ClearErrors
  CopyFiles /SILENT "$EXEPATH" "$R2"
  ${If} ${Errors}
    Delete /REBOOTOK "$EXEPATH"
    !insertmacro Report "$(DeleteAtRestart) $EXEPATH"
    StrCpy $reboot 1
    RMDir /REBOOTOK "$INSTDIR"
  ${Else}
    System::Call 'kernel32::GetCurrentProcessId() i.r0'
    Exec '"$R2" /remove-uninstaller=$0 /D=$INSTDIR'
  ${EndIf}
  ${If} $reboot == 1
    SetErrorLevel ${EXIT_REBOOT}
  ${EndIf}
SectionEnd
