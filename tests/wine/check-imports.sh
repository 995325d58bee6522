#!/bin/sh
# Fails when a Windows binary imports a function that is not known to exist on
# Windows NT 4.0 RTM: every import must be on LIST (nt4-imports.txt, one
# DLL!function a line), or come from one of the DLLs named after it (an
# application's own DLLs, such as vxCfgMgr.dll).  An import from a DLL that
# neither names fails too.  Names are compared in any letter case.
# Usage: check-imports.sh OBJDUMP BINARY LIST [DLL...]
#   e.g. check-imports.sh i686-w64-mingw32-objdump app.exe checks/nt4-imports.txt vxCfgMgr.dll
set -eu
[ $# -ge 3 ] || { echo "usage: check-imports.sh OBJDUMP BINARY LIST [DLL...]"; exit 2; }
objdump=$1 binary=$2 list=$3
shift 3
own=$(for dll in "$@"; do printf '%s\n' "$dll"; done | tr 'A-Z' 'a-z')
allowed=$(sed 's/#.*//' "$list" | awk 'NF { print tolower($1) }')
[ -n "$allowed" ] || { echo "$list lists no function"; exit 1; }
imports=$("$objdump" -p "$binary" | awk '
  /^[ \t]*DLL Name:/ { dll = tolower($3); next }
  /^[ \t]*vma:/ { next }
  dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print dll "!" tolower($3) }')
[ -n "$imports" ] || { echo "no imports found in $binary"; exit 1; }
listed_dlls=$(printf '%s\n' "$allowed" | sed 's/!.*//' | sort -u)
status=0
count=0
for entry in $imports; do
  count=$((count + 1))
  dll_name=${entry%%!*}
  if printf '%s\n' "$own" | grep -qxF "$dll_name"; then continue; fi
  if ! printf '%s\n' "$listed_dlls" | grep -qxF "$dll_name"; then
    echo "import from a DLL that $(basename "$list") does not name: $entry"; status=1; continue
  fi
  if ! printf '%s\n' "$allowed" | grep -qxF "$entry"; then
    echo "import not known on Windows NT 4.0: $entry"; status=1
  fi
done
[ $status -eq 0 ] && echo "$(basename "$binary"): all $count imports are on the Windows NT 4.0 list${own:+ or from $(echo $own)}"
exit $status
