// The entry of KELVANE.COM and its interrupt entries, in 16-bit real-mode code. DOS starts a .COM at
// offset 0x100 with CS, DS, ES and SS on the program segment prefix; the compiled code keeps them so
// and addresses its stack through ESP, whose upper half must be 0.

    .code16

    .section .text.entry, "ax"
    .globl _start
_start:
    cld
    movw $__bss_start, %di          // DOS loads only the file: .bss holds what was there before
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    movl $__stack_top, %esp
    calll dos_init
    pushl $dos_argv
    pushl dos_argc
    calll main
    pushl %eax
    calll exit

// The timer interrupt's entry: keeps every register, gives the handler the program's segment in DS,
// ES and SS and a stack of its own, and returns with iret. A handler chained to may enable
// interrupts and take the next tick before it returns; that nested entry stays on the stack it is on.
    .text
    .globl irq_stub
irq_stub:
    pushal
    pushw %ds
    pushw %es
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    cld
    movw %ss, %dx
    movl %esp, %ebx
    cmpb $0, irq_depth
    jne 1f
    movw %ax, %ss                   // the processor holds interrupts back until after the next move
    movl $irq_stack_top, %esp
1:  incb irq_depth
    pushl %edx
    pushl %ebx
    calll *irq_handler
    popl %ebx
    popl %edx
    decb irq_depth
    movw %dx, %ss
    movl %ebx, %esp
    popw %es
    popw %ds
    popal
    iret

// INT 23h, the console break: DOS goes on, and the program ends by itself when it sees the flag.
    .globl break_stub
break_stub:
    movb $1, %cs:break_flag
    iret

    .bss
irq_depth:
    .byte 0
