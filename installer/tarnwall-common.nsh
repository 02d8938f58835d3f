; What the installer (tarnwall.nsi) and the uninstaller (uninstall.nsi)
; share: the product's names and keys, the command line both accept, the
; lines they report, and the calls to the service control manager.
;
; Included after MUI_LANGUAGE, so that the texts below exist in each of the
; wizard's languages.

; A function one of the two programs does not call is no fault.
!pragma warning disable 6010

!define SERVICE_NAME "Tarnwall"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwall"
!define PRODUCT_KEY "Software\Tarnwall"
!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services\${SERVICE_NAME}"
; The service's event source in the Application log; its message file is
; the service's program (every id shows the line itself).
!define EVENT_SOURCE_KEY "SYSTEM\CurrentControlSet\Services\EventLog\Application\Tarnwall"
!define PROFILE_LIST_KEY "SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList"

; Exit codes (docs/installing-windows.md).
!define EXIT_CANCELLED 1
!define EXIT_FAULT 2
!define EXIT_FILE 3
!define EXIT_REGISTER 4
!define EXIT_START 5
!define EXIT_SERVICE_REMOVE 6
!define EXIT_DOWNGRADE 7
!define EXIT_SIGNATURE 8
!define EXIT_REBOOT 3010

; Service states and rights (winsvc.h).
!define SERVICE_STOPPED 1
!define SERVICE_RUNNING 4

Var allowDowngrade
Var badSwitch

LangString BadSwitch ${LANG_ENGLISH} "Unknown switch:"
LangString BadSwitch ${LANG_SWEDISH} "Okänd växel:"
LangString NotAdmin ${LANG_ENGLISH} "Only an administrator can install or remove Tarnwall."
LangString NotAdmin ${LANG_SWEDISH} "Bara en administratör kan installera eller ta bort Tarnwall."

LangString PanelsAsked ${LANG_ENGLISH} "Asked the open control panel to close"
LangString PanelsAsked ${LANG_SWEDISH} "Bad den öppna kontrollpanelen att stänga"

; Report <text>: a line in the details list and, when the program was given
; a standard error (a script's redirection), on it too.
!macro Report TEXT
  Push "${TEXT}"
  Call Report
!macroend

Function Report
  Exch $0
  Push $1
  Push $2
  DetailPrint "$0"
  System::Call 'kernel32::GetStdHandle(i -12) p.r1'
  ${If} $1 P<> 0
  ${AndIf} $1 P<> -1
    StrCpy $0 "$0$\r$\n"
    StrLen $2 $0
    System::Call 'kernel32::WriteFile(p r1, m r0, i r2, *i 0, p 0)'
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; The command line. Silent: /S, /SILENT or /VERYSILENT in any letter case.
; Accepted: the switches the service's self-update passes, /allowdowngrade,
; /D=<folder> and NSIS's own /NCRC; _?=<folder> ends the line (the form older
; uninstall commands used). Anything else is refused with code 2 and a line
; naming it (a box too, unless silent).
Function ParseSwitches
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $allowDowngrade 0
  StrCpy $badSwitch ""
  ${GetParameters} $0
  ${Do}
    ; Skip blanks, then take one word, or a quoted one whole.
    ${Do}
      StrCpy $1 $0 1
      ${If} $1 != " "
      ${AndIf} $1 != "$\t"
        ${Break}
      ${EndIf}
      StrCpy $0 $0 "" 1
    ${Loop}
    ${If} $0 == ""
      ${Break}
    ${EndIf}
    StrCpy $1 $0 1
    ${If} $1 == '"'
      StrCpy $0 $0 "" 1
      StrCpy $3 '"'
    ${Else}
      StrCpy $3 " "
    ${EndIf}
    StrCpy $2 0
    ${Do}
      StrCpy $1 $0 1 $2
      ${If} $1 == ""
      ${OrIf} $1 == $3
        ${Break}
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
    StrCpy $1 $0 $2
    IntOp $2 $2 + 1
    StrCpy $0 $0 "" $2
    ; StrCmp (and ==) compare without regard to letter case.
    ${If} $1 == "/S"
    ${OrIf} $1 == "/SILENT"
    ${OrIf} $1 == "/VERYSILENT"
      SetSilent silent
    ${ElseIf} $1 == "/NORESTART"
    ${OrIf} $1 == "/FORCENOCLOSEAPPLICATIONS"
    ${OrIf} $1 == "/SUPPRESSMSGBOXES"
    ${OrIf} $1 == "/NCRC"
    ${OrIf} $1 == ""
      ; accepted; nothing to do
    ${ElseIf} $1 == "/ALLOWDOWNGRADE"
      StrCpy $allowDowngrade 1
    ${Else}
      StrCpy $2 $1 3
      ${If} $2 == "_?="
        ${Break}
      ${EndIf}
      ${If} $2 == "/D="
        StrCpy $INSTDIR $1 "" 3
      ${ElseIf} $badSwitch == ""
        StrCpy $badSwitch $1
      ${EndIf}
    ${EndIf}
  ${Loop}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; The checks every run starts with: the switches, then the administrator.
!macro CheckCommandLineAndRights
  Call ParseSwitches
  ${If} $badSwitch != ""
    !insertmacro Report "$(BadSwitch) $badSwitch"
    SetErrorLevel ${EXIT_FAULT}
    MessageBox MB_OK|MB_ICONSTOP "$(BadSwitch) $badSwitch" /SD IDOK
    Quit
  ${EndIf}
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    !insertmacro Report "$(NotAdmin)"
    SetErrorLevel ${EXIT_FAULT}
    MessageBox MB_OK|MB_ICONSTOP "$(NotAdmin)" /SD IDOK
    Quit
  ${EndIf}
!macroend

; ServiceState: $0 = the service's state (SERVICE_STOPPED, SERVICE_RUNNING,
; or a pending state), 0 when it is not registered or cannot be asked.
Function ServiceState
  Push $1
  Push $2
  Push $3
  StrCpy $0 0
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p.r1'
  ${If} $1 P<> 0
    System::Call 'advapi32::OpenServiceW(p r1, w "${SERVICE_NAME}", i 4) p.r2'
    ${If} $2 P<> 0
      System::Call '*(i, i, i, i, i, i, i) p.r3'
      System::Call 'advapi32::QueryServiceStatus(p r2, p r3) i.r0'
      ${If} $0 <> 0
        System::Call '*$3(i, i .r0)'
      ${EndIf}
      System::Free $3
      System::Call 'advapi32::CloseServiceHandle(p r2)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r1)'
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; StopService: asks the service to stop and waits up to 30 s for it to
; report stopped. $0 = 1 when it is stopped (or not registered), else 0.
Function StopService
  Push $1
  Push $2
  Push $3
  Push $4
  Call ServiceState
  ${If} $0 == 0
  ${OrIf} $0 == ${SERVICE_STOPPED}
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
    System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p.r1'
    ${If} $1 P<> 0
      ; SERVICE_STOP | SERVICE_QUERY_STATUS
      System::Call 'advapi32::OpenServiceW(p r1, w "${SERVICE_NAME}", i 0x24) p.r2'
      ${If} $2 P<> 0
        System::Call '*(i, i, i, i, i, i, i) p.r3'
        System::Call 'advapi32::ControlService(p r2, i 1, p r3) i'
        ${For} $4 1 300
          System::Call 'advapi32::QueryServiceStatus(p r2, p r3) i'
          System::Call '*$3(i, i .r0)'
          ${If} $0 == ${SERVICE_STOPPED}
            ${Break}
          ${EndIf}
          Sleep 100
        ${Next}
        ${If} $0 == ${SERVICE_STOPPED}
          StrCpy $0 1
        ${Else}
          StrCpy $0 0
        ${EndIf}
        System::Free $3
        System::Call 'advapi32::CloseServiceHandle(p r2)'
      ${EndIf}
      System::Call 'advapi32::CloseServiceHandle(p r1)'
    ${EndIf}
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; StartService: starts the registered service; $0 = 1 when the manager took
; the start (or it already ran), else 0.
Function StartService
  Push $1
  Push $2
  Push $3
  StrCpy $0 0
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p.r1'
  ${If} $1 P<> 0
    System::Call 'advapi32::OpenServiceW(p r1, w "${SERVICE_NAME}", i 0x10) p.r2'
    ${If} $2 P<> 0
      System::Call 'advapi32::StartServiceW(p r2, i 0, p 0) i.r0 ?e'
      Pop $3
      ${If} $0 == 0
        ; ERROR_SERVICE_ALREADY_RUNNING
        ${If} $3 == 1056
          StrCpy $0 1
        ${Else}
          StrCpy $0 0
        ${EndIf}
      ${Else}
        StrCpy $0 1
      ${EndIf}
      System::Call 'advapi32::CloseServiceHandle(p r2)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r1)'
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; DeleteService: stops and deletes the registration through the manager
; itself. $0 = 1 when no registration is left, else 0.
Function DeleteService
  Push $1
  Push $2
  Call StopService
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p.r1'
  ${If} $1 P<> 0
    ; DELETE | SERVICE_QUERY_STATUS
    System::Call 'advapi32::OpenServiceW(p r1, w "${SERVICE_NAME}", i 0x10004) p.r2'
    ${If} $2 P<> 0
      System::Call 'advapi32::DeleteService(p r2) i'
      System::Call 'advapi32::CloseServiceHandle(p r2)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r1)'
  ${EndIf}
  Call ServiceState
  ${If} $0 == 0
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Pop $2
  Pop $1
FunctionEnd

; A profile folder in $0: the panel of that user listens on the pipe named
; by the folder (Qt's runtime location there) and "/tarnwall-panel"; it is
; told to end. $R9 counts the panels told. The pipe admits its own user
; only; the installer of another account (an administrator, the service's
; own through the self-update) opens it with backup semantics, which the
; restore privilege (EnableRestorePrivilege) lets write.
Function TellPanel
  Push $1
  Push $2
  ${WordReplace} "$0" "\" "/" "+" $1
  ; GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS
  System::Call 'kernel32::CreateFileW(w "\\.\pipe\$1/tarnwall-panel", i 0x40000000, i 0, p 0, i 3, i 0x02000000, p 0) p.r2'
  ${If} $2 P<> -1
  ${AndIf} $2 P<> 0
    System::Call 'kernel32::WriteFile(p r2, m "quit-for-update$\n", i 16, *i 0, p 0)'
    System::Call 'kernel32::FlushFileBuffers(p r2)'
    System::Call 'kernel32::CloseHandle(p r2)'
    IntOp $R9 $R9 + 1
  ${EndIf}
  Pop $2
  Pop $1
FunctionEnd

; The restore privilege, which an administrator's and the system's tokens
; hold, switched on for this process.
Function EnableRestorePrivilege
  Push $0
  Push $1
  Push $2
  Push $3
  System::Call 'kernel32::GetCurrentProcess() p.r0'
  ; TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY
  System::Call 'advapi32::OpenProcessToken(p r0, i 0x28, *p .r1) i.r2'
  ${If} $2 <> 0
    ; TOKEN_PRIVILEGES: one LUID, SE_PRIVILEGE_ENABLED
    System::Call '*(i 1, i 0, i 0, i 2) p.r3'
    IntPtrOp $0 $3 + 4
    System::Call 'advapi32::LookupPrivilegeValueW(p 0, w "SeRestorePrivilege", p r0) i.r2'
    ${If} $2 <> 0
      System::Call 'advapi32::AdjustTokenPrivileges(p r1, i 0, p r3, i 0, p 0, p 0) i'
    ${EndIf}
    System::Free $3
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Every panel that can be reached (the user running the installer, then
; each profile of the machine) is asked to end: its program is then free.
Function AskPanelsToClose
  Push $0
  Push $1
  Call EnableRestorePrivilege
  StrCpy $R9 0
  StrCpy $0 $PROFILE
  Call TellPanel
  StrCpy $1 0
  ${Do}
    EnumRegKey $0 HKLM "${PROFILE_LIST_KEY}" $1
    ${If} $0 == ""
      ${Break}
    ${EndIf}
    ReadRegStr $0 HKLM "${PROFILE_LIST_KEY}\$0" "ProfileImagePath"
    ExpandEnvStrings $0 $0
    ${If} $0 != ""
    ${AndIf} $0 != $PROFILE
      Call TellPanel
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  ${If} $R9 > 0
    !insertmacro Report "$(PanelsAsked)"
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd
