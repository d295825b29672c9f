// The loop of IRQREGS.COM: sentinel values in all eight 32-bit registers and in DS and ES while the
// timer's interrupts come, checked after each wake-up of hlt.
    .code16

#define S_EAX   0xA1A2A3A4
#define S_EBX   0xB1B2B3B4
#define S_ECX   0xC1C2C3C4
#define S_EDX   0xD1D2D3D4
#define S_ESI   0x51525354
#define S_EDI   0xD5D6D7D8
#define S_EBP   0xB5B6B7B8
#define S_ESP_HIGH  0xE5E60000  // real-mode stack operations use SP; the upper half stays as it is
#define S_DS    0x1357
#define S_ES    0x2468          // neither the program's segment nor each other's

// void hold_sentinels(uint16_t wakeups): returns after that many wake-ups, or at the first one that
// finds a register changed; sentinel_seen holds what the registers held then, sentinel_left how many
// wake-ups were still to come.
    .text
    .globl hold_sentinels
hold_sentinels:
    pushal
    pushw %ds
    pushw %es
    movl %esp, %cs:saved_esp
    movw 40(%esp), %ax              // past the registers, DS, ES and the return address
    movw %ax, %cs:sentinel_left
    movw $S_DS, %ax
    movw %ax, %ds
    movw $S_ES, %ax
    movw %ax, %es
    movl $S_EAX, %eax
    movl $S_EBX, %ebx
    movl $S_ECX, %ecx
    movl $S_EDX, %edx
    movl $S_ESI, %esi
    movl $S_EDI, %edi
    movl $S_EBP, %ebp
    orl $S_ESP_HIGH, %esp
    movl %esp, %cs:expected_esp
    sti
1:  hlt
    cmpl $S_EAX, %eax
    jne 2f
    cmpl $S_EBX, %ebx
    jne 2f
    cmpl $S_ECX, %ecx
    jne 2f
    cmpl $S_EDX, %edx
    jne 2f
    cmpl $S_ESI, %esi
    jne 2f
    cmpl $S_EDI, %edi
    jne 2f
    cmpl $S_EBP, %ebp
    jne 2f
    cmpl %cs:expected_esp, %esp
    jne 2f
    movw %ds, %cs:sentinel_seen+32
    cmpw $S_DS, %cs:sentinel_seen+32
    jne 2f
    movw %es, %cs:sentinel_seen+34
    cmpw $S_ES, %cs:sentinel_seen+34
    jne 2f
    decw %cs:sentinel_left
    jnz 1b
2:  movl %eax, %cs:sentinel_seen
    movl %ebx, %cs:sentinel_seen+4
    movl %ecx, %cs:sentinel_seen+8
    movl %edx, %cs:sentinel_seen+12
    movl %esi, %cs:sentinel_seen+16
    movl %edi, %cs:sentinel_seen+20
    movl %ebp, %cs:sentinel_seen+24
    movl %esp, %cs:sentinel_seen+28
    movw %ds, %cs:sentinel_seen+32
    movw %es, %cs:sentinel_seen+34
    movl %cs:saved_esp, %esp
    popw %es
    popw %ds
    popal
    retl

    .section .rodata
    .globl sentinel_expected
sentinel_expected:
    .long S_EAX, S_EBX, S_ECX, S_EDX, S_ESI, S_EDI, S_EBP, S_ESP_HIGH
    .word S_DS, S_ES

    .bss
    .balign 4
    .globl sentinel_seen, sentinel_left
sentinel_seen:
    .fill 36
sentinel_left:
    .word 0
saved_esp:
    .long 0
expected_esp:
    .long 0
