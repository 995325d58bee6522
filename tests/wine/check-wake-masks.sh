#!/bin/sh
# Fails when a binary passes a message-queue flag that Windows NT 4.0 does not
# know to the functions that take one.  User32 before Windows XP refuses a wake
# mask with a bit it does not know (QS_RAWINPUT, 0x400, which mingw-w64's
# QS_INPUT and QS_ALLINPUT hold), so such a wait fails at once on NT 4.0 while
# Wine accepts it.
#
#   MsgWaitForMultipleObjects   its 5th argument, the wake mask: bits of 0xFF only
#   MsgWaitForMultipleObjectsEx its 4th argument, likewise (the function itself
#                               is not on NT 4.0: the import check fails it too)
#   GetQueueStatus              its argument, likewise
#   PeekMessageA / PeekMessageW its 5th argument: PM_NOREMOVE, PM_REMOVE and
#                               PM_NOYIELD only (bits of 0x3; the PM_QS_ flags
#                               came with Windows 2000)
#
# It reads the binary's import table for the address of each function's import
# slot, disassembles every code section (a stripped binary too: no symbols are
# needed) and follows, instruction by instruction, which register or frame
# slot holds a function's address and which constant each argument slot of the
# stack holds (movl $N,OFF(%esp), push $N, a register known to hold N).  At
# each call of one of these functions the flag argument must be a constant
# with known bits only: a flag that cannot be told fails as well, and so does
# an imported function of the four whose call is never found.
# Usage: check-wake-masks.sh OBJDUMP BINARY
set -eu
objdump=$1 binary=$2
name=$(basename "$binary")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "slot-address function argument-index allowed-mask" for each function of the
# four that the binary imports.
"$objdump" -p "$binary" > "$work/headers"
awk '
  function hexval(s,   i, n) { n = 0; s = tolower(s); sub(/^0x/, "", s)
    for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return n }
  /^ImageBase/ { base = hexval($2) }
  # A descriptor line of the import directory: vma, hint table, stamp, chain, name, first thunk.
  /^ [0-9a-f]+\t[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ [0-9a-f]+ [0-9a-f]+$/ { thunk = hexval($6); slot = 0; next }
  /^[ \t]*DLL Name:/ { dll = tolower($3); next }
  /^[ \t]*vma:/ { next }
  dll == "user32.dll" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ {
    function_ = $3; address = base + thunk + 4 * slot; slot++
    if (function_ == "MsgWaitForMultipleObjects") print address, function_, 5, 255
    else if (function_ == "MsgWaitForMultipleObjectsEx") print address, function_, 4, 255
    else if (function_ == "GetQueueStatus") print address, function_, 1, 255
    else if (function_ == "PeekMessageA" || function_ == "PeekMessageW") print address, function_, 5, 3
    next }
  dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { slot++ }' "$work/headers" > "$work/functions"
if [ ! -s "$work/functions" ]; then
  echo "$name: imports none of MsgWaitForMultipleObjects(Ex), GetQueueStatus, PeekMessageA/W"
  exit 0
fi

"$objdump" -h "$binary" | awk '$1 ~ /^[0-9]+$/ && NF >= 6 { section = $2; getline flags
  if (flags ~ /CODE/) print section }' > "$work/code"
: > "$work/disassembly"
while read -r section; do
  "$objdump" -d -w -z -j "$section" "$binary" >> "$work/disassembly"
done < "$work/code"

# The import thunks (jmp *SLOT) that direct calls go through, as a DLL's
# calls do: "thunk-address function argument-index allowed-mask".
awk -v functions="$work/functions" '
  function hexval(s,   i, n) { n = 0; s = tolower(s); sub(/^\*?0x/, "", s)
    for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return n }
  BEGIN { while ((getline line < functions) > 0) { split(line, f, " "); entry[f[1]] = f[2] " " f[3] " " f[4] } }
  /^ *[0-9a-f]+:\t/ {
    line = $0; sub(/^ */, "", line); split(line, part, "\t")
    if (part[3] ~ /^jmp +\*0x[0-9a-f]+$/) {
      target = part[3]; sub(/^jmp +/, "", target); a = hexval(target)
      if (a in entry) { address = part[1]; sub(/:$/, "", address); print "thunk", hexval(address), entry[a] }
    }
  }' "$work/disassembly" > "$work/thunks"

awk -v binary="$name" -v functions="$work/functions" -v thunks="$work/thunks" '
  function hexval(s,   i, n, negative) { n = 0; s = tolower(s); negative = 0
    if (substr(s, 1, 1) == "-") { negative = 1; s = substr(s, 2) }
    sub(/^\$/, "", s); sub(/^0x/, "", s)
    for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return negative ? -n : n }
  # Bits of v outside mask (both below 2^32).
  function extra_bits(v, mask,   bit, out) { out = 0
    for (bit = 1; bit <= 2147483648; bit *= 2) {
      if (int(v / bit) % 2 == 1 && int(mask / bit) % 2 == 0) out += bit }
    return out }
  function forget_stack() { for (k in stack) delete stack[k]; pushes = 0 }
  # What an operand holds: "=N" a constant, "@F" the address of function F, "" unknown.
  function value_of(operand) {
    if (operand ~ /^\$/) return "=" (hexval(operand) % 4294967296 + 4294967296) % 4294967296
    if (operand ~ /^%e[a-z][a-z]$/) return (operand in reg) ? reg[operand] : ""
    if (operand ~ /^0x[0-9a-f]+$/) return (hexval(operand) in slot_of) ? "@" slot_of[hexval(operand)] : ""
    if (operand ~ /\(%ebp\)$/) return (operand in frame) ? frame[operand] : ""
    return ""
  }
  BEGIN {
    while ((getline line < functions) > 0) {
      split(line, f, " "); slot_of[f[1]] = f[2]; argument[f[2]] = f[3]; allowed[f[2]] = f[4]; calls[f[2]] = 0
    }
    while ((getline line < thunks) > 0) { split(line, f, " "); thunk_of[f[2]] = f[3] }
    status = 0
  }
  /^ *[0-9a-f]+:\t/ {
    line = $0; sub(/^ */, "", line)
    n = split(line, part, "\t")
    address = part[1]; sub(/:$/, "", address)
    text = (n >= 3) ? part[3] : ""
    sub(/ *#.*$/, "", text); sub(/ +<[^>]*>$/, "", text)
    mnemonic = text; sub(/ .*/, "", mnemonic)
    operands = text; sub(/^[^ ]+ +/, "", operands)
    if (operands == text) operands = ""
    # AT&T order: source, destination (commas inside parentheses belong to an operand).
    source = ""; target = operands
    depth = 0
    for (i = 1; i <= length(operands); i++) {
      c = substr(operands, i, 1)
      if (c == "(") depth++; else if (c == ")") depth--
      else if (c == "," && depth == 0) { source = substr(operands, 1, i - 1); target = substr(operands, i + 1); break }
    }
    if (mnemonic ~ /^call/) {
      callee = ""
      if (target ~ /^\*0x[0-9a-f]+$/) { a = hexval(substr(target, 2)); if (a in slot_of) callee = slot_of[a] }
      else if (target ~ /^0x[0-9a-f]+$/) { a = hexval(target); if (a in thunk_of) callee = thunk_of[a] }
      else if (target ~ /^\*%e[a-z][a-z]$/ || target ~ /^\*-?0x[0-9a-f]+\(%ebp\)$/) {
        v = value_of(substr(target, 2)); if (v ~ /^@/) callee = substr(v, 2) }
      if (callee != "") {
        calls[callee]++
        k = argument[callee]
        offset = 4 * (k - 1)
        if (pushes >= k) v = pushed[pushes - k + 1]
        else v = (offset in stack) ? stack[offset] : ""
        if (v !~ /^=/) {
          printf "%s: %s: %s called with a flag argument (argument %d) that cannot be told\n", binary, address, callee, k
          status = 1
        } else {
          value = substr(v, 2) + 0
          extra = extra_bits(value, allowed[callee])
          if (extra != 0) {
            printf "%s: %s: %s called with 0x%x, whose bits 0x%x Windows NT 4.0 does not know (it knows 0x%x)%s\n",
              binary, address, callee, value, extra, allowed[callee],
              (extra >= 1024 && int(extra / 1024) % 2 == 1) ? ": QS_RAWINPUT (0x400) came with Windows XP" : ""
            status = 1
          } else {
            printf "%s: %s: %s called with 0x%x\n", binary, address, callee, value
          }
        }
      }
      # A call clobbers the caller-saved registers and ends the argument area.
      delete reg["%eax"]; delete reg["%ecx"]; delete reg["%edx"]
      forget_stack()
      next
    }
    if (mnemonic ~ /^ret/ || mnemonic ~ /^leave/) { for (r in reg) delete reg[r]; forget_stack(); next }
    if (mnemonic ~ /^push/) { pushed[++pushes] = value_of(operands); next }
    if (mnemonic ~ /^pop/) { if (pushes > 0) pushes--; if (operands ~ /^%e/) delete reg[operands]; next }
    if (target ~ /\(%esp\)$/ && mnemonic ~ /^mov/) {
      o = target; sub(/\(%esp\)$/, "", o); offset = (o == "") ? 0 : hexval(o)
      stack[offset] = value_of(source); next
    }
    if (target == "%esp") { forget_stack(); next }
    if (target ~ /\(%ebp\)$/ && mnemonic ~ /^mov/) { frame[target] = value_of(source); next }
    if (target ~ /\(%ebp\)$/) { delete frame[target]; next }
    if (target ~ /^%e[a-z][a-z]$/) {
      if (mnemonic ~ /^mov/ && mnemonic !~ /^mov[sz]/) reg[target] = value_of(source)
      else if (mnemonic ~ /^xor/ && source == target) reg[target] = "=0"
      else if (mnemonic ~ /^or/ && source == "$0xffffffff") reg[target] = "=4294967295"
      else if (mnemonic !~ /^(cmp|test)/) delete reg[target]
      next
    }
    # A write to a part of a register (%al, %ax ...) makes the whole unknown.
    if (target ~ /^%[a-d][lhx]$/) { delete reg["%e" substr(target, 2, 1) "x"] }
    if (target ~ /^%(si|di|bp|sp)$/) { delete reg["%e" substr(target, 2)] }
  }
  END {
    for (fn in calls) if (calls[fn] == 0) {
      printf "%s: imports %s but no call of it was found, so its flags cannot be checked\n", binary, fn; status = 1 }
    if (status == 0) printf "%s: every message-queue flag is one that Windows NT 4.0 knows\n", binary
    exit status
  }' "$work/disassembly"
