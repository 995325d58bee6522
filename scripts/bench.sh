#!/bin/bash
# Builds the target (as scripts/test.sh builds it, in build/bench) and runs
# every benchmark under Wine in a private prefix, each alternating rounds
# through the library with rounds of its reference:
#   enumeration  the whole application flow per reader (class devices, each
#                member's interface and detail, destroy) against the bare
#                registry open, query and close per reader, at 8, 64 and 512
#                readers;
#   latency      the driver's completion to the window's receipt through the
#                monitor against a bare wait-and-send loop (median and 99th
#                percentile of each round);
#   share        the same to a window in a second registered process against
#                the window of the process that reads the driver, for the
#                same events side by side (the second process stands as the
#                library, the reader as the reference).
# Prints, per figure, the library, the reference and their ratio as median,
# 99th percentile, minimum and maximum over the rounds, the goals, and as the
# last line the median ratios:
#   ratios: enumeration8=R enumeration64=R enumeration512=R latency_median=R latency_p99=R share_median=R share_p99=R
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/bench
prefix=$build/wineprefix
jobs=4
enumeration_runs=4     # program runs of the enumeration benchmark
latency_rounds=12      # rounds of the latency benchmark
latency_events=200     # events per round and per side
share_rounds=12        # rounds of the second-process benchmark
share_events=200       # events per round

bash scripts/setup.sh >/dev/null || exit 1

echo "bench: building the target in build/bench" >&2
# The target build's default type: the optimised, stripped DLL that ships.
cmake -S . -B "$build" -G Ninja --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null || exit 1
ninja -C "$build" -j"$jobs" vxCfgMgr setupdi_bench notify_latency_bench notify_share_bench share_app readersim_sys \
  >/dev/null || exit 1

bash cmake/wine-prefix.sh start "$prefix" || exit 1
stop_prefix() { bash cmake/wine-prefix.sh stop "$prefix" >/dev/null 2>&1 || true; }
trap stop_prefix EXIT

raw=$(mktemp)
trap 'stop_prefix; rm -f "$raw"' EXIT
run() {
  cmake/wine-run.sh "$prefix" "$@" | tr -d '\r' | grep '^round ' >>"$raw"
  local status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ]; then
    echo "bench: $(basename "$1") failed ($status)" >&2
    exit 1
  fi
}
# The store sizes in turn forwards and backwards, so that a drift in the
# machine's load meets the small and the large stores alike.
for i in $(seq "$enumeration_runs"); do
  echo "bench: enumeration, run $i of $enumeration_runs" >&2
  if [ $((i % 2)) -eq 1 ]; then
    run "$build/bin/setupdi_bench.exe" 41 8 64 512
  else
    run "$build/bin/setupdi_bench.exe" 41 512 64 8
  fi
done
echo "bench: latency, $latency_rounds rounds of $latency_events events each way" >&2
run "$build/bin/notify_latency_bench.exe" "$latency_events" "$latency_rounds"
echo "bench: second process, $share_rounds rounds of $share_events events" >&2
run "$build/bin/notify_share_bench.exe" "$share_events" "$share_rounds"

# Round lines: "round enumerationN library reference" (microseconds per
# reader), "round latency libraryMedian bareMedian libraryP99 bareP99" and
# "round share secondMedian readerMedian secondP99 readerP99".
# One "figure library reference" line per round and figure:
rounds=$(awk '
  $2 ~ /^enumeration/ { print $2, $3, $4 }
  $2 == "latency" { print "latency_median", $3, $4; print "latency_p99", $5, $6 }
  $2 == "share" { print "share_median", $3, $4; print "share_p99", $5, $6 }' "$raw")

# Median, 99th percentile, minimum and maximum of the numbers on stdin.
stats() {
  sort -g | awk '{ v[NR] = $1 }
    END {
      if (NR == 0) { print "-", "-", "-", "-"; exit }
      m = int((NR + 1) / 2); p = int(0.99 * (NR - 1) + 1.5); if (p > NR) p = NR
      printf "%.3f %.3f %.3f %.3f\n", v[m], v[p], v[1], v[NR]
    }'
}
median() { stats | awk '{ print $1 }'; }

figures="enumeration8 enumeration64 enumeration512 latency_median latency_p99 share_median share_p99"
printf '\n%-16s %-20s %10s %10s %10s %10s %7s\n' figure "" median p99 min max rounds
for figure in $figures; do
  lines=$(printf '%s\n' "$rounds" | awk -v f="$figure" '$1 == f')
  count=$(printf '%s\n' "$lines" | grep -c . || true)
  unit="us"
  [[ $figure == enumeration* ]] && unit="us/reader"
  for what in library reference ratio; do
    case $what in
      library) values=$(printf '%s\n' "$lines" | awk '{ print $2 }') ;;
      reference) values=$(printf '%s\n' "$lines" | awk '{ print $3 }') ;;
      ratio) values=$(printf '%s\n' "$lines" | awk '$3 > 0 { print $2 / $3 }') ;;
    esac
    label=$what
    [ "$what" != ratio ] && label="$what $unit"
    name=$figure
    [ "$what" != library ] && name=""
    read -r med p99 min max <<<"$(printf '%s\n' "$values" | stats)"
    printf '%-16s %-20s %10s %10s %10s %10s' "$name" "$label" "$med" "$p99" "$min" "$max"
    [ "$what" = library ] && printf ' %7s' "$count"
    printf '\n'
  done
done

ratio_of() { printf '%s\n' "$rounds" | awk -v f="$1" '$1 == f && $3 > 0 { print $2 / $3 }' | median; }
library_of() { printf '%s\n' "$rounds" | awk -v f="$1" '$1 == f { print $2 }' | median; }
reference_of() { printf '%s\n' "$rounds" | awk -v f="$1" '$1 == f { print $3 }' | median; }
e8=$(ratio_of enumeration8)
e64=$(ratio_of enumeration64)
e512=$(ratio_of enumeration512)
lm=$(ratio_of latency_median)
lp=$(ratio_of latency_p99)
sm=$(ratio_of share_median)
sp=$(ratio_of share_p99)
scaling=$(awk -v a="$(library_of enumeration512)" -v b="$(library_of enumeration8)" 'BEGIN { printf "%.3f", a / b }')
scaling_ref=$(awk -v a="$(reference_of enumeration512)" -v b="$(reference_of enumeration8)" 'BEGIN { printf "%.3f", a / b }')

goal() {  # name value limit
  awk -v n="$1" -v v="$2" -v l="$3" 'BEGIN { printf "  %-44s %7.3f  goal <= %-5s %s\n", n, v, l, (v <= l ? "met" : "NOT MET") }'
}
printf '\ngoals (median ratios over the rounds)\n'
goal "enumeration at 8 readers / bare registry" "$e8" 2.2
goal "enumeration at 64 readers / bare registry" "$e64" 2.2
goal "enumeration at 512 readers / bare registry" "$e512" 2.2
goal "latency median / bare loop" "$lm" 1.05
goal "latency 99th percentile / bare loop" "$lp" 1.15
goal "2nd process's latency median / the reader's" "$sm" 1.2
printf '  %-44s %7.3f  (no goal)\n' "2nd process's latency p99 / the reader's" "$sp"
goal "per-reader enumeration at 512 / at 8" "$scaling" 1.2
printf '  %-44s %7.3f  (the bare registry work, for comparison)\n' "per-reader bare registry at 512 / at 8" "$scaling_ref"
printf '\nratios: enumeration8=%s enumeration64=%s enumeration512=%s latency_median=%s latency_p99=%s share_median=%s share_p99=%s\n' \
  "$e8" "$e64" "$e512" "$lm" "$lp" "$sm" "$sp"
