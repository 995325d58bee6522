#!/bin/bash
# The library at work under Wine, told in short steps: two readers recorded in
# the registry (and a key that is not a reader's), a third plugged in and one
# unplugged through the simulated reader driver, and what an application sees
# of it, shown by vxcfg.  What a killed earlier run left in the prefix (the
# driver's service, reader keys) is removed before the demo starts.
#
# usage: scripts/demo.sh [--no-setup] [--build DIR] [--prefix DIR]
#   --no-setup    install nothing and build nothing: use the build in DIR as it is
#   --build DIR   the target build (default build/target)
#   --prefix DIR  the demo's own Wine prefix (default build/demo-prefix); it is
#                 created when missing and left clean at the end
# Exits 0 when every step did what it shows, 1 otherwise.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/target
prefix=$root/build/demo-prefix
setup=1
watch_seconds=5

while [ $# -gt 0 ]; do
  case "$1" in
    --no-setup) setup=0 ;;
    --build) build=$(realpath -m "${2:?--build needs a folder}"); shift ;;
    --prefix) prefix=$(realpath -m "${2:?--prefix needs a folder}"); shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument \"$1\" (scripts/demo.sh --help)" >&2; exit 2 ;;
  esac
  shift
done

bin=$build/bin
legacy_key='HKLM\System\CurrentControlSet\Enum\Root\LEGACY_USBvxFP'
step_number=0
driver_installed=0
prefix_started=0
watch_log=$(mktemp)

step() {
  step_number=$((step_number + 1))
  printf '\n== %d. %s\n' "$step_number" "$1"
  [ $# -lt 2 ] || printf '   %s\n' "${@:2}"
}
fail() {
  if [ "$step_number" -eq 0 ]; then
    printf 'demo: %s\n' "$*" >&2
  else
    printf '\ndemo: step %d failed: %s\n' "$step_number" "$*" >&2
  fi
  exit 1
}
# A Windows program in the demo's prefix.
win() { WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all wine "$@"; }
# Its output, indented and with the line ends of Windows taken off.
show() {
  "$@" 2>&1 | tr -d '\r' | sed 's/^./    &/'
  return "${PIPESTATUS[0]}"
}
readersim() { win "$bin/readersim.exe" "$@"; }
vxcfg() { win "$bin/vxcfg.exe" "$@"; }

# Waits up to `seconds` for a line matching `pattern` in a watch's output.
wait_for_line() {
  local pattern=$1 seconds=$2 file=$3 waited=0
  until tr -d '\r' <"$file" | grep -q -- "$pattern"; do
    [ "$waited" -lt $((seconds * 10)) ] || return 1
    sleep 0.1
    waited=$((waited + 1))
  done
}

# Leaves the prefix as it was found: no driver, no reader keys, no server.
clean_up() {
  if [ "$driver_installed" -eq 1 ]; then
    readersim uninstall >/dev/null 2>&1
    driver_installed=0
  fi
  if [ "$prefix_started" -eq 1 ]; then
    win reg delete "$legacy_key" /f >/dev/null 2>&1
    WINEPREFIX=$prefix wineserver -k 2>/dev/null
    prefix_started=0
  fi
  rm -f "$watch_log" "$watch_log".*
}
trap clean_up EXIT


if [ "$setup" -eq 1 ]; then
  step "Install what is missing" \
       "CMake, Ninja, the mingw-w64 i686 cross compiler, Wine with 32-bit support."
  bash scripts/setup.sh || fail "the packages could not be installed"

  step "Build the DLL, vxcfg and the simulated reader driver"
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null ||
    fail "the build could not be configured"
  ninja -C "$build" -j"$(nproc 2>/dev/null || echo 2)" vxCfgMgr vxcfg readersim >/dev/null ||
    fail "the build failed"
  echo "   built in $build"
fi
for file in vxCfgMgr.dll vxcfg.exe readersim.exe readersim.sys; do
  [ -f "$bin/$file" ] || fail "$bin/$file is missing: build the target build first"
done

step "Prepare a private Wine prefix" \
     "A 32-bit Windows of its own in $prefix, with a persistent wineserver."
prefix_started=1
bash cmake/wine-prefix.sh start "$prefix" || fail "the Wine prefix could not be started"
# A run that was killed may have left the driver's service and reader keys.
if readersim uninstall >/dev/null 2>&1; then echo "   removed the driver service that an earlier run left"; fi
if win reg delete "$legacy_key" /f >/dev/null 2>&1; then echo "   removed the reader keys that an earlier run left"; fi

step "Install and start the simulated reader driver" \
     "readersim.sys stands in for the reader's kernel driver: it serves the PnP" \
     "device that the library watches, and plugs and unplugs readers on request."
show readersim install || fail "readersim could not install and start its driver"
driver_installed=1

step "Record two installed readers in the registry" \
     "The keys that the reader driver's installation leaves, one per reader, as" \
     "readersim record writes them (no arrival is reported), and a key whose" \
     "hardware ID is not a USB reader's:"
show readersim record 0000 --hardware-id 'USB\VID_FFFF&PID_0001' &&
  show readersim record 0001 --hardware-id 'USB\VID_FFFF&PID_0001' &&
  show readersim record 0009 --hardware-id 'PCI\VEN_FFFF&DEV_0001' ||
  fail "the reader keys could not be written"
show win reg query "$legacy_key" /s | grep -v '^ *$'

step "vxcfg version" "The library's version, as it reports it and as its resource states it."
show vxcfg version || fail "vxcfg version failed"

step "vxcfg list: the readers an application finds" \
     "Registering a window for device notifications builds the library's device" \
     "tree from the registry; the SetupDi functions then list each reader with" \
     "its device ID and the device path by which the application opens it."
list=$(vxcfg list 2>&1 | tr -d '\r') || { printf '%s\n' "$list"; fail "vxcfg list failed"; }
printf '%s\n' "$list" | sed 's/^/    /'
printf '%s\n' "$list" | grep -q '^2 readers present' || fail "vxcfg list did not show the two readers"

step "vxcfg check: why each key is or is not a reader" \
     "Whether the driver's device opens, each instance key accepted or skipped" \
     "with the reason (by the library's own rule), the library's listing beside" \
     "it, whether each device path opens (readersim makes no reader devices), and" \
     "the processes that share the driver's events (here vxcfg alone)."
check=$(vxcfg check 2>&1 | tr -d '\r') || { printf '%s\n' "$check" | sed 's/^/    /'; fail "vxcfg check found a problem"; }
printf '%s\n' "$check" | sed 's/^./    &/'
printf '%s\n' "$check" | grep -q '^  0009 .* skipped .*does not begin USB\\VID' ||
  fail "vxcfg check did not name why key 0009 is skipped"

step "vxcfg tree: the device tree as the library sees it" \
     "From each reader up to the root through CM_Get_Parent, with each node's status."
show vxcfg tree || fail "vxcfg tree failed"

step "Two vxcfg watch side by side while a reader is plugged in and another unplugged" \
     "vxcfg watch registers a real window and prints each WM_DEVICECHANGE as it" \
     "arrives, with the readers present after it. Two of them run at once, as two" \
     "applications on one PC would: each gets every event. Meanwhile readersim" \
     "plugs in a third reader, then unplugs the first one."
watch_pids=()
for watcher in 1 2; do
  echo "   \$ vxcfg watch --seconds $watch_seconds &"
  : >"$watch_log.$watcher"
  vxcfg watch --seconds "$watch_seconds" >"$watch_log.$watcher" 2>&1 &
  watch_pids+=($!)
  wait_for_line '^watching' 10 "$watch_log.$watcher" || fail "vxcfg watch number $watcher did not start"
done
echo "   \$ readersim plug 0002"
show readersim plug 0002 || fail "readersim could not plug a reader"
for watcher in 1 2; do
  wait_for_line ' arrival ' 10 "$watch_log.$watcher" || fail "no arrival reached the window of watch number $watcher"
done
echo "   \$ readersim unplug 0000"
show readersim unplug 0000 || fail "readersim could not unplug a reader"
for watcher in 1 2; do
  wait_for_line ' removal ' 10 "$watch_log.$watcher" || fail "no removal reached the window of watch number $watcher"
done
for watcher in 1 2; do
  wait "${watch_pids[$((watcher - 1))]}"
  watch_status=$?
  echo "   what vxcfg watch number $watcher printed:"
  tr -d '\r' <"$watch_log.$watcher" | sed 's/^/    /'
  [ "$watch_status" -eq 0 ] || fail "vxcfg watch number $watcher ended with status $watch_status"
  tr -d '\r' <"$watch_log.$watcher" | grep -A1 ' arrival ' | grep -q '^3 readers present' ||
    fail "watch number $watcher: the list after the arrival does not show three readers"
  tr -d '\r' <"$watch_log.$watcher" | grep -A1 ' removal ' | grep -q '^2 readers present' ||
    fail "watch number $watcher: the list after the removal does not show two readers"
  [ "$(tr -d '\r' <"$watch_log.$watcher" | grep -c -E ' (arrival|removal) ')" -eq 2 ] ||
    fail "watch number $watcher did not print exactly the two events"
done

step "Clean up" "The driver stopped and removed, the reader keys deleted, the wineserver stopped."
show readersim uninstall || fail "readersim could not remove its driver"
driver_installed=0
win reg delete "$legacy_key" /f >/dev/null 2>&1
if win reg query "$legacy_key" >/dev/null 2>&1; then fail "the reader keys are still there"; fi
WINEPREFIX=$prefix wineserver -k 2>/dev/null
prefix_started=0
echo "   the prefix $prefix is clean"

printf '\ndemo: every step did what it shows\n'
