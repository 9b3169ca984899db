; A tiny installer for the updater's Windows tests: it writes the command line
; it was started with to the file named by LUMORA_TEST_RECORD, and nothing else.
Unicode true
Target amd64-unicode
Name "record-args"
OutFile "${OUT}"
SilentInstall silent
RequestExecutionLevel user

Section
  ReadEnvStr $0 LUMORA_TEST_RECORD
  StrCmp $0 "" done
  FileOpen $1 "$0.part" w
  FileWrite $1 $CMDLINE
  FileClose $1
  Rename "$0.part" $0
  done:
SectionEnd
