// PARENT.COM's watch on INT 21h: at a program's end by function 4Ch it copies the interrupt vector
// table, before DOS puts back what it keeps in the PSP, and hands the call on. And PARENT.COM's own
// critical-error handler, which answers Ignore, an answer that tells it from DOSBox's.
    .code16

    .text
    .globl exit_watch
exit_watch:
    cmpb $0x4C, %ah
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

    .globl ignore_critical
ignore_critical:
    movb $0, %al                    // Ignore
    iret
