; The Windows installer, made by makensis from the mingw build's install
; tree (cmake --build --preset mingw --target installer):
;   the programs and DLLs under Program Files\Quorix\bin (every plug-in,
;     qx_logpcre.dll with PCRE compiled in among them);
;   the configuration under ProgramData\Quorix (the example files, the
;     sample rule file logpcre.rules among them), where an upgrade or the
;     uninstaller never overwrites or removes what is there;
;   the agent as the service "quorixd", started automatically.
; makensis -DSTAGE=<install tree> -DVERSION=<x.y.z> -DOUTFILE=<setup.exe>
Unicode true
Target amd64-unicode
!include "LogicLib.nsh"

!define SERVICE quorixd
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorix"

Name "Quorix ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Quorix"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Stops the service and waits until it has (net stop waits for the agent).
!macro StopService
  nsExec::ExecToLog 'net stop ${SERVICE}'
  Pop $0
!macroend

Section "Quorix"
  SetShellVarContext all
  SetRegView 64
  !insertmacro StopService ; an upgrade replaces the running programs

  SetOutPath "$INSTDIR\bin"
  File /r "${STAGE}\bin\*.*"
  SetOutPath "$INSTDIR"
  File "${STAGE}\share\doc\quorix\README.md"

  SetOutPath "$APPDATA\Quorix"
  SetOverwrite off
  File /r "${STAGE}\etc\*.*"
  SetOverwrite on

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Quorix monitoring agent"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Quorix developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; A new service, or the existing one pointed at this installation.
  ReadRegStr $1 HKLM "SYSTEM\CurrentControlSet\Services\${SERVICE}" "ImagePath"
  ${If} $1 == ""
    nsExec::ExecToLog 'sc create ${SERVICE} binPath= "\"$INSTDIR\bin\quorixd.exe\"" start= auto DisplayName= "Quorix monitoring agent"'
    Pop $0
  ${ElseIf} $1 != '"$INSTDIR\bin\quorixd.exe"'
    nsExec::ExecToLog 'sc config ${SERVICE} binPath= "\"$INSTDIR\bin\quorixd.exe\"" start= auto'
    Pop $0
  ${Else}
    StrCpy $0 0
  ${EndIf}
  ${If} $0 != 0
    DetailPrint "The service ${SERVICE} could not be registered."
    SetErrorLevel 2
    Abort
  ${EndIf}
  nsExec::ExecToLog 'sc start ${SERVICE}'
  Pop $0
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  !insertmacro StopService
  nsExec::ExecToLog 'sc delete ${SERVICE}'
  Pop $0
  RMDir /r "$INSTDIR\bin"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The configuration under ProgramData\Quorix stays.
SectionEnd
