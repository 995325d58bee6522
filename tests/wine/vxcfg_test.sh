#!/bin/bash
# vxcfg end to end: each command against vxCfgMgr.dll, a known registry and
# the simulated reader driver, and its failure paths (no DLL, a DLL that lacks
# exports, a registration that fails, bad command lines, a Wine prefix without
# its headless display setting), checked by output and exit status; and
# readersim's warning of a wineserver that is not persistent, which needs a
# prefix whose server it may stop.  check
# runs with the driver absent, running and stopped, against instance keys of
# every kind.  Runs in a Wine prefix of its own, so that the reader keys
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
# The last run's output without check's report of the processes that share
# the driver's events, whose process ids differ from run to run (the tests
# of several processes, tests/wine/notify_share_test.cpp, check it).
drop_sharing() {
  out=$(awk '/^processes sharing the reader driver.s events$/ { skip = 1; next } skip { if ($0 == "") skip = 0; next } { print }' <<<"$out")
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
# add_value KEY VALUE TYPE DATA: one value of an instance key.
add_value() { win reg add "$legacy_key\\$1" /v "$2" /t "$3" /d "$4" /f >/dev/null; }
# The bytes of a text in hexadecimal, as reg add takes REG_BINARY data.
hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
# expect_lines NAME STATUS: the last run ended with STATUS and its stdout holds
# each line given on stdin, whole.
expect_lines() {
  local missing=""
  while IFS= read -r line; do
    grep -qxF -- "$line" <<<"$out" || missing="$missing
    $line"
  done
  if [ "$status" -eq "$2" ] && [ -z "$missing" ]; then pass; else fail "$1 (expected status $2 and the lines:$missing)"; fi
}
headless_graphics() { win reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1; }
clean_up() {
  headless_graphics
  win "$bin/readersim.exe" uninstall >/dev/null 2>&1
  win reg delete "$legacy_key" /f >/dev/null 2>&1
  WINEPREFIX=$prefix wineserver -k 2>/dev/null
  rm -rf "$scratch"
}
trap clean_up EXIT

bash "$source_dir/cmake/wine-prefix.sh" start "$prefix" || { echo "cannot start the prefix $prefix"; exit 1; }
win reg delete "$legacy_key" /f >/dev/null 2>&1

# ---- Command lines, each with its exit status and the first line it prints
# (on stdout for status 0, where stderr stays empty; on stderr otherwise,
# where it is the only line and stdout stays empty).  None loads the DLL.
while IFS='|' read -r name arguments expected_status pattern; do
  # shellcheck disable=SC2086  # the arguments are split on purpose
  run "$bin/vxcfg.exe" $arguments
  if [ "$expected_status" -eq 0 ]; then first=$(head -1 <<<"$out"); quiet=$err; else first=$err; quiet=$out; fi
  if [ "$status" -eq "$expected_status" ] && [ -z "$quiet" ] && [ "$(wc -l <<<"$first")" -eq 1 ] &&
     grep -Eq -- "$pattern" <<<"$first"; then pass; else
    fail "$name: vxcfg $arguments (expected status $expected_status, first line /$pattern/)"
  fi
done <<'CASES'
no command||2|^vxcfg: no command given \(vxcfg --help lists the commands\)$
unknown command|frobnicate|2|^vxcfg: unknown command "frobnicate" \(vxcfg --help lists the commands\)$
argument after list|list extra|2|^vxcfg: list: unexpected argument "extra" \(vxcfg help list shows its usage\)$
argument after tree|tree 1|2|^vxcfg: tree: unexpected argument "1" \(vxcfg help tree shows its usage\)$
argument after version|version extra|2|^vxcfg: version: unexpected argument "extra" \(vxcfg help version shows its usage\)$
option of another command|version --seconds 3|2|^vxcfg: version: unknown option "--seconds" \(vxcfg help version shows its usage\)$
argument after check|check 0000|2|^vxcfg: check: unexpected argument "0000" \(vxcfg help check shows its usage\)$
--version with more|--version list|2|^vxcfg: --version: unexpected argument "list" \(vxcfg --help lists the commands\)$
help of no command|help frobnicate|2|^vxcfg: unknown command "frobnicate" \(vxcfg --help lists the commands\)$
help with more|help list extra|2|^vxcfg: help: unexpected argument "extra" \(vxcfg --help lists the commands\)$
seconds in capitals, value missing|WATCH --SECONDS|2|^vxcfg: watch: --seconds needs a value \(vxcfg help watch shows its usage\)$
unknown watch option|watch --minutes 3|2|^vxcfg: watch: unknown option "--minutes" \(vxcfg help watch shows its usage\)$
unknown watch option with a value|watch --minutes=3|2|^vxcfg: watch: unknown option "--minutes" \(vxcfg help watch shows its usage\)$
argument after watch|watch 5|2|^vxcfg: watch: unexpected argument "5" \(vxcfg help watch shows its usage\)$
seconds twice|watch --seconds 1 --seconds=2|2|^vxcfg: watch: --seconds given twice \(vxcfg help watch shows its usage\)$
seconds zero|watch --seconds 0|2|^vxcfg: watch: --seconds needs a whole number from 1 to 604800 \(vxcfg help watch shows its usage\)$
seconds zero, joined|watch --seconds=0|2|^vxcfg: watch: --seconds needs a whole number from 1 to 604800
seconds empty, joined|watch --seconds=|2|^vxcfg: watch: --seconds needs a whole number from 1 to 604800
seconds not a number|watch --seconds ten|2|^vxcfg: watch: --seconds needs a whole number
seconds negative|watch --seconds -5|2|^vxcfg: watch: --seconds needs a whole number
seconds with a unit|watch --seconds 5s|2|^vxcfg: watch: --seconds needs a whole number
seconds beyond a week|watch --seconds 604801|2|^vxcfg: watch: --seconds needs a whole number
help|--help|0|^usage: vxcfg COMMAND \[OPTIONS\]$
help as a word|help|0|^usage: vxcfg COMMAND \[OPTIONS\]$
help in capitals|HELP|0|^usage: vxcfg COMMAND \[OPTIONS\]$
help as -h|-h|0|^usage: vxcfg COMMAND \[OPTIONS\]$
help as /?|/?|0|^usage: vxcfg COMMAND \[OPTIONS\]$
help of a command|help list|0|^usage: vxcfg list$
help of a command in capitals|HELP WATCH|0|^usage: vxcfg watch \[--seconds N\]$
help after a command|list --help|0|^usage: vxcfg list$
help after an option|watch --seconds 5 --help|0|^usage: vxcfg watch \[--seconds N\]$
help after a bad option|watch --minutes 3 --help|0|^usage: vxcfg watch \[--seconds N\]$
help as /? after a command|check /?|0|^usage: vxcfg check$
help through --help of a command|--help version|0|^usage: vxcfg version$
version|--version|0|^vxcfg 2\.2\.4\.97 \(vxcfg version shows the library's\)$
version in capitals|--Version|0|^vxcfg 2\.2\.4\.97 \(vxcfg version shows the library's\)$
CASES

# The whole help lists every command and the exit statuses; a command's help
# ends with the exit statuses too.
run "$bin/vxcfg.exe" --help
if grep -q '^  watch \[--seconds N\]' <<<"$out" && grep -q '^  check ' <<<"$out" && grep -q '^  help \[COMMAND\]' <<<"$out" &&
   grep -q '^exit status: 0 on success; 1 when' <<<"$out" && grep -q '2 for a bad command line\.$' <<<"$out"; then pass; else
  fail "--help lists the commands and the exit statuses"
fi
run "$bin/vxcfg.exe" watch --help
if grep -q '^exit status: 0 on success' <<<"$out" && grep -q '604800' <<<"$out"; then pass; else
  fail "watch --help gives its range and the exit statuses"
fi

# ---- A copy of vxcfg.exe where no vxCfgMgr.dll is found, then beside stand-ins.
lonely=$scratch/lonely
mkdir -p "$lonely"
cp "$bin/vxcfg.exe" "$lonely/"
for command in version list tree "watch --seconds 1" check; do
  # shellcheck disable=SC2086
  run_in "$lonely" ./vxcfg.exe $command
  expect_error "no DLL: $command" 1 '^vxcfg: cannot load vxCfgMgr\.dll \(error 126\)'
done

cp "$build/vxcfg-stubs/version-only/vxCfgMgr.dll" "$lonely/"
run_in "$lonely" ./vxcfg.exe version
expect_error "a DLL that lacks exports" 1 '^vxcfg: vxCfgMgr\.dll has no export CM_Get_Device_IDA$'

cp "$build/vxcfg-stubs/no-register/vxCfgMgr.dll" "$lonely/"
# No driver is installed yet: list, tree and watch warn first.
for command in list tree "watch --seconds 1"; do
  # shellcheck disable=SC2086
  run_in "$lonely" ./vxcfg.exe $command
  if [ "$status" -eq 1 ] && [ -z "$out" ] && [ "$(wc -l <<<"$err")" -eq 2 ] &&
     grep -q '^vxcfg: warning: the reader driver' <<<"$err" && grep -q '^vxcfg: RegisterDeviceNotificationA failed' <<<"$err"
  then pass; else fail "failed registration: $command"; fi
done
# check still reports what it saw without the library's listing.
run_in "$lonely" ./vxcfg.exe check
expect_lines "failed registration: check" 1 <<'LINES'
  none: the library gave no listing
  the library gave no listing of its readers
LINES
grep -q '^vxcfg: RegisterDeviceNotificationA failed' <<<"$err" && pass || fail "failed registration: check names it"

# ---- The real DLL.
run "$bin/vxcfg.exe" version
expect "version" 0 "library           $(win winepath -w "$bin/vxCfgMgr.dll" 2>/dev/null | tr -d '\r')
FD_DllGetVersion  2.2.4.97
version resource  file 2.2.4.97, product 2.2.4.97" ""

# No driver yet: list and tree warn on stderr, their output and status as ever.
no_driver="the reader driver's device \\\\.\\vxUsbScanPnP cannot be opened (error 2: no such device: the reader driver is not installed or not started); no reader arrival or removal will be reported"
run "$bin/vxcfg.exe" list
expect "list without readers" 0 "no readers present" "vxcfg: warning: $no_driver"
run "$bin/vxcfg.exe" tree
expect "tree without readers" 0 "no readers present" "vxcfg: warning: $no_driver"
run "$bin/vxcfg.exe" check
expect_lines "check without the reader layout's key" 1 <<'LINES'
  the key does not exist: no reader is recorded
  none
check: 1 problem found
LINES

# Two readers, and an instance between them whose hardware ID is not a USB
# reader's, which the library leaves out.
add_reader_key 0000 '\\.\vxUsbScan0000' 'USB\VID_FFFF&PID_0001' &&
  add_reader_key 0001 '\\.\vxUsbScan0001' 'PCI\VEN_FFFF' &&
  add_reader_key 0002 '\\.\vxUsbScan0002' 'USB\VID_FFFF&PID_0001' || { echo "cannot write the reader keys"; exit 1; }
two_readers='2 readers present
  index  device ID                   device path
  0      "Root\LEGACY_USBvxFP\0000"  "\\.\vxUsbScan0000"
  1      "Root\LEGACY_USBvxFP\0002"  "\\.\vxUsbScan0002"'

for command in list LIST List; do
  run "$bin/vxcfg.exe" $command
  expect "$command with two readers" 0 "$two_readers" "vxcfg: warning: $no_driver"
done

run "$bin/vxcfg.exe" tree
expect "tree with two readers" 0 'USB_CTRL  status 0x00000000  problem 0
  USB\ROOT_HUB  status 0x00000000  problem 0
    Root\LEGACY_USBvxFP\0000  status 0x00000000  problem 0
    Root\LEGACY_USBvxFP\0002  status 0x00000000  problem 0' "vxcfg: warning: $no_driver"

# ---- check with no driver installed: the instance keys judged, the
# library's listing beside them, and the driver named as the problem.
no_device='cannot be opened (error 2: no device at this path: the reader is not connected, or its driver did not make the device)'
run "$bin/vxcfg.exe" check
drop_sharing
expect "check without the driver" 1 'reader driver
  \\.\vxUsbScanPnP  cannot be opened (error 2: no such device: the reader driver is not installed or not started)

instance keys under HKLM\System\CurrentControlSet\Enum\Root\LEGACY_USBvxFP
  key   verdict   reason or reader
  0000  accepted  listed as reader 0
  0001  skipped   HardwareID "PCI\VEN_FFFF" does not begin USB\VID
  0002  accepted  listed as reader 1

readers the library lists
  index  device ID                   device path          open
  0      "Root\LEGACY_USBvxFP\0000"  "\\.\vxUsbScan0000"  '"$no_device"'
  1      "Root\LEGACY_USBvxFP\0002"  "\\.\vxUsbScan0002"  '"$no_device"'

problems
  '"$no_driver"'

check: 1 problem found' ""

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
wait_for_lines 5
win "$bin/readersim.exe" plug 0003 --hardware-id 'USB\VID_FFFF&PID_0001' >/dev/null
wait_for_lines 11
win "$bin/readersim.exe" unplug 0000 >/dev/null
wait_for_lines 16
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
  index  device ID                   device path
  0      "Root\LEGACY_USBvxFP\0000"  "\\.\vxUsbScan0000"
  1      "Root\LEGACY_USBvxFP\0002"  "\\.\vxUsbScan0002"
  2      "Root\LEGACY_USBvxFP\0003"  "\\.\vxUsbScan0003"
TIME removal \\.\vxUsbScan0000
2 readers present
  index  device ID                   device path
  0      "Root\LEGACY_USBvxFP\0002"  "\\.\vxUsbScan0002"
  1      "Root\LEGACY_USBvxFP\0003"  "\\.\vxUsbScan0003"
watch ended (Ctrl+C)' ""

# The time limit ends the watch by itself.
started=$(date +%s)
run "$bin/vxcfg.exe" watch --seconds 2
took=$(($(date +%s) - started))
expect "watch --seconds 2" 0 'watching reader arrivals and removals for 2 s (Ctrl+C ends)
2 readers present
  index  device ID                   device path
  0      "Root\LEGACY_USBvxFP\0002"  "\\.\vxUsbScan0002"
  1      "Root\LEGACY_USBvxFP\0003"  "\\.\vxUsbScan0003"
watch ended (time limit)' ""
if [ "$took" -ge 2 ] && [ "$took" -le 6 ]; then pass; else fail "watch --seconds 2 took $took s"; fi

# ---- check with the driver running, against instance keys of every kind.
# 0000's device path is the driver's own device, so that one reader path opens.
win reg delete "$legacy_key" /f >/dev/null 2>&1
good_id='USB\VID_FFFF&PID_0001'
long_name=$(printf 'z%.0s' $(seq 128))  # enumerated last: the registry goes by name
add_reader_key 0000 '\\.\vxUsbScanPnP' "$good_id" &&
  add_reader_key 0001 '\\.\vxUsbScan0001' "$good_id" &&
  add_value 0002 HardwareID REG_SZ "$good_id" &&
  add_reader_key 0003 'C:\vxUsbScan3' "$good_id" &&
  add_reader_key 0004 '\\.\' "$good_id" &&
  add_reader_key 0005 "\\\\.\\$(printf 'p%.0s' $(seq 125))" "$good_id" &&
  add_value 0006 CreateFileName REG_SZ '\\.\vxUsbScan6' &&
  add_value 0007 CreateFileName REG_SZ '\\.\vxUsbScan7' && add_value 0007 HardwareID REG_BINARY "$(hex 'USB\VI')" &&
  add_reader_key 0008 '\\.\vxUsbScan8' 'PCI\VEN_FFFF' &&
  add_value 0009 CreateFileName REG_SZ '\\.\vxUsbScan9' &&
  add_value 0009 HardwareID REG_BINARY "$(hex "USB\\VID$(printf 'h%.0s' $(seq 121))")" &&
  add_value 000A CreateFileName REG_DWORD 5 && add_value 000A HardwareID REG_SZ "$good_id" &&
  add_reader_key "$long_name" '\\.\vxUsbScanZ' "$good_id" || { echo "cannot write the keys for check"; exit 1; }
run "$bin/vxcfg.exe" check
drop_sharing
expect "check with the driver running and keys of every kind" 0 'reader driver
  \\.\vxUsbScanPnP  opens: the driver is running

instance keys under HKLM\System\CurrentControlSet\Enum\Root\LEGACY_USBvxFP
  key                          verdict   reason or reader
  0000                         accepted  listed as reader 0
  0001                         accepted  listed as reader 1
  0002                         skipped   no value CreateFileName (the reader'"'"'s device path)
  0003                         skipped   CreateFileName "C:\vxUsbScan3" does not begin \\.\
  0004                         skipped   CreateFileName "\\.\" is too short: 5 bytes, where a device path needs \\.\, a name and its ending zero (6 at least)
  0005                         skipped   CreateFileName of 130 bytes does not fit, with its ending zero, in the 128 bytes the library reads
  0006                         skipped   no value HardwareID
  0007                         skipped   HardwareID "USB\VI" (a REG_BINARY value, not a string) is too short: 6 bytes, fewer than the 7 of USB\VID
  0008                         skipped   HardwareID "PCI\VEN_FFFF" does not begin USB\VID
  0009                         skipped   HardwareID of 128 bytes (a REG_BINARY value, not a string) does not fit, with its ending zero, in the 128 bytes the library reads
  000A                         skipped   CreateFileName "\x05\x00\x00\x00" (a REG_DWORD value, not a string) is too short: 4 bytes, where a device path needs \\.\, a name and its ending zero (6 at least)
  zzzzzzzzzzzzzzzzzzzzzzzz...  skipped   the key name has 128 characters; the library reads names of at most 127

readers the library lists
  index  device ID                   device path          open
  0      "Root\LEGACY_USBvxFP\0000"  "\\.\vxUsbScanPnP"   opens
  1      "Root\LEGACY_USBvxFP\0001"  "\\.\vxUsbScan0001"  '"$no_device"'

check: no problem found' ""

# An instance that the library accepts but does not hand out: the check fails
# and says why.
add_reader_key 0010 '\\.\Elsewhere0' "$good_id" || { echo "cannot write key 0010"; exit 1; }
run "$bin/vxcfg.exe" check
expect_lines "check with an accepted instance that is not listed" 1 <<'LINES'
  0010                         accepted  not listed by the library
  instance "0010" is accepted, but the library does not list it: its CreateFileName does not begin \\.\vxUsbScan, and only such device paths are handed out
check: 1 problem found
LINES
win reg delete "$legacy_key\\0010" /f >/dev/null 2>&1

# A device path with a trailing space: list and check quote paths and device
# IDs, so that it shows.
add_reader_key 0011 '\\.\vxUsbScan0011 ' "$good_id" || { echo "cannot write key 0011"; exit 1; }
for command in list check; do
  run "$bin/vxcfg.exe" $command
  if grep -F '"Root\LEGACY_USBvxFP\0011"' <<<"$out" | grep -qF '"\\.\vxUsbScan0011 "'; then pass; else
    fail "$command shows the trailing space of a device path"
  fi
done
win reg delete "$legacy_key\\0011" /f >/dev/null 2>&1

# Key names whose device ID (Root\LEGACY_USBvxFP\ and the name) has 63 and 64
# characters: both are readers the library lists, but the driver's event
# record carries 63 at most, so check names the second alone, whole, as a
# problem: no arrival or removal can name that reader.
name43=$(printf 'n%.0s' $(seq 43))
name44=$(printf 'm%.0s' $(seq 44))
add_reader_key "$name43" '\\.\vxUsbScanN' "$good_id" && add_reader_key "$name44" '\\.\vxUsbScanM' "$good_id" ||
  { echo "cannot write the keys with long names"; exit 1; }
run "$bin/vxcfg.exe" check
expect_lines "check with a device ID too long for the driver's events" 1 <<LINES
  key "$name44": its device ID, Root\\LEGACY_USBvxFP\\ and the key name, has 64 characters, more than the 63 that the driver's event record carries: the driver's arrivals and removals can never name this reader (key names of up to 43 characters fit)
check: 1 problem found
LINES
[ "$(grep -c "can never name this reader" <<<"$out")" -eq 1 ] && pass || fail "only the 64-character device ID is named"
win reg delete "$legacy_key\\$name43" /f >/dev/null 2>&1
win reg delete "$legacy_key\\$name44" /f >/dev/null 2>&1

# A good instance enumerated after a key name too long for the library: the
# library either lists it or its enumeration ended at the long name, which the
# check then names as the likely cause.
add_reader_key "$(printf 'A%.0s' $(seq 128))" '\\.\vxUsbScanA' "$good_id" &&
  add_reader_key B000 '\\.\vxUsbScanB' "$good_id" || { echo "cannot write the keys after a long name"; exit 1; }
run "$bin/vxcfg.exe" check
if grep -qE '^  B000 +accepted  listed as reader [0-9]+$' <<<"$out"; then
  [ "$status" -eq 0 ] && pass || fail "check with B000 listed after a long key name"
else
  expect_lines "check with B000 not listed after a long key name" 1 <<'LINES'
  instance "B000" is accepted, but the library does not list it: a key name before it is too long for the library, whose enumeration may end there
LINES
fi
win reg delete "$legacy_key\\$(printf 'A%.0s' $(seq 128))" /f >/dev/null 2>&1
win reg delete "$legacy_key\\B000" /f >/dev/null 2>&1

# ---- The driver stopped: check names it, and watch warns that nothing will come.
win "$bin/readersim.exe" stop >/dev/null || { echo "readersim could not stop its driver"; exit 1; }
run "$bin/vxcfg.exe" check
expect_lines "check with the driver stopped" 1 <<LINES
  \\\\.\\vxUsbScanPnP  cannot be opened (error 2: no such device: the reader driver is not installed or not started)
  0      "Root\\LEGACY_USBvxFP\\0000"  "\\\\.\\vxUsbScanPnP"   $no_device
  $no_driver
check: 1 problem found
LINES
run "$bin/vxcfg.exe" watch --seconds 1
if [ "$status" -eq 0 ] && [ "$err" == "vxcfg: warning: $no_driver" ] &&
   [ "$(head -1 <<<"$out")" == "watching reader arrivals and removals for 1 s (Ctrl+C ends)" ]; then pass; else
  fail "watch with the driver stopped warns at its start"
fi
win "$bin/readersim.exe" start >/dev/null || { echo "readersim could not start its driver"; exit 1; }
run "$bin/vxcfg.exe" watch --seconds=1
if [ "$status" -eq 0 ] && [ -z "$err" ]; then pass; else fail "watch with the driver running has no warning"; fi

# ---- A prefix without the headless display setting: the window error says
# what to set.  The display driver is chosen when the wineserver starts.
win "$bin/readersim.exe" uninstall >/dev/null 2>&1
win reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f >/dev/null 2>&1
display=${DISPLAY-}
unset DISPLAY
bash "$source_dir/cmake/wine-prefix.sh" start "$prefix"
for command in list check; do
  run "$bin/vxcfg.exe" $command
  if [ "$status" -eq 1 ] &&
     grep -qF "under Wine without a display, set HKCU\\Software\\Wine\\Drivers value Graphics to null" <<<"$err"
  then pass; else fail "$command without a display names the Graphics setting"; fi
done
[ -z "$display" ] || export DISPLAY=$display
headless_graphics
bash "$source_dir/cmake/wine-prefix.sh" start "$prefix"
run "$bin/vxcfg.exe" list
expect "list once the setting is back" 0 '2 readers present
  index  device ID                   device path
  0      "Root\LEGACY_USBvxFP\0000"  "\\.\vxUsbScanPnP"
  1      "Root\LEGACY_USBvxFP\0001"  "\\.\vxUsbScan0001"' "vxcfg: warning: $no_driver"

# ---- readersim under Wine: without a persistent wineserver, install, start
# and plug say that the driver stops with the last Wine program, and it does;
# with one they say nothing of it.
wine_warning='warning: under Wine no persistent wineserver serves this prefix'
WINEPREFIX=$prefix wineserver -k 2>/dev/null
WINEPREFIX=$prefix wineserver -w 2>/dev/null
run "$bin/readersim.exe" install
if [ "$status" -eq 0 ] && grep -q '^readersim: installed and started the driver' <<<"$out" &&
   [ "$(wc -l <<<"$err")" -eq 1 ] && grep -qF "readersim: $wine_warning" <<<"$err"; then pass; else
  fail "readersim install without a persistent wineserver warns"
fi
WINEPREFIX=$prefix wineserver -w 2>/dev/null  # the last program has ended: the server ends, the driver with it
bash "$source_dir/cmake/wine-prefix.sh" start "$prefix"
run "$bin/readersim.exe" plug 0100 --no-registry
if [ "$status" -eq 1 ] && grep -q 'the driver is not running' <<<"$err" && ! grep -qF "$wine_warning" <<<"$err"; then pass; else
  fail "the driver stopped with the non-persistent wineserver, and a persistent one draws no warning"
fi
for arguments in start "plug 0100" "unplug 0100"; do
  # shellcheck disable=SC2086
  run "$bin/readersim.exe" $arguments
  if [ "$status" -eq 0 ] && [ -z "$err" ]; then pass; else fail "readersim $arguments with a persistent wineserver"; fi
done
win "$bin/readersim.exe" uninstall >/dev/null 2>&1

printf '%d passed, %d failed\n' "$passed" "$failed"
[ "$failed" -eq 0 ]
