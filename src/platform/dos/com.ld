/* The layout of a DOS .COM program: one 64 KiB segment that starts with the program segment prefix,
   the image from offset 0x100, then .bss, the program's stack and the timer interrupt's stack. */
OUTPUT_FORMAT(binary)
ENTRY(_start)

STACK_SIZE = 4096;
IRQ_STACK_SIZE = 2048;

psp = 0;
psp_memory_top = 2;       /* the segment just past the program's memory block */

SECTIONS
{
    . = 0x100;
    .text : {
        *(.text.entry)
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
        __ctors_start = .;
        *(.init_array .init_array.* .ctors .ctors.* .preinit_array)
        __ctors_end = .;
    }
    .data : {
        *(.data .data.*)
    }
    .bss (NOLOAD) : ALIGN(4) {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        __bss_end = .;
        . = ALIGN(4);
        . += STACK_SIZE;
        __stack_top = .;
        . += IRQ_STACK_SIZE;
        irq_stack_top = .;
    }
    program_paragraphs = (irq_stack_top + 15) / 16;
    /DISCARD/ : {
        *(.comment)
        *(.note .note.*)
        *(.eh_frame .eh_frame_hdr)
        *(.fini_array .fini_array.* .dtors .dtors.*)
    }
}

ASSERT(__ctors_end == __ctors_start, "static constructors would never run: there is no code for them")
ASSERT(irq_stack_top <= 0x10000, "code, data, .bss and stacks must fit in the 64 KiB segment of a .COM")
