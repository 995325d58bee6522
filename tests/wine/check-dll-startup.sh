#!/bin/sh
# Fails unless the DLL is linked from the library's own objects with the
# start-up of its own:
# - every object in it is one of the library's sources or an import stub (the
#   debug file's .file symbols), so no start-up, frame registration or runtime
#   piece of the toolchain is there;
# - its pseudo-relocation list is empty (the linker's list bounds,
#   ___RUNTIME_PSEUDO_RELOC_LIST__ and its _END__, are at one address) and no
#   relocator is linked;
# - it has no .CRT section, whose initialiser lists its start-up would not run;
# - its imports are exactly those in IMPORT_LIST ("DLL!function" lines): a new
#   import is a deliberate change of that list.
# Usage: check-dll-startup.sh OBJDUMP DLL DEBUG_FILE IMPORT_LIST SOURCE_DIR
set -eu
export LC_ALL=C
objdump=$1 dll=$2 debug=$3 list=$4 sources=$5
status=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$objdump" -t "$debug" > "$work/symbols"
[ -s "$work/symbols" ] || { echo "no symbols in $debug"; exit 1; }

# COFF keeps a file name of up to 14 characters in the symbol itself.
find "$sources" -name '*.cpp' -o -name '*.S' -o -name '*.c' | xargs -n1 basename | sort -u > "$work/sources"
awk '/\(scl 103\)/ { print $NF }' "$work/symbols" | sort -u > "$work/files"
foreign=$(awk -v list="$work/sources" '
  BEGIN { while ((getline name < list) > 0) known[++n] = name }
  { ok = ($0 == "fake")   # the members of import libraries
    for (i = 1; i <= n && !ok; i++) if (index(known[i], $0) == 1) ok = 1
    if (!ok) print }' "$work/files")
if [ -n "$foreign" ]; then
  echo "objects that are not the library's own are linked in:" $foreign; status=1
fi

symbol() { awk -v name="$1" '$NF == name { print $(NF - 1) }' "$work/symbols"; }
start=$(symbol ___RUNTIME_PSEUDO_RELOC_LIST__) end=$(symbol ___RUNTIME_PSEUDO_RELOC_LIST_END__)
if [ -z "$start" ] || [ -z "$end" ]; then
  echo "the pseudo-relocation list's bounds are not among the symbols"; status=1
elif [ "$start" != "$end" ]; then
  echo "the DLL has pseudo-relocations: $start to $end"; status=1
fi
if grep -q 'pei386_runtime_relocator\|_pei386_runtime_relocator' "$work/symbols"; then
  echo "a pseudo-relocation relocator is linked in"; status=1
fi
if "$objdump" -h "$dll" | awk '{ print $2 }' | grep -qx '\.CRT'; then
  echo "the DLL has a .CRT section (initialiser lists that nothing runs)"; status=1
fi

"$objdump" -p "$dll" | awk '
  /^[ \t]*DLL Name:/ { dll = tolower($3); next }
  /^[ \t]*vma:/ { next }
  dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print dll "!" $3 }' | sort -u > "$work/imports"
sed 's/#.*//' "$list" | awk 'NF { print tolower(substr($1, 1, index($1, "!"))) substr($1, index($1, "!") + 1) }' |
  sort -u > "$work/expected"
[ -s "$work/imports" ] || { echo "no imports found in $dll"; exit 1; }
added=$(comm -23 "$work/imports" "$work/expected")
missing=$(comm -13 "$work/imports" "$work/expected")
if [ -n "$added" ]; then echo "imports not in $(basename "$list"):" $added; status=1; fi
if [ -n "$missing" ]; then echo "imports in $(basename "$list") that the DLL no longer has:" $missing; status=1; fi

if [ $status -eq 0 ]; then
  echo "only the library's own objects ($(wc -l < "$work/files") files), no pseudo-relocation, no .CRT section," \
       "and exactly the $(wc -l < "$work/imports") listed imports"
fi
exit $status
