# The guard for caller memory, for 32-bit Windows (see guard.h).
#
# VxRunGuarded pushes a registration record {previous, handler} on the
# thread's exception chain (FS:[0]) and calls the step.  For an access
# violation, an in-page error or a misaligned access, the handler points the
# faulting context's Esp at that record, Ebp at this routine's frame and Eip
# at its failure exit, and continues execution there: the step's frames are
# dropped, the registers that the caller keeps are reloaded from this frame
# and the record is taken off the chain, as on the ordinary way out.  Any
# other exception, and any call made while the chain is being unwound, is
# passed on.
#
# Frame layout while the step runs (offsets from Ebp):
#   +12 context  +8 step  +4 return  0 saved Ebp
#   -4 Ebx  -8 Esi  -12 Edi  -16 handler  -20 previous   <- record, FS:[0]

        .set    EXCEPTION_ACCESS_VIOLATION, 0xC0000005
        .set    EXCEPTION_IN_PAGE_ERROR, 0xC0000006
        .set    EXCEPTION_DATATYPE_MISALIGNMENT, 0x80000002
        # EXCEPTION_NONCONTINUABLE | EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND
        .set    PASS_ON_FLAGS, 0x7
        .set    CONTEXT_EBP, 0xB4
        .set    CONTEXT_EIP, 0xB8
        .set    CONTEXT_EFLAGS, 0xC0
        .set    CONTEXT_ESP, 0xC4
        .set    DIRECTION_FLAG, 0x400
        .set    RECORD_TO_FRAME, 20

        .text
        .globl  _VxRunGuarded
        .def    _VxRunGuarded; .scl 2; .type 32; .endef
_VxRunGuarded:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        pushl   $VxGuardHandler
        pushl   %fs:0
        movl    %esp, %fs:0
        pushl   12(%ebp)
        call    *8(%ebp)
        leal    -RECORD_TO_FRAME(%ebp), %esp    # whatever the step's convention
        movl    $1, %eax
VxGuardLeave:
        popl    %ecx                            # the previous record
        movl    %ecx, %fs:0
        addl    $4, %esp                        # the handler
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
VxGuardFault:
        xorl    %eax, %eax
        jmp     VxGuardLeave

# EXCEPTION_DISPOSITION __cdecl handler(EXCEPTION_RECORD*, void* record,
#                                       CONTEXT*, void* dispatcher)
        .def    VxGuardHandler; .scl 3; .type 32; .endef
VxGuardHandler:
        movl    4(%esp), %eax
        testl   $PASS_ON_FLAGS, 4(%eax)         # ExceptionFlags
        jnz     VxGuardPassOn
        movl    (%eax), %eax                    # ExceptionCode
        cmpl    $EXCEPTION_ACCESS_VIOLATION, %eax
        je      VxGuardContain
        cmpl    $EXCEPTION_IN_PAGE_ERROR, %eax
        je      VxGuardContain
        cmpl    $EXCEPTION_DATATYPE_MISALIGNMENT, %eax
        je      VxGuardContain
VxGuardPassOn:
        movl    $1, %eax                        # ExceptionContinueSearch
        ret
VxGuardContain:
        movl    8(%esp), %eax                   # the record, on VxRunGuarded's frame
        movl    12(%esp), %ecx                  # the faulting context
        movl    %eax, CONTEXT_ESP(%ecx)
        leal    RECORD_TO_FRAME(%eax), %edx
        movl    %edx, CONTEXT_EBP(%ecx)
        movl    $VxGuardFault, CONTEXT_EIP(%ecx)
        andl    $~DIRECTION_FLAG, CONTEXT_EFLAGS(%ecx)  # a backward copy may have set it
        xorl    %eax, %eax                      # ExceptionContinueExecution
        ret
