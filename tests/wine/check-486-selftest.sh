#!/bin/sh
# The instruction check against samples of what it must find: it must fail
# on SAMPLES (built from SAMPLES_SOURCE) and name each "bad_" label of the
# source exactly once, and nothing else.
# Usage: check-486-selftest.sh OBJDUMP SAMPLES SAMPLES_SOURCE
set -eu
export LC_ALL=C
objdump=$1 samples=$2 source=$3
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if sh "$here/check-486.sh" "$objdump" "$samples" > "$work/report"; then
  cat "$work/report"; echo "the check passed the samples"; exit 1
fi
grep -o '<bad_[A-Za-z0-9_]*+0x0>' "$work/report" | sed 's/^<//; s/+0x0>$//' | sort > "$work/found"
grep -c ' <[^>]*>: ' "$work/report" > "$work/total" || true
grep -o '^bad_[A-Za-z0-9_]*:' "$source" | sed 's/:$//' | sort > "$work/expected"
status=0
if ! cmp -s "$work/found" "$work/expected"; then
  echo "named other than each bad_ label once (< named, > expected):"
  diff "$work/found" "$work/expected" || true
  status=1
fi
if [ "$(cat "$work/total")" -ne "$(wc -l < "$work/expected")" ]; then
  echo "findings outside the bad_ labels:"; grep ' <[^>]*>: ' "$work/report" | grep -v '<bad_' || true
  status=1
fi
[ $status -eq 0 ] && echo "all $(wc -l < "$work/expected") samples named, nothing else"
exit $status
