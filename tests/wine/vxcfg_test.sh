#!/bin/bash
# vxcfg end to end: each command against vxCfgMgr.dll, a known registry and
# the simulated reader driver, and its failure paths (no DLL, a DLL that lacks
# exports, a registration that fails, bad command lines), checked by output
# and exit status.  Runs in a Wine prefix of its own, so that the reader keys
# and the driver it installs meet no other test.
# usage: vxcfg_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build=$2
bin=$build/bin
prefix=$build/vxcfg-prefix
legacy_key='HKLM\System\CurrentControlSet\Enum\Root\LEGACY_USBvxFP'
scratch=$(mktemp -d)
passed=0
failed=0

# A Windows program in the prefix; one that hangs (a crash that starts the
# debugger) is ended after a minute.
win() { timeout 60 env WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all wine "$@"; }
# Runs a Windows program; its stdout, stderr (line ends of Windows taken off)
# and exit status land in $out, $err and $status.
run() {
  win "$@" >"$scratch/out" 2>"$scratch/err"
  status=$?
  out=$(tr -d '\r' <"$scratch/out")
  err=$(tr -d '\r' <"$scratch/err")
}
# The same, with the working folder set to `dir`.
run_in() {
  local dir=$1
  shift
  pushd "$dir" >/dev/null || exit 1
  run "$@"
  popd >/dev/null || exit 1
}
pass() { passed=$((passed + 1)); }
fail() {
  failed=$((failed + 1))
  printf 'FAILED: %s\n' "$1"
  printf '  status %s\n  stdout:\n%s\n  stderr:\n%s\n' "$status" "$(sed 's/^/    /' <<<"$out")" "$(sed 's/^/    /' <<<"$err")"
}
# expect NAME STATUS STDOUT STDERR: exact output of the last run.
expect() {
  if [ "$status" -eq "$2" ] && [ "$out" == "$3" ] && [ "$err" == "$4" ]; then pass; else
    fail "$1 (expected status $2, stdout \"$3\", stderr \"$4\")"
  fi
}
# expect_error NAME STATUS PATTERN: nothing on stdout, one line on stderr
# that matches the extended regular expression.
expect_error() {
  if [ "$status" -eq "$2" ] && [ -z "$out" ] && [ "$(wc -l <<<"$err")" -eq 1 ] && grep -Eq -- "$3" <<<"$err"; then
    pass
  else
    fail "$1 (expected status $2 and one line on stderr matching /$3/)"
  fi
}

add_reader_key() {
  win reg add "$legacy_key\\$1" /v CreateFileName /t REG_SZ /d "$2" /f >/dev/null &&
    win reg add "$legacy_key\\$1" /v HardwareID /t REG_SZ /d "$3" /f >/dev/null
}
clean_up() {
  win "$bin/readersim.exe" uninstall >/dev/null 2>&1
  win reg delete "$legacy_key" /f >/dev/null 2>&1
  WINEPREFIX=$prefix wineserver -k 2>/dev/null
  rm -rf "$scratch"
}
trap clean_up EXIT

bash "$source_dir/cmake/wine-prefix.sh" start "$prefix" || { echo "cannot start the prefix $prefix"; exit 1; }
win reg delete "$legacy_key" /f >/dev/null 2>&1

# ---- Command lines that are refused before the DLL is loaded.
while IFS='|' read -r name arguments pattern; do
  # shellcheck disable=SC2086  # the arguments are split on purpose
  run "$bin/vxcfg.exe" $arguments
  expect_error "$name" 2 "$pattern"
done <<'CASES'
no command||^vxcfg: no command given
unknown command|frobnicate|^vxcfg: unknown command "frobnicate"
argument after list|list extra|^vxcfg: list: unexpected argument "extra"
argument after tree|tree 1|^vxcfg: tree: unexpected argument "1"
argument after version|version --seconds 3|^vxcfg: version: unexpected argument
unknown watch option|watch --minutes 3|^vxcfg: watch: unknown option "--minutes"
seconds missing|watch --seconds|^vxcfg: watch: --seconds needs a whole number
seconds zero|watch --seconds 0|^vxcfg: watch: --seconds needs a whole number
seconds not a number|watch --seconds ten|^vxcfg: watch: --seconds needs a whole number
seconds negative|watch --seconds -5|^vxcfg: watch: --seconds needs a whole number
seconds with a unit|watch --seconds 5s|^vxcfg: watch: --seconds needs a whole number
seconds beyond a week|watch --seconds 604801|^vxcfg: watch: --seconds needs a whole number
CASES

run "$bin/vxcfg.exe" --help
if [ "$status" -eq 0 ] && grep -q '^usage: vxcfg COMMAND' <<<"$out" && [ -z "$err" ] &&
   grep -q '^  watch \[--seconds N\]' <<<"$out"; then pass; else fail "--help"; fi
run "$bin/vxcfg.exe" list --help
if [ "$status" -eq 0 ] && grep -q '^usage: vxcfg COMMAND' <<<"$out"; then pass; else fail "--help after a command"; fi

# ---- A copy of vxcfg.exe where no vxCfgMgr.dll is found, then beside stand-ins.
lonely=$scratch/lonely
mkdir -p "$lonely"
cp "$bin/vxcfg.exe" "$lonely/"
for command in version list tree "watch --seconds 1"; do
  # shellcheck disable=SC2086
  run_in "$lonely" ./vxcfg.exe $command
  expect_error "no DLL: $command" 1 '^vxcfg: cannot load vxCfgMgr\.dll \(error 126\)'
done

cp "$build/vxcfg-stubs/version-only/vxCfgMgr.dll" "$lonely/"
run_in "$lonely" ./vxcfg.exe version
expect_error "a DLL that lacks exports" 1 '^vxcfg: vxCfgMgr\.dll has no export CM_Get_Device_IDA$'

cp "$build/vxcfg-stubs/no-register/vxCfgMgr.dll" "$lonely/"
for command in list tree "watch --seconds 1"; do
  # shellcheck disable=SC2086
  run_in "$lonely" ./vxcfg.exe $command
  expect_error "failed registration: $command" 1 '^vxcfg: RegisterDeviceNotificationA failed'
done

# ---- The real DLL.
run "$bin/vxcfg.exe" version
expect "version" 0 "library           $(win winepath -w "$bin/vxCfgMgr.dll" 2>/dev/null | tr -d '\r')
FD_DllGetVersion  2.2.4.97
version resource  file 2.2.4.97, product 2.2.4.97" ""

run "$bin/vxcfg.exe" list
expect "list without readers" 0 "no readers present" ""
run "$bin/vxcfg.exe" tree
expect "tree without readers" 0 "no readers present" ""

# Two readers, and an instance between them whose hardware ID is not a USB
# reader's, which the library leaves out.
add_reader_key 0000 '\\.\vxUsbScan0000' 'USB\VID_FFFF&PID_0001' &&
  add_reader_key 0001 '\\.\vxUsbScan0001' 'PCI\VEN_FFFF' &&
  add_reader_key 0002 '\\.\vxUsbScan0002' 'USB\VID_FFFF&PID_0001' || { echo "cannot write the reader keys"; exit 1; }
two_readers='2 readers present
  0  Root\LEGACY_USBvxFP\0000  \\.\vxUsbScan0000
  1  Root\LEGACY_USBvxFP\0002  \\.\vxUsbScan0002'

run "$bin/vxcfg.exe" list
expect "list with two readers" 0 "$two_readers" ""

run "$bin/vxcfg.exe" tree
expect "tree with two readers" 0 'USB_CTRL  status 0x00000000  problem 0
  USB\ROOT_HUB  status 0x00000000  problem 0
    Root\LEGACY_USBvxFP\0000  status 0x00000000  problem 0
    Root\LEGACY_USBvxFP\0002  status 0x00000000  problem 0' ""

# ---- watch: messages that reach the window as readersim plugs and unplugs.
win "$bin/readersim.exe" install >/dev/null || { echo "readersim could not install its driver"; exit 1; }
win "$bin/readersim.exe" drop >/dev/null

# The watch output so far, with the times of day taken out.
watch_log=$scratch/watch
watch_output() { tr -d '\r' <"$watch_log" | sed -E 's/^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} /TIME /'; }
# Waits up to 10 s for the watch output to hold `lines` lines: the lines
# must reach the pipe while vxcfg runs, not when it ends.
wait_for_lines() {
  local lines=$1 tries=0
  while [ "$(watch_output | wc -l)" -lt "$lines" ]; do
    if [ $tries -ge 100 ]; then
      status=running out=$(watch_output) err=""
      fail "watch: line $lines did not reach the pipe in time"
      return
    fi
    sleep 0.1
    tries=$((tries + 1))
  done
}

WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all wine "$bin/vxcfg.exe" watch > >(cat >"$watch_log") 2>&1 &
watch_pid=$!
wait_for_lines 4
win "$bin/readersim.exe" plug 0003 --hardware-id 'USB\VID_FFFF&PID_0001' >/dev/null
wait_for_lines 9
win "$bin/readersim.exe" unplug 0000 >/dev/null
wait_for_lines 12
kill -INT "$watch_pid"
wait "$watch_pid"
status=$?
sleep 0.2  # the pipe's reader writes its last lines
out=$(watch_output)
err=""
expect "watch: an arrival and a removal, each with the list after it, until Ctrl+C" 0 'watching reader arrivals and removals until Ctrl+C
'"$two_readers"'
TIME arrival \\.\vxUsbScan0003
3 readers present
  0  Root\LEGACY_USBvxFP\0000  \\.\vxUsbScan0000
  1  Root\LEGACY_USBvxFP\0002  \\.\vxUsbScan0002
  2  Root\LEGACY_USBvxFP\0003  \\.\vxUsbScan0003
TIME removal \\.\vxUsbScan0000
2 readers present
  0  Root\LEGACY_USBvxFP\0002  \\.\vxUsbScan0002
  1  Root\LEGACY_USBvxFP\0003  \\.\vxUsbScan0003
watch ended (Ctrl+C)' ""

# The time limit ends the watch by itself.
started=$(date +%s)
run "$bin/vxcfg.exe" watch --seconds 2
took=$(($(date +%s) - started))
expect "watch --seconds 2" 0 'watching reader arrivals and removals for 2 s (Ctrl+C ends)
2 readers present
  0  Root\LEGACY_USBvxFP\0002  \\.\vxUsbScan0002
  1  Root\LEGACY_USBvxFP\0003  \\.\vxUsbScan0003
watch ended (time limit)' ""
if [ "$took" -ge 2 ] && [ "$took" -le 6 ]; then pass; else fail "watch --seconds 2 took $took s"; fi

printf '%d passed, %d failed\n' "$passed" "$failed"
[ "$failed" -eq 0 ]
