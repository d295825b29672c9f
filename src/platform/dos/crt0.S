// The entry of KELVANE.COM and its interrupt entries, in 16-bit real-mode code. DOS starts a .COM at
// offset 0x100 with CS, DS, ES and SS on the program segment prefix; the compiled code keeps them so
// and addresses its stack through ESP, whose upper half must be 0.

    .code16

// The start-up writes nothing past the loaded image until it knows that its memory block holds the
// program: its first stack lies in the image, as DOS may have put SP beyond the block. Up to
// start_386 it uses 8086 instructions only, so that an older processor gets the message.
    .section .text.entry, "ax"
    .globl _start
_start:
    cld
    movw $startup_stack_top, %sp
    // On an 8086 or 80186 bits 12 to 15 of the flags are always set, on a 286 in real mode always
    // clear; a 386 lets a program change them.
    pushfw
    popw %cx
    movw %cx, %ax
    andw $0x0FFF, %ax
    pushw %ax
    popfw
    pushfw
    popw %ax
    andw $0xF000, %ax
    cmpw $0xF000, %ax
    je 1f
    movw %cx, %ax
    orw $0xF000, %ax
    pushw %ax
    popfw
    pushfw
    popw %ax
    pushw %cx
    popfw
    testw $0xF000, %ax
    jnz start_386
1:  movw $no_386, %dx
fail:
    movb $0x09, %ah
    int $0x21
    movw $0x4C01, %ax
    int $0x21

    .globl start_386
start_386:
    movw psp_memory_top, %ax
    movw %cs, %bx
    subw %bx, %ax                   // the paragraphs of the block, from the PSP on
    movw $no_memory, %dx
    cmpw $program_paragraphs, %ax
    jb fail
    movl $__stack_top, %esp
    movw $__bss_start, %di          // DOS loads only the file: .bss holds what was there before
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    movb $0x4A, %ah                 // the block shrunk to the program, ES on the PSP
    movw $program_paragraphs, %bx
    int $0x21
    calll dos_init
    movl dos_argc, %eax             // main(argc, argv) and exit(code) take them in registers
    movl $dos_argv, %edx
    calll main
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
    movl irq_opaque, %eax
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

// INT 23h, the console break, and INT 1Bh, Ctrl-Break: the program goes on, and ends by itself when
// it sees the flag.
    .globl break_stub
break_stub:
    movb $1, %cs:break_flag
    iret

// INT 24h, a critical error, such as a drive not ready: the answer Fail, so that the DOS call in
// progress returns an error to the program, which goes on or ends through its own error path and
// exit. DOS's Abort would end it without exit, with vectors 8 and 1Bh and the timer still changed.
// Where DOS does not allow Fail for the error (bit 3 of AH clear), it would take Fail for Abort;
// such an error goes to the handler that was there before, which asks the user.
    .globl critical_error_stub
critical_error_stub:
    testb $0x08, %ah                // Fail allowed
    jz 1f
    movb $3, %al                    // Fail
    iret
1:  ljmpw *%cs:old_critical_error

    .section .rodata
no_386:
    .ascii "\r\nError: kelvane needs a 386 or later!$"
no_memory:
    .ascii "\r\nError: Not enough memory!$"

    .data
    .balign 2
startup_stack:
    .fill 256
startup_stack_top:

    .bss
irq_depth:
    .byte 0
