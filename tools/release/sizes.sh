#!/usr/bin/env bash
# Prints the size of what Lumora ships on Windows against its limits:
# lumora.exe (3 MB), each DLL installed beside it, and the installer (5 MB).
#
#   tools/release/sizes.sh [PAYLOAD]
#
# PAYLOAD is the ".payload" file the build writes beside an installer
# (default: build/windows/Lumora_<version>_x64-setup.exe.payload). It also
# lists the DLLs lumora.exe imports, marking those Windows itself provides.
# Exits 1 when a limit is exceeded or a file is missing.
set -euo pipefail
payload=${1:+$(realpath "$1")}
cd "$(dirname "$0")/../.."

if [ -z "$payload" ]; then
  payload=$(ls build/windows/Lumora_*_x64-setup.exe.payload 2>/dev/null | head -1 || true)
  [ -n "$payload" ] || { echo "sizes: no release installer in build/windows (build target lumora_installer), or name a .payload file" >&2; exit 1; }
fi
field() { sed -n "s/^$1=//p" "$payload"; }
program=$(field program) loader=$(field loader) installer=$(field installer)

exe_limit=$((3 * 1024 * 1024))
installer_limit=$((5 * 1024 * 1024))
over=0
row() {  # row NAME FILE [LIMIT]
  [ -f "$2" ] || { printf '%-22s missing: %s\n' "$1" "$2"; over=1; return; }
  local size; size=$(stat -c %s "$2")
  local mib; mib=$(awk -v s="$size" 'BEGIN { printf "%.2f MiB", s / 1048576 }')
  if [ -n "${3:-}" ]; then
    local verdict="ok"
    [ "$size" -le "$3" ] || { verdict="OVER"; over=1; }
    printf '%-22s %10d bytes  %9s  limit %d MiB  %s\n' "$1" "$size" "$mib" $(($3 / 1048576)) "$verdict"
  else
    printf '%-22s %10d bytes  %9s  (ships beside lumora.exe)\n' "$1" "$size" "$mib"
  fi
}

row lumora.exe "$program" "$exe_limit"
row WebView2Loader.dll "$loader"
row installer "$installer" "$installer_limit"

# The DLLs the program imports: each is either Windows' own (told here by
# wine having a DLL of that name, or, for an API set such as
# api-ms-win-core-winrt-l1-1-0.dll, by wine's API set schema naming it) or
# ships beside it.
system_dlls=${LUMORA_SYSTEM_DLLS:-/usr/lib/x86_64-linux-gnu/wine/x86_64-windows}
# The schema's contract names; the loader matches an API set by its name up
# to the last hyphen, so any minor version of a known contract resolves.
api_sets=
if [ -f "$system_dlls/apisetschema.dll" ]; then
  # (The names run together in the file: one a line first.)
  api_sets=$(strings -el "$system_dlls/apisetschema.dll" | sed -E 's/(api|ext)-ms-/\n&/g' |
             sed -nE 's/^((api|ext)-ms-[a-z0-9-]+-l[0-9]+-[0-9]+-)[0-9]+.*/\1/p' | sort -u)
fi
if command -v x86_64-w64-mingw32-objdump >/dev/null && [ -f "$program" ]; then
  echo "imports of lumora.exe:"
  while read -r dll; do
    lower=$(tr 'A-Z' 'a-z' <<<"$dll")
    contract=$(sed -nE 's/^((api|ext)-ms-[a-z0-9-]+-l[0-9]+-[0-9]+-)[0-9]+\.dll$/\1/p' <<<"$lower")
    if [ "$(basename "$loader" | tr 'A-Z' 'a-z')" = "$lower" ]; then
      echo "  $dll (ships beside it)"
    elif [ -e "$system_dlls/$lower" ]; then
      echo "  $dll (Windows)"
    elif [ -n "$contract" ] && grep -qxF "$contract" <<<"$api_sets"; then
      echo "  $dll (Windows, an API set)"
    else
      echo "  $dll (NOT a Windows DLL and not shipped)"
      over=1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -fu)
fi
[ "$over" -eq 0 ]
