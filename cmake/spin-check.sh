#!/bin/bash
# Checks a Promela model exhaustively with spin: generates the verifier,
# compiles it with gcc (safety: assertions and invalid end states; states kept
# whole, each one stored compressed), runs it and reads its verdict.  EXPECT
# is "pass" (no error, search complete) or "fail" (spin must find an error:
# the check of a known fault put back).
# Usage: spin-check.sh MODEL EXPECT [--cc=FLAG]... [--pan=OPTION]... [spin -D options...]
#   --cc=FLAG     an extra flag for the verifier's compilation (-DNOREDUCE for a
#                 model whose partial-order reduction spin cannot vouch for)
#   --pan=OPTION  an extra option for the verifier's run (-wN: the hash table's size)
# The verifier stops at 6 GB of memory; a search it cannot finish fails.
set -uo pipefail
model=$1
expect=$2
shift 2
cc=()
pan=()
spinopts=()
for arg in "$@"; do
  case $arg in
    --cc=*) cc+=("${arg#--cc=}") ;;
    --pan=*) pan+=("${arg#--pan=}") ;;
    *) spinopts+=("$arg") ;;
  esac
done
command -v spin >/dev/null 2>&1 || { echo "spin-check: spin is not installed (scripts/setup.sh installs it)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$model" "$work/model.pml"
cd "$work" || exit 1
spin "${spinopts[@]}" -a model.pml >spin.log 2>&1 || { cat spin.log; exit 1; }
gcc -O2 -w -DSAFETY -DCOLLAPSE -DMEMLIM=6144 "${cc[@]}" -o pan pan.c || exit 1
./pan -m1000000 -w26 "${pan[@]}" >pan.log 2>&1
grep -E '^pan:|errors:|states, stored|total actual memory|elapsed time' pan.log
errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' pan.log | tail -1)
if [ -z "$errors" ]; then
  echo "spin-check: no verdict"
  exit 1
fi
if [ "$expect" = pass ]; then
  if [ "$errors" -ne 0 ] || grep -q 'out of memory\|MEMLIM bound\|Search not completed\|max search depth too small' pan.log; then
    echo "spin-check: the model fails (${spinopts[*]})"
    [ -f model.pml.trail ] && spin "${spinopts[@]}" -t model.pml | tail -60
    exit 1
  fi
  echo "spin-check: exhaustive search found no error (${spinopts[*]})"
else
  if [ "$errors" -eq 0 ]; then
    echo "spin-check: the old order was expected to fail and passed (${spinopts[*]})"
    exit 1
  fi
  echo "spin-check: the old order fails as expected (${spinopts[*]}); the counterexample's last steps:"
  spin "${spinopts[@]}" -t -p model.pml | grep -E '^ *[0-9]+:' | tail -25
fi
exit 0
