// PARENT.COM's watch on INT 21h: at a program's end by function 4Ch it copies the interrupt vector
// table, before DOS puts back what it keeps in the PSP, and hands the call on; the first call of
// fail_function it fails itself, with "access denied". And PARENT.COM's own critical-error handler,
// which answers Retry, an answer that tells it from DOSBox's, from the child's, and from an AL left
// as it came (the drive).
    .code16

    .text
    .globl exit_watch
exit_watch:
    cmpb $0, %cs:fail_function
    je 2f
    cmpb %cs:fail_function, %ah
    jne 2f
    movb $0, %cs:fail_function
    movw $5, %ax                    // access denied
    pushw %bp
    movw %sp, %bp
    orw $1, 6(%bp)                  // the carry in the caller's flags
    popw %bp
    iret
2:  cmpb $0x4C, %ah
    jne 1f
    pushfw
    pushw %ds
    pushw %es
    pushw %si
    pushw %di
    pushw %cx
    cld
    xorw %si, %si
    movw %si, %ds
    movw %cs, %di
    movw %di, %es
    movw $ivt_at_exit, %di
    movw $0x200, %cx
    rep movsw
    movb $1, %cs:exit_seen
    popw %cx
    popw %di
    popw %si
    popw %es
    popw %ds
    popfw
1:  ljmpw *%cs:exit_watch_next

    .globl retry_critical
retry_critical:
    movb $1, %al                    // Retry
    iret
