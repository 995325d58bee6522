#!/bin/sh
# The wake-mask check tried on wake_samples.c: it must fail, naming mingw-w64's
# QS_ALLINPUT (0x4ff, its QS_RAWINPUT bit), the Windows 2000 peek flag and the
# mask that cannot be told, and pass the wait with NT 4.0's own bits.
# Usage: check-wake-samples.sh OBJDUMP SAMPLES_EXE
here=$(cd "$(dirname "$0")" && pwd)
output=$(sh "$here/check-wake-masks.sh" "$1" "$2")
code=$?
printf '%s\n' "$output"
status=0
[ $code -eq 1 ] || { echo "FAILED: the check exited $code on the samples, not 1"; status=1; }
for expected in \
  'MsgWaitForMultipleObjects called with 0x4ff, whose bits 0x400 Windows NT 4.0 does not know (it knows 0xff): QS_RAWINPUT (0x400) came with Windows XP' \
  'MsgWaitForMultipleObjects called with 0x48$' \
  'PeekMessageA called with 0x400001, whose bits 0x400000 Windows NT 4.0 does not know (it knows 0x3)' \
  'GetQueueStatus called with a flag argument (argument 1) that cannot be told'; do
  printf '%s\n' "$output" | grep -q -- "$expected" || { echo "FAILED: no line with: $expected"; status=1; }
done
[ $status -eq 0 ] && echo "the wake-mask check finds every sample"
exit $status
