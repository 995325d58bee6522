#!/bin/sh
# Fails unless the program imports each named function from vxCfgMgr.dll, and
# nothing at all from the platform's setupapi.dll or cfgmgr32.dll, nor any
# named function from another DLL.
# Usage: check-client-imports.sh OBJDUMP PROGRAM FUNCTION...
set -eu
objdump=$1 program=$2
shift 2
imports=$("$objdump" -p "$program" | awk '
  /^[ \t]*DLL Name:/ { dll = tolower($3); next }
  dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print dll "!" $3 }')
status=0
for dll in setupapi.dll cfgmgr32.dll; do
  if printf '%s\n' "$imports" | grep -q "^$dll!"; then
    echo "imports from the platform's $dll:"; printf '%s\n' "$imports" | grep "^$dll!"; status=1
  fi
done
for function in "$@"; do
  from=$(printf '%s\n' "$imports" | awk -F'!' -v f="$function" '$2 == f { print $1 }')
  case "$from" in
    vxcfgmgr.dll) ;;
    "") echo "$function is not imported"; status=1 ;;
    *) echo "$function is imported from $from"; status=1 ;;
  esac
done
[ $status -eq 0 ] && echo "all $# functions come from vxCfgMgr.dll"
exit $status
