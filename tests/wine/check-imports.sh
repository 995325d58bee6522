#!/bin/sh
# Fails when the DLL imports from a DLL other than KERNEL32, USER32, ADVAPI32
# and msvcrt, or imports a function that is not known to exist on Windows NT 4.0.
# Usage: check-imports.sh OBJDUMP DLL ALLOWED_LIST [EXTRA_LIST]
set -eu
objdump=$1 dll=$2
shift 2
allowed=$(cat "$@" | sed 's/#.*//' | awk 'NF { print tolower($1) }')
imports=$("$objdump" -p "$dll" | awk '
  /^[ \t]*DLL Name:/ { dll = tolower($3); next }
  /^[ \t]*vma:/ { next }
  dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print dll "!" $3 }
  /^$/ { }')
[ -n "$imports" ] || { echo "no imports found in $dll"; exit 1; }
status=0
for entry in $imports; do
  dll_name=${entry%%!*}
  case "$dll_name" in
    kernel32.dll|user32.dll|advapi32.dll|msvcrt.dll) ;;
    *) echo "import from a DLL outside the four allowed: $entry"; status=1; continue ;;
  esac
  if ! printf '%s\n' "$allowed" | grep -qix "$(printf '%s' "$entry" | tr 'A-Z' 'a-z')"; then
    echo "import not known on Windows NT 4.0: $entry"; status=1
  fi
done
count=$(printf '%s\n' "$imports" | wc -l)
[ $status -eq 0 ] && echo "all $count imports are on the Windows NT 4.0 list"
exit $status
