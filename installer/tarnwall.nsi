; The Tarnwall installer (NSIS 3, 64-bit Unicode): installs the protection
; service, the control panel and the service manager's command line into
; Program Files\Tarnwall, registers and starts the service, adds the panel to
; the Start menu and writes an uninstaller.
;
; Built by installer/CMakeLists.txt with
;   makensis -DVERSION=<a.b.c> -DVI_VERSION=<a.b.c.d> -DSERVICE=<exe> -DPANEL=<exe>
;            -DSC=<exe> -DOUTFILE=<setup.exe> [-DSIGN_UNINSTALLER=<command>] tarnwall.nsi
;
; Silent: /S, or /verysilent as the service's self-update passes it, with
; /norestart, /forcenocloseapplications and /suppressmsgboxes (accepted: the
; installer never restarts the machine, never closes other programs, and in
; silent mode every box takes its default answer).
;
; Upgrade in place: an installation found in the registry is stopped, its
; files replaced and the service started again. Only the files listed below
; are written or removed: the settings file, the log, the stored list and any
; other file in the folder stay as they are.
;
; Exit codes (documented in docs/installing-windows.md):
;   0 installed, upgraded or uninstalled
;   1 cancelled by the user
;   2 aborted: not run by an administrator, or another fault of the installer itself
;   3 a program file could not be replaced
;   4 the service could not be registered
;   5 the service was installed but did not start
;   6 uninstall: the service could not be removed

Unicode true
Target amd64-unicode
RequestExecutionLevel admin
ManifestSupportedOS all
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh

!ifndef VERSION | VI_VERSION | SERVICE | PANEL | SC | OUTFILE
  !error "VERSION, VI_VERSION, SERVICE, PANEL, SC and OUTFILE must be defined"
!endif

!define SERVICE_NAME "Tarnwall"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwall"
!define PRODUCT_KEY "Software\Tarnwall"
!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services\${SERVICE_NAME}"

Name "Tarnwall"
Caption "Tarnwall ${VERSION}"
BrandingText "Tarnwall ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tarnwall"
InstallDirRegKey HKLM "${PRODUCT_KEY}" "InstallDir"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VI_VERSION}"
VIFileVersion "${VI_VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "Tarnwall"
VIAddVersionKey /LANG=0 "CompanyName" "Virelund"
VIAddVersionKey /LANG=0 "FileDescription" "Tarnwall installer"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Virelund"

!ifdef SIGN_UNINSTALLER
  ; The uninstaller is written by makensis itself; it is signed as it is made.
  !uninstfinalize '${SIGN_UNINSTALLER} "%1"'
!endif

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\tarnwall-panel.exe"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Swedish"

Var scExitCode

; The program files the installer owns: written on install, removed on
; uninstall. Nothing else in the folder is touched.
!macro ForEachProgramFile MACRO
  !insertmacro ${MACRO} "tarnwall-service.exe"
  !insertmacro ${MACRO} "tarnwall-panel.exe"
  !insertmacro ${MACRO} "tarnwall-sc.exe"
!macroend

; tarnwall-sc <arguments>: the exit code lands in $scExitCode ("error" when
; it could not be run). Its output goes to the details list.
!macro ServiceManager ARGS
  nsExec::ExecToLog '"$INSTDIR\tarnwall-sc.exe" ${ARGS}'
  Pop $scExitCode
!macroend

; Frees a program file for replacement or removal: a file that cannot be
; deleted is in use (a panel still open, a service process still ending),
; so it is retried for up to 30 s, then moved aside and deleted at the next
; restart, since Windows lets a running program be renamed. The error flag
; is set when even that fails.
!macro FreeProgramFile FILE
  Push $R0
  StrCpy $R0 0
  ClearErrors
  ${DoWhile} ${FileExists} "$INSTDIR\${FILE}"
    ClearErrors
    Delete "$INSTDIR\${FILE}"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    IntOp $R0 $R0 + 1
    ${If} $R0 > 60
      Delete "$INSTDIR\${FILE}.old"
      ClearErrors
      Rename "$INSTDIR\${FILE}" "$INSTDIR\${FILE}.old"
      ${IfNot} ${Errors}
        Delete /REBOOTOK "$INSTDIR\${FILE}.old"
        ClearErrors
      ${EndIf}
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
  Pop $R0
!macroend

!macro FreeOrFail FILE
  !insertmacro FreeProgramFile "${FILE}"
  ${If} ${Errors}
    DetailPrint "Cannot replace $INSTDIR\${FILE}: it is in use"
    SetErrorLevel 3
    MessageBox MB_OK|MB_ICONSTOP "Cannot replace $INSTDIR\${FILE}: it is in use." /SD IDOK
    Abort
  ${EndIf}
!macroend

!macro RemoveProgramFile FILE
  !insertmacro FreeProgramFile "${FILE}"
!macroend

Function .onInit
  SetRegView 64
  SetShellVarContext all
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/verysilent" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  UserInfo::GetAccountType
  Pop $R1
  ${If} $R1 != "Admin"
    SetErrorLevel 2
    MessageBox MB_OK|MB_ICONSTOP "Tarnwall can only be installed by an administrator." /SD IDOK
    Quit
  ${EndIf}
FunctionEnd

Section "Tarnwall" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"

  ; An installed service is stopped first: its program cannot be replaced
  ; while it runs. A stopped or absent service is no error.
  ${If} ${FileExists} "$INSTDIR\tarnwall-sc.exe"
    !insertmacro ServiceManager 'stop ${SERVICE_NAME}'
  ${EndIf}

  !insertmacro ForEachProgramFile FreeOrFail
  File "/oname=tarnwall-service.exe" "${SERVICE}"
  File "/oname=tarnwall-panel.exe" "${PANEL}"
  File "/oname=tarnwall-sc.exe" "${SC}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Registered once; an upgrade into the same folder keeps the registration
  ; and gives it the current start type, names and recovery (a service
  ; registered by hand or by an older release would otherwise never be
  ; restarted); one elsewhere moves it.
  ReadRegStr $R0 HKLM "${SERVICE_KEY}" "ImagePath"
  ${If} $R0 != ""
  ${AndIf} $R0 != "$INSTDIR\tarnwall-service.exe"
  ${AndIf} $R0 != '"$INSTDIR\tarnwall-service.exe"'
    !insertmacro ServiceManager 'stop ${SERVICE_NAME}'
    !insertmacro ServiceManager 'delete ${SERVICE_NAME}'
    StrCpy $R0 ""
  ${EndIf}
  ${If} $R0 == ""
    !insertmacro ServiceManager 'create ${SERVICE_NAME} "$INSTDIR\tarnwall-service.exe"'
  ${Else}
    !insertmacro ServiceManager 'config ${SERVICE_NAME}'
  ${EndIf}
  ${If} $scExitCode != 0
    DetailPrint "The service could not be registered (tarnwall-sc: $scExitCode)"
    SetErrorLevel 4
    MessageBox MB_OK|MB_ICONSTOP "The Tarnwall service could not be registered." /SD IDOK
    Abort
  ${EndIf}

  WriteRegStr HKLM "${PRODUCT_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${PRODUCT_KEY}" "Version" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Tarnwall"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Virelund"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\tarnwall-panel.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $R0 $R1 $R2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $R0

  CreateShortcut "$SMPROGRAMS\Tarnwall.lnk" "$INSTDIR\tarnwall-panel.exe"

  !insertmacro ServiceManager 'start ${SERVICE_NAME}'
  ${If} $scExitCode != 0
    DetailPrint "The service did not start (tarnwall-sc: $scExitCode)"
    SetErrorLevel 5
    MessageBox MB_OK|MB_ICONEXCLAMATION "Tarnwall is installed, but its service did not start." /SD IDOK
  ${EndIf}
SectionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  UserInfo::GetAccountType
  Pop $R1
  ${If} $R1 != "Admin"
    SetErrorLevel 2
    MessageBox MB_OK|MB_ICONSTOP "Tarnwall can only be removed by an administrator." /SD IDOK
    Quit
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; Stopping ends the service's filter session, and its filters with it.
  !insertmacro ServiceManager 'stop ${SERVICE_NAME}'
  !insertmacro ServiceManager 'delete ${SERVICE_NAME}'
  ReadRegStr $R0 HKLM "${SERVICE_KEY}" "ImagePath"
  ${If} $scExitCode != 0
  ${AndIf} $R0 != ""
    DetailPrint "The service could not be removed (tarnwall-sc: $scExitCode)"
    SetErrorLevel 6
    MessageBox MB_OK|MB_ICONSTOP "The Tarnwall service could not be removed." /SD IDOK
    Abort
  ${EndIf}

  !insertmacro ForEachProgramFile RemoveProgramFile
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\Tarnwall.lnk"
  ; The settings, the log and the stored list stay; the folder goes once
  ; nothing else is in it.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${PRODUCT_KEY}"
SectionEnd
