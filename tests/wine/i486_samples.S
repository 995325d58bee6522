// Samples for the instruction check (check-486.sh): each label "bad_..." is
// followed by one instruction that the i486 lacks (or a stray byte that
// decodes to none), and every instruction under "ok_486" is one that it has.
// The check must name each bad_ label exactly once and no other.
    .text
    .globl _start
_start:
    ret
ok_486:
    bswap %eax
    cmpxchg %ecx, (%edx)
    lock xadd %eax, (%edx)
    invlpg (%eax)
    invd
    wbinvd
    ud2
    pause
    nop
    xchg %ax, %ax
    lea 0x0(%esi), %esi
    rep movsb
    bsf %eax, %ecx
    bsr %eax, %ecx
    setne %al
    movzbl %al, %eax
    fucompp
    fcompp
    fucom %st(1)
    fsin
    fistpl (%eax)
    lock incl (%eax)
    ret
bad_cmov:       cmove %eax, %ecx
bad_cmov_mem:   cmovbe 4(%esp), %edx
bad_fcmov:      fcmovb %st(1), %st
bad_fcmovnb:    fcmovnb %st(1), %st
bad_fcomi:      fcomi %st(1), %st
bad_fcomip:     fcomip %st(1), %st
bad_fucomi:     fucomi %st(1), %st
bad_fucomip:    fucomip %st(1), %st
bad_cmpxchg8b:  cmpxchg8b (%esi)
bad_rdtsc:      rdtsc
bad_rdmsr:      rdmsr
bad_rdpmc:      rdpmc
bad_cpuid:      cpuid
bad_nopl:       nopl 0x0(%eax)
bad_nopw:       nopw 0x0(%eax,%eax,1)
bad_hint_nop:   .byte 0x0f, 0x19, 0xc0
bad_prefetch:   prefetchnta (%eax)
bad_endbr32:    endbr32
bad_lfence:     lfence
bad_mfence:     mfence
bad_sfence:     sfence
bad_mmx:        movd %eax, %mm0
bad_emms:       emms
bad_sse:        movd %eax, %xmm0
bad_sse_op:     addps %xmm1, %xmm0
bad_movnti:     movnti %eax, (%ecx)
bad_avx:        vmovdqa %ymm0, %ymm1
bad_sysenter:   sysenter
bad_syscall:    syscall
bad_popcnt:     popcnt %eax, %ecx
bad_lzcnt:      lzcnt %eax, %ecx
bad_tzcnt:      tzcnt %eax, %ecx
bad_movbe:      movbe (%eax), %ecx
bad_crc32:      crc32l %eax, %ecx
bad_fisttp:     fisttpl (%eax)
bad_stray_byte: .byte 0xb8
bad_after_stray: cmovne %eax, %ecx
ok_after_all:
    ret
