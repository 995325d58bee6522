#!/bin/bash
# The 486 build that docs/USING.md gives ("Processors"), as the page writes
# it: its start486.c and its two build lines, run on examples/readerwatch.c
# against this build's header and import library.  The program must pass the
# instruction check, import printf's family from msvcrt.dll, and run under
# Wine (`readerwatch --seconds 1`, the DLL beside it) to its normal end.
# Usage: example_486_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1 build=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$build/example-486
rm -rf "$work" && mkdir -p "$work" || exit 1
page=$source_dir/docs/USING.md

# The indented blocks of the page: start486.c from its first line to its
# closing brace, and the build lines from the compile line to the end of the
# continued link line.
awk '/^    \/\* start486\.c/ { on = 1 } on { sub(/^    /, ""); print } on && /^}/ { exit }' "$page" > "$work/start486.c"
awk '/^    i686-w64-mingw32-gcc -march=i486/ { on = 1 }
     on { sub(/^    /, ""); print; if (!/\\$/ && ++lines == 2) exit; if (!/\\$/) next }' "$page" > "$work/build-lines"
[ -s "$work/start486.c" ] && [ "$(grep -c '^i686-w64-mingw32-gcc' "$work/build-lines")" -eq 2 ] || {
  echo "docs/USING.md: start486.c or the two build lines not found"; cat "$work/build-lines"; exit 1; }
sed -i "s|path/to/include|$source_dir/include|g; s|path/to/lib|$build/lib|g" "$work/build-lines"
cp "$source_dir/examples/readerwatch.c" "$work/"

if ! (cd "$work" && bash -e build-lines) > "$work/build.log" 2>&1; then
  cat "$work/build-lines" "$work/build.log"; echo "FAILED: the page's build lines"; exit 1
fi
status=0
sh "$here/check-486.sh" i686-w64-mingw32-objdump "$work/readerwatch.exe" | tail -3 || status=1
imports=$(i686-w64-mingw32-objdump -p "$work/readerwatch.exe" | awk '/DLL Name:/ { dll = tolower($3) } /^\t[0-9a-f]+\t/ { print dll "!" $NF }')
if ! printf '%s\n' "$imports" | grep -qx 'msvcrt.dll!sprintf' || printf '%s\n' "$imports" | grep -q '__mingw'; then
  echo "FAILED: printf's family is not msvcrt.dll's:"; printf '%s\n' "$imports"; status=1
fi

cp "$build/bin/vxCfgMgr.dll" "$work/"
output=$("$source_dir/cmake/wine-run.sh" "$build/wineprefix" "$work/readerwatch.exe" --seconds 1 2>&1 | tr -d '\r')
code=$?
printf '%s\n' "$output"
if [ $code -ne 0 ] || ! printf '%s\n' "$output" | grep -qx 'ended'; then
  echo "FAILED: readerwatch --seconds 1 under Wine (exit code $code)"; status=1
fi
[ $status -eq 0 ] && echo "the page's 486 build of the example passes the check and runs"
exit $status
