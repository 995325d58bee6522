#!/bin/sh
# A tool as it ships: at most LIMIT bytes, printing through msvcrt.dll's own
# printf family, and started by its own entry point, not the toolchain's
# start-up (whose imports from msvcrt.dll would show).
# Usage: check-tool.sh OBJDUMP TOOL LIMIT
set -eu
objdump=$1 tool=$2 limit=$3
status=0
size=$(wc -c <"$tool")
echo "$tool: $size bytes (at most $limit)"
[ "$size" -le "$limit" ] || { echo "larger than $limit bytes"; status=1; }
imports=$("$objdump" -p "$tool" | awk '
  /^[ \t]*DLL Name:/ { dll = tolower($3); next }
  dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print dll "!" $3 }')
for wanted in msvcrt.dll!vfprintf msvcrt.dll!_vsnprintf msvcrt.dll!__getmainargs; do
  printf '%s\n' "$imports" | grep -qx "$wanted" || { echo "does not import $wanted"; status=1; }
done
for unwanted in _initterm __p__fmode __p__commode __setusermatherr _amsg_exit _cexit __acrt_iob_func; do
  if printf '%s\n' "$imports" | grep -q "!$unwanted\$"; then
    echo "imports $unwanted: the toolchain's start-up or stdio helpers are linked"; status=1
  fi
done
exit $status
