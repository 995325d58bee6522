#!/bin/bash
# Runs every fuzzer of tests/fuzz for a time budget, all of them at once, each
# from its seeds (tests/fuzz/seeds/NAME) and its kept corpus
# (tests/fuzz/corpus/NAME).  What a run finds is merged into the kept corpus,
# minimised: an input stays only when it adds coverage beyond the seeds and
# the inputs kept before it.  Prints each fuzzer's executions and its
# coverage (libFuzzer's cov and ft) at the start and at the end.
#
#   scripts/fuzz.sh [SECONDS]     # SECONDS per fuzzer, 60 when not given
#
# Exit status: 0 when every fuzzer ran its budget without a failure; 1 when a
# fuzzer failed (its log and the failing input are under build/fuzz/run/NAME).
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
case $seconds in '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac
build=build/fuzz
run=$build/run

cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
ninja -C "$build" -j4 >/dev/null || exit 1

names=()
for source in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  [ -x "$build/${name}_fuzz" ] || { echo "no fuzzer binary for $name (is libFuzzer there?)" >&2; exit 1; }
  names+=("$name")
done

rm -rf "$run"
for name in "${names[@]}"; do
  dir=$run/$name
  mkdir -p "$dir/found" "tests/fuzz/corpus/$name"
  # New inputs go to the first folder; the kept corpus and the seeds are only read.
  ( "$build/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$dir/" "$dir/found" "tests/fuzz/corpus/$name" "tests/fuzz/seeds/$name" \
      >"$dir/log" 2>&1
    echo $? >"$dir/status" ) &
done
wait

failed=0
printf '%-20s %10s %8s %14s %14s %10s %6s\n' fuzzer executions exec/s "start cov/ft" "end cov/ft" "new units" kept
for name in "${names[@]}"; do
  dir=$run/$name
  status=$(cat "$dir/status")
  start=$(grep -m1 -E '[[:space:]]INITED ' "$dir/log" | sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+).*/\1\/\2/')
  end=$(grep -E '[[:space:]]DONE ' "$dir/log" | tail -1 | sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+).*/\1\/\2/')
  executions=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$dir/log")
  rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+)/\1/p' "$dir/log")
  added=$(sed -nE 's/^stat::new_units_added: *([0-9]+)/\1/p' "$dir/log")
  if [ "$status" != 0 ]; then
    failed=1
    echo "$name FAILED (status $status): see $dir/log and $dir/crash-* $dir/leak-* $dir/timeout-*" >&2
    continue
  fi
  # The merge starts from the seeds, so the kept corpus holds only what they lack.
  merged=$dir/merged
  mkdir -p "$merged"
  cp "tests/fuzz/seeds/$name"/* "$merged/"
  "$build/${name}_fuzz" -merge=1 "$merged" "tests/fuzz/corpus/$name" "$dir/found" >"$dir/merge.log" 2>&1 || {
    failed=1; echo "$name: merge failed, see $dir/merge.log" >&2; continue; }
  for seed in "tests/fuzz/seeds/$name"/*; do rm -f "$merged/$(basename "$seed")"; done
  rm -f "tests/fuzz/corpus/$name"/*
  cp "$merged"/* "tests/fuzz/corpus/$name/" 2>/dev/null || true
  kept=$(ls "tests/fuzz/corpus/$name" | wc -l)
  printf '%-20s %10s %8s %14s %14s %10s %6s\n' "$name" "${executions:-?}" "${rate:-?}" "${start:-?}" "${end:-?}" \
    "${added:-?}" "$kept"
done
exit $failed
