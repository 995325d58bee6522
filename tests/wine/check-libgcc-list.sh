#!/bin/bash
# docs/USING.md's list of the libgcc functions that hold instructions the 486
# lacks, against the toolchain's libgcc as check-486.sh finds it: every
# function named there fails the check, every function that fails is named
# there or belongs to one of the groups the page names (decimal float,
# __float128, _Float16), and the functions the page names as passing pass.
# Usage: check-libgcc-list.sh SOURCE_DIR OBJDUMP GCC
set -uo pipefail
source_dir=$1 objdump=$2 gcc=$3
page=$source_dir/docs/USING.md
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The indented block after "These libgcc functions hold instructions".
named=$(awk '/These libgcc functions hold instructions/ { on = 1; next }
  on && /^    / { for (i = 1; i <= NF; i++) print $i; seen = 1; next } on && seen { exit }' "$page" | sort -u)
# The names in backquotes of the sentence that begins "Every other function".
passing=$(awk '/Every other function of that libgcc/ { on = 1 } on { print } on && /\.$/ { exit }' "$page" |
  tr '\n' ' ' | sed 's/.*Every other function//' | grep -o '`_[_A-Za-z0-9]*`' | tr -d '`' | sort -u)
[ -n "$named" ] && [ -n "$passing" ] || { echo "docs/USING.md: the libgcc lists were not found"; exit 1; }

libgcc=$("$gcc" -print-libgcc-file-name)
(cd "$work" && "${objdump%objdump}ar" x "$libgcc") || { echo "cannot unpack $libgcc"; exit 1; }
objects=0
for object in "$work"/*.o; do
  objects=$((objects + 1))
  # Its global symbols in code sections (an assembler routine has no function type).
  code=$("$objdump" -h "$object" | awk '$1 ~ /^[0-9]+$/ { index_ = $1 + 1; getline flags; if (flags ~ /CODE/) print index_ }')
  symbols=$("$objdump" -t "$object" | awk -v code=" $(echo $code) " '/\(scl +2\)/ {
      match($0, /\(sec +[0-9]+\)/); sec = substr($0, RSTART + 4, RLENGTH - 5) + 0
      if (index(code, " " sec " ")) print $NF }' | sed 's/^_//')
  if sh "$here/check-486.sh" "$objdump" "$object" >/dev/null 2>&1; then
    printf '%s\n' $symbols >> "$work/clean"
  else
    printf '%s\n' $symbols >> "$work/unclean"
  fi
done
sort -u -o "$work/clean" "$work/clean"
sort -u -o "$work/unclean" "$work/unclean"
status=0
for name in $named; do
  grep -qxF "$name" "$work/unclean" || { echo "named in docs/USING.md but passes the check (or is not in libgcc): $name"; status=1; }
done
unnamed=$(grep -vE 'bid|dpd|dfp|tf|hf|hc3' "$work/unclean" | grep -vxF -f <(printf '%s\n' $named))
[ -z "$unnamed" ] || { echo "fail the check but docs/USING.md does not name them:" $unnamed; status=1; }
for name in $passing; do
  grep -qxF "$name" "$work/clean" || { echo "docs/USING.md says $name passes, but it does not (or is not in libgcc)"; status=1; }
done
echo "$objects libgcc members: $(wc -l < "$work/unclean") functions fail the check, $(wc -l < "$work/clean") pass;" \
  "docs/USING.md names $(echo $named | wc -w) and the groups, and $(echo $passing | wc -w) that pass"
[ $status -eq 0 ] && echo "docs/USING.md's libgcc lists are the check's"
exit $status
