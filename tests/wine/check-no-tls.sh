#!/bin/sh
# Fails when the DLL could depend on static thread-local storage, which the
# Windows NT 4.0 loader does not set up for a DLL loaded with LoadLibrary:
# a TLS directory or a .tls section in the module, code that reads the TEB's
# TLS array (FS:[0x2C], the way to the data behind the module's TLS index),
# or a TLS index or directory among the symbols of the debug file.
# Usage: check-no-tls.sh OBJDUMP DLL DEBUG_FILE
set -eu
objdump=$1 dll=$2 debug=$3
nm=$(dirname "$objdump")/$(basename "$objdump" | sed 's/objdump$/nm/')
command -v "$nm" >/dev/null 2>&1 || nm=${objdump%objdump}nm
status=0
directory=$("$objdump" -p "$dll" | awk '/Thread Storage Directory/ { print $3 "/" $4 }')
[ -n "$directory" ] || { echo "no data directory listing for $dll"; exit 1; }
if [ "$directory" != "00000000/00000000" ]; then
  echo "the DLL has a TLS directory ($directory)"; status=1
fi
if "$objdump" -h "$dll" | awk '{ print $2 }' | grep -qx '\.tls'; then
  echo "the DLL has a .tls section"; status=1
fi
readers=$("$objdump" -d "$dll" | grep -c '%fs:0x2c' || true)
if [ "$readers" -ne 0 ]; then
  echo "$readers instructions read the TEB's TLS array:"
  "$objdump" -d "$dll" | grep '%fs:0x2c' | head -5
  status=1
fi
defined=$("$nm" "$debug" | awk '$2 != "U" && ($3 == "__tls_index" || $3 == "__tls_used" || $3 == "___tls_start__")')
if [ -n "$defined" ]; then
  echo "TLS symbols are linked in:"; echo "$defined"; status=1
fi
[ $status -eq 0 ] && echo "no TLS directory, no .tls section, no read of the TLS array, no TLS index"
exit $status
