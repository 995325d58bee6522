#!/bin/bash
# Two applications on one PC, each registered for reader notifications: two
# `vxcfg watch` side by side while six readers are plugged and three
# unplugged.  Each must print all nine events, in the order the driver
# reported them.  Runs in the build's prefix (readersim and the reader keys
# locked by CTest); cleans up its readers and the driver.
# usage: share_watchers_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1 build=$2
prefix=$build/wineprefix
scratch=$(mktemp -d)
win() { timeout 60 "$source_dir/cmake/wine-run.sh" "$prefix" "$@"; }
R() { win "$build/bin/readersim.exe" "$@"; }

remove_keys() {
  for n in 0 1 2 3 4 5; do
    win reg delete 'HKLM\System\CurrentControlSet\Enum\Root\LEGACY_USBvxFP\000'$n /f >/dev/null 2>&1
  done
}
watchers=()
clean_up() {
  for pid in "${watchers[@]}"; do kill -INT "$pid" 2>/dev/null; done
  wait 2>/dev/null
  remove_keys
  R uninstall >/dev/null 2>&1
  rm -rf "$scratch"
}
trap clean_up EXIT

R uninstall >/dev/null 2>&1
remove_keys
R install >/dev/null || { echo "FAILED: readersim could not install its driver"; exit 1; }
R drop >/dev/null

# The event lines of a watcher's output, times of day taken out.
events() { tr -d '\r' <"$scratch/watch$1" | sed -nE 's/^[0-9:.]+ ((arrival|removal) .*)$/\1/p'; }
lines() { tr -d '\r' <"$scratch/watch$1" | wc -l; }
# Waits up to 15 s until `test` holds.
wait_until() {
  local tries=0
  until eval "$1"; do
    [ $tries -ge 150 ] && return 1
    sleep 0.1
    tries=$((tries + 1))
  done
}

for n in 1 2; do
  WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all wine "$build/bin/vxcfg.exe" watch --seconds 120 \
    > >(cat >"$scratch/watch$n") 2>&1 &
  watchers+=($!)
done
# Each has registered once it has printed its first list.
wait_until '[ "$(lines 1)" -ge 2 ] && [ "$(lines 2)" -ge 2 ]' || { echo "FAILED: the watchers did not start"; exit 1; }
sleep 0.5

expected=""
for n in 0 1 2 3 4 5; do
  R plug "000$n" >/dev/null || { echo "FAILED: plug 000$n"; exit 1; }
  expected+="arrival \\\\.\\vxUsbScan000$n"$'\n'
done
for n in 0 2 4; do
  R unplug "000$n" >/dev/null || { echo "FAILED: unplug 000$n"; exit 1; }
  expected+="removal \\\\.\\vxUsbScan000$n"$'\n'
done
expected=${expected%$'\n'}

status=0
for n in 1 2; do
  wait_until "[ \"\$(events $n | wc -l)\" -ge 9 ]"
  got=$(events "$n")
  if [ "$got" == "$expected" ]; then
    echo "watcher $n printed the nine events in order"
  else
    printf 'FAILED: watcher %s printed:\n%s\nexpected:\n%s\n' "$n" "$got" "$expected"
    status=1
  fi
done
exit $status
