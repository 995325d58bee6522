#!/bin/sh
# Fails when the code of a shipped binary holds an instruction that the i486
# lacks, naming each by address, function, bytes and text.
#
# It disassembles every code section of BINARY with objdump, restarting at
# every symbol (objdump begins each symbol's range afresh), so that a stray
# byte cannot shift the decoding of the functions after it.  The symbols come
# from SYMBOL_FILE when given (the debug file of a stripped binary: they are
# added to a copy of the binary whose code is checked to be byte for byte the
# binary's), else from the binary itself, else from BINARY.debug beside it; a
# binary without symbols fails, since its code could not be decoded from
# known starts.  The one stretch of
# data that the linker puts in .text, the constructor and destructor lists and
# what follows them (exception tables), is left out from ___CTOR_LIST__ on;
# a function symbol there fails the check.  Every byte before it must be
# decoded: the decoded bytes are counted against the code's size, and a byte
# sequence that decodes to no instruction fails too.
#
# An instruction fails by its text (cmov*, fcmov*, fcomi and its kin,
# cmpxchg8b, rdtsc, rdmsr, cpuid, long NOPs, endbr32, fences, prefetches,
# sysenter/syscall, popcnt/lzcnt/tzcnt/movbe/crc32, fisttp, any MMX or SSE
# register, ...) or by its bytes (after the legacy prefixes: the 0F opcodes that
# came after the 486, the x87 conditional moves and compares, VEX): the two
# rules overlap on purpose.  ud2 and the 486's own additions (bswap, cmpxchg,
# xadd, invlpg, invd, wbinvd) pass.
# Usage: check-486.sh OBJDUMP BINARY [SYMBOL_FILE]
set -eu
objdump=$1 binary=$2 symbols=${3:-$2}
# A stripped binary with its debug file beside it, as the DLL is shipped.
if [ $# -lt 3 ] && ! "$objdump" -t "$binary" | grep -q '^\[' && [ -f "$binary.debug" ]; then
  symbols=$binary.debug
fi
objcopy=$(printf '%s' "$objdump" | sed 's/objdump$/objcopy/')
name=$(basename "$binary")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Sections as "index name vma size code?" from objdump -h.
sections() {
  "$objdump" -h "$1" | awk '
    $1 ~ /^[0-9]+$/ && NF >= 6 { index_ = $1; name = $2; size = $3; vma = $4; getline flags
      print index_, name, vma, size, (flags ~ /CODE/ ? "code" : "data") }'
}
sections "$binary" > "$work/sections"
awk '$5 == "code" { print $2, $3, $4 }' "$work/sections" > "$work/code"
[ -s "$work/code" ] || { echo "$name: no code section found"; exit 1; }

# A symbol file must describe this binary: the same code sections at the same
# addresses and sizes.
if [ "$symbols" != "$binary" ]; then
  sections "$symbols" | awk '$5 == "code" || $2 == ".text" { print $2, $3, $4 }' > "$work/symbol-code"
  if ! cmp -s "$work/code" "$work/symbol-code"; then
    echo "$name: $symbols does not describe this binary's code sections"; exit 1
  fi
fi

# Symbols in code sections: "section offset isfunction name", offsets
# relative to the section, from the COFF symbol table.
sections "$symbols" > "$work/symbol-sections"
"$objdump" -t "$symbols" | awk -v codefile="$work/code" -v secfile="$work/symbol-sections" '
  BEGIN {
    while ((getline line < codefile) > 0) { split(line, f, " "); code[f[1]] = 1 }
    while ((getline line < secfile) > 0) { split(line, f, " "); secname[f[1] + 1] = f[2] }
  }
  /^\[ *[0-9]+\]\(sec +-?[0-9]+\)/ {
    match($0, /\(sec +-?[0-9]+\)/); sec = substr($0, RSTART + 4, RLENGTH - 5) + 0
    if (!(sec in secname) || !(secname[sec] in code)) next
    match($0, /\(ty +[0-9a-f]+\)/); type = substr($0, RSTART + 3, RLENGTH - 4); gsub(/ /, "", type)
    match($0, /0x[0-9a-f]+ /); value = substr($0, RSTART, RLENGTH - 1)
    symbol = substr($0, RSTART + RLENGTH)
    if (symbol == "" || symbol ~ /^\./) next   # section symbols
    print secname[sec], value, (type == "20" ? 1 : 0), symbol
  }' > "$work/symbols"
[ -s "$work/symbols" ] || {
  echo "$name: no symbols for its code: give its debug file, or do not strip it"; exit 1; }

# The copy that objdump reads: the binary itself, or the stripped binary with
# the debug file's symbols, its code unchanged.
subject=$binary
if [ "$symbols" != "$binary" ]; then
  subject=$work/with-symbols
  awk '{ printf "--add-symbol\n%s=%s:%s,local\n", $4, $1, $2 }' "$work/symbols" > "$work/add-symbols"
  # shellcheck disable=SC2046
  (IFS='
'; set -f; "$objcopy" $(cat "$work/add-symbols") "$binary" "$subject")
  while read -r section vma size; do
    "$objcopy" -O binary --only-section="$section" "$binary" "$work/a.bin"
    "$objcopy" -O binary --only-section="$section" "$subject" "$work/b.bin"
    cmp -s "$work/a.bin" "$work/b.bin" || { echo "$name: the symbol copy's $section differs"; exit 1; }
  done < "$work/code"
fi

status=0
findings=0
total_bytes=0
total_instructions=0
while read -r section vma size; do
  stop=$((0x$vma + 0x$size))
  # The constructor and destructor lists, and the exception tables after them.
  lists=$(awk -v s="$section" '$1 == s && $4 == "___CTOR_LIST__" { print $2 }' "$work/symbols")
  if [ -n "$lists" ]; then
    stop=$((0x$vma + lists))
    late=$(awk -v s="$section" -v at=$((lists)) '$1 == s && $3 == 1 { v = $2; sub(/^0x/, "", v)
      n = 0; for (i = 1; i <= length(v); i++) n = n * 16 + index("0123456789abcdef", substr(v, i, 1)) - 1
      if (n >= at) print $4 }' "$work/symbols")
    if [ -n "$late" ]; then
      echo "$name: functions after the constructor lists in $section:" $late; status=1
    fi
  fi
  expected=$((stop - 0x$vma))
  "$objdump" -d -z -w -C --insn-width=16 -j "$section" \
    --start-address=$((0x$vma)) --stop-address=$stop "$subject" > "$work/disassembly"
  result=$(awk -v binary="$name" -v report="$work/report" '
    function hexval(s,   i, n) { n = 0; s = tolower(s)
      for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return n }
    # The reason that the bytes b[1..n] cannot run on a 486, or "".
    function by_bytes(n,   i, op, op2, modrm, rep) {
      rep = 0
      for (i = 1; i <= n; i++) {
        op = b[i]
        if (op == 243) rep = 1
        if (op != 38 && op != 46 && op != 54 && op != 62 && op != 100 && op != 101 &&
            op != 102 && op != 103 && op != 240 && op != 242 && op != 243) break
      }
      if (i > n) return ""
      op = b[i]; op2 = (i + 1 <= n) ? b[i + 1] : -1; modrm = (i + 2 <= n) ? b[i + 2] : -1
      if ((op == 196 || op == 197) && op2 >= 192) return "VEX-encoded (AVX)"
      if (op == 98 && op2 >= 192) return "EVEX-encoded (AVX-512)"
      if (op == 218 && op2 >= 192 && op2 < 224) return "x87 conditional move (Pentium Pro)"
      if (op == 219 && op2 >= 192 && op2 < 224) return "x87 conditional move (Pentium Pro)"
      if ((op == 219 || op == 223) && op2 >= 232 && op2 < 248) return "x87 compare to flags (Pentium Pro)"
      if ((op == 219 || op == 221 || op == 223) && op2 >= 0 && op2 < 192 && int(op2 / 8) % 8 == 1)
        return "fisttp (SSE3)"
      if (op != 15) return ""
      if (op2 == 5 || op2 == 7) return "syscall/sysret"
      if (op2 >= 13 && op2 <= 15) return "3DNow!/prefetch"
      if (op2 >= 16 && op2 <= 23) return "SSE"
      if (op2 >= 24 && op2 <= 31) return "hint/long NOP, prefetch or endbr (0F 18-1F)"
      if (op2 >= 40 && op2 <= 47) return "SSE"
      if (op2 >= 48 && op2 <= 55) return "model-specific, time-stamp or fast system call (Pentium and later)"
      if (op2 == 56 || op2 == 58) return "three-byte opcode (SSSE3 and later)"
      if (op2 >= 64 && op2 <= 79) return "cmov (Pentium Pro)"
      if (op2 >= 80 && op2 <= 127) return "MMX/SSE"
      if (op2 == 162) return "cpuid (Pentium)"
      if (op2 == 174) return "fence, fxsave or MXCSR access"
      if (op2 == 184) return "popcnt"
      if (rep && (op2 == 188 || op2 == 189)) return "tzcnt/lzcnt"
      if (op2 >= 194 && op2 <= 198) return "SSE"
      if (op2 == 199) return "cmpxchg8b or later 0F C7 (Pentium and later)"
      if (op2 >= 208 && op2 <= 254) return "MMX/SSE"
      if (op2 == 1 && (modrm == 200 || modrm == 201 || modrm == 208 || modrm == 209 || modrm == 249))
        return "monitor/mwait/xgetbv/rdtscp"
      return ""
    }
    # The reason that the instruction text names one the 486 lacks, or "".
    function by_text(text,   words, mnemonic, operands, k) {
      k = split(text, words, " ")
      mnemonic = ""; operands = ""
      for (j = 1; j <= k; j++) {
        if (mnemonic == "" && words[j] ~ /^(lock|rep|repz|repnz|repe|repne|data16|data32|addr16|addr32|cs|ds|es|fs|gs|ss|notrack|bnd|xacquire|xrelease)$/) continue
        if (mnemonic == "") mnemonic = words[j]; else operands = operands " " words[j]
      }
      if (operands ~ /%[xyz]?mm[0-9]/) return "MMX/SSE register"
      if (mnemonic ~ /^f?cmov/) return "conditional move (Pentium Pro)"
      if (mnemonic ~ /^fu?comip?$/) return "x87 compare to flags (Pentium Pro)"
      if (mnemonic ~ /^nop/ && operands != "") return "long NOP (Pentium Pro)"
      if (mnemonic ~ /^(cmpxchg8b|cmpxchg16b|rdtsc|rdtscp|rdmsr|wrmsr|rdpmc|cpuid|rsm)$/) return "Pentium and later"
      if (mnemonic ~ /^(sysenter|sysexit|syscall|sysret)/) return "fast system call"
      if (mnemonic ~ /^(popcnt|lzcnt|tzcnt|movbe|crc32)/) return "later integer extension"
      if (mnemonic ~ /^endbr/) return "endbr (CET)"
      if (mnemonic ~ /^[lms]fence$/) return "fence (SSE/SSE2)"
      if (mnemonic ~ /^(prefetch|f?emms|fisttp|movnt|clflush|fxsave|fxrstor|ldmxcsr|stmxcsr|xgetbv|xsetbv|xsave|xrstor|rdrand|rdseed|monitor|mwait)/)
        return "later extension"
      if (mnemonic ~ /^(andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx|adcx|adox)$/)
        return "BMI/ADX"
      if (mnemonic ~ /^v/ && mnemonic !~ /^ver[rw]$/) return "AVX"
      return ""
    }
    /^[0-9a-f]+ <.*>:$/ {
      function_ = $0; sub(/^[0-9a-f]+ </, "", function_); sub(/>:$/, "", function_)
      start = hexval($1); next
    }
    /^ *[0-9a-f]+:\t/ {
      line = $0; sub(/^ */, "", line)
      n_fields = split(line, part, "\t")
      address = part[1]; sub(/:$/, "", address)
      sub(/ +$/, "", part[2])
      n = split(part[2], hexbytes, " ")
      for (i = 1; i <= n; i++) b[i] = hexval(hexbytes[i])
      text = (n_fields >= 3) ? part[3] : ""
      for (i = 4; i <= n_fields; i++) text = text " " part[i]
      bytes += n; instructions++
      reason = by_text(text)
      if (reason == "") reason = by_bytes(n)
      if (reason == "" && (text ~ /\(bad\)/ || text ~ /^\.byte /)) reason = "undecodable bytes"
      if (reason != "") {
        found++
        printf "%s: %s <%s+0x%x>: %s\t%s\t[%s]\n", binary, address, function_,
          hexval(address) - start, part[2], text, reason >> report
      }
    }
    END { printf "%d %d %d\n", bytes, instructions, found }' "$work/disassembly")
  set -- $result
  total_bytes=$((total_bytes + $1)); total_instructions=$((total_instructions + $2)); findings=$((findings + $3))
  if [ "$1" -ne "$expected" ]; then
    echo "$name: $section: decoded $1 bytes of the $expected before its data"; status=1
  fi
  echo "$name: $section: $2 instructions in $1 bytes scanned, $3 the 486 lacks"
done < "$work/code"

if [ "$findings" -ne 0 ]; then
  cat "$work/report"
  echo "$name: by kind:"
  sed "s/.*\[\(.*\)\]\$/\1/" "$work/report" | sort | uniq -c | sort -rn
  echo "$name: $findings instructions that the 486 lacks"
  status=1
elif [ $status -eq 0 ]; then
  echo "$name: every instruction runs on a 486 ($total_instructions instructions, $total_bytes bytes)"
fi
exit $status
