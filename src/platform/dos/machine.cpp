// The access layer on a real-mode DOS PC, the one machine there is: the BIOS data area, port I/O,
// vectors through DOS, the interrupt flag, and the interrupt entries of crt0.S.
#include <stdlib.h>

#include "dos.h"
#include "errors.h"
#include "platform/machine.h"
#include "platform/pc.h"

// Shared with crt0.S.
extern "C" {
void irq_stub(void);
void break_stub(void);
void critical_error_stub(void);
farptr old_critical_error;      // where critical_error_stub hands on an error that may not fail
void (*irq_handler)(void *);
void *irq_opaque;              // what irq_handler gets
volatile uint8_t break_flag;
}

static farptr far_code(void (*code)(void))
{
    uint16_t cs;
    asm("mov %%cs, %0" : "=r"(cs));
    return (farptr)cs << 16 | (uint16_t)(uintptr_t)code;
}

uint16_t serial_base(MACHINE *, int com)
{
    uint16_t base;
    asm volatile("pushw %%es\n\t"
                 "mov %w1, %%es\n\t"
                 "mov %%es:(%2), %0\n\t"
                 "popw %%es"
                 : "=r"(base)
                 : "r"(BDA_SEG), "r"(BDA_COM_BASE + 2 * (com - 1)));
    return base;
}

uint8_t inb(MACHINE *, uint16_t port)
{
    uint8_t value;
    asm volatile("inb %w1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void outb(MACHINE *, uint16_t port, uint8_t value)
{
    asm volatile("outb %0, %w1" : : "a"(value), "Nd"(port));
}

farptr getvect(MACHINE *, uint8_t vec)
{
    uint16_t seg, off;
    asm volatile("pushw %%es\n\t"
                 "int $0x21\n\t"
                 "mov %%es, %0\n\t"
                 "popw %%es"
                 : "=r"(seg), "=b"(off)
                 : "a"(0x3500 | vec));
    return (farptr)seg << 16 | off;
}

void setvect(MACHINE *, uint8_t vec, farptr handler)
{
    asm volatile("pushw %%ds\n\t"
                 "mov %w1, %%ds\n\t"
                 "int $0x21\n\t"
                 "popw %%ds"
                 :
                 : "a"(0x2500 | vec), "r"(handler >> 16), "d"(handler & 0xFFFF)
                 : "memory");
}

farptr irq_entry(MACHINE *, void (*handler)(void *), void *opaque)
{
    irq_handler = handler;
    irq_opaque = opaque;
    return far_code(irq_stub);
}

void chain(MACHINE *, farptr handler)
{
    // The operand goes by address: pushf moves the stack pointer that a stack operand would be
    // addressed by.
    asm volatile("pushfw\n\t"
                 "lcallw *(%0)"
                 :
                 : "r"(&handler), "m"(handler)
                 : "memory", "cc");
}

void disable(MACHINE *)
{
    asm volatile("cli" : : : "memory");
}

void enable(MACHINE *)
{
    asm volatile("sti" : : : "memory");
}

void halt(MACHINE *)
{
    // sti holds interrupts back for one more instruction, so one that is pending ends the hlt.
    asm volatile("sti\n\thlt" : : : "memory");
}

// The processor cannot sleep through ticks: it wakes at each, and the program looks.
void halt_ticks(MACHINE *pc, uint32_t)
{
    halt(pc);
}

#define DOS_VERSION_FAIL 0x030A     // 3.10: the first that lets a critical error fail the call

// Function 30h: the major version in the high byte, the minor one in the low.
static uint16_t dos_version(void)
{
    uint16_t ax;
    asm volatile("int $0x21" : "=a"(ax) : "a"(0x3000) : "bx", "cx", "cc");
    return (uint16_t)(ax << 8 | ax >> 8);
}

// The vectors hooked and what they held, put back newest first.
static struct {
    uint8_t vec;
    farptr old;
} hooked[3];
static int nhooked;

// Gives what the vector held.
static farptr hook(uint8_t vec, void (*stub)(void))
{
    farptr old = getvect(nullptr, vec);
    hooked[nhooked].vec = vec;
    hooked[nhooked++].old = old;
    setvect(nullptr, vec, far_code(stub));
    return old;
}

static void unhook(void)
{
    while (nhooked > 0) {
        nhooked--;
        setvect(nullptr, hooked[nhooked].vec, hooked[nhooked].old);
    }
}

void hook_dos_vectors(void)
{
    atexit(unhook);
    hook(VEC_CTRL_BREAK, break_stub);
    hook(VEC_BIOS_BREAK, break_stub);
    if (dos_version() >= DOS_VERSION_FAIL)
        old_critical_error = hook(VEC_CRITICAL_ERROR, critical_error_stub);
}

// Takes a Ctrl-C or Ctrl-Break key from the BIOS keyboard buffer and gives 1, or leaves any other
// key there and gives 0. DOS looks for Ctrl-C only when the program asks it for input or output.
static int take_break_key(void)
{
    uint16_t key;
    bool none;
    asm volatile("int %2" : "=a"(key), "=@ccz"(none) : "i"(BIOS_KEYBOARD), "a"(0x0100));
    if (none || ((key & 0xFF) != KEY_ASCII_CTRL_C && key != KEY_CTRL_BREAK))
        return 0;
    asm volatile("int %1" : "=a"(key) : "i"(BIOS_KEYBOARD), "a"(0x0000) : "cc");
    return 1;
}

int stop_reason(MACHINE *)
{
    if (take_break_key())
        break_flag = 1;
    dos_check_input();
    return break_flag ? ERR_BREAK : ERR_NONE;
}
