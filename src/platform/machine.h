// The program's access to the PC: BIOS serial table, port I/O, interrupt vectors, the interrupt flag,
// and the console break; dos/machine.cpp implements it on a real PC, host/pc/pc_model.cpp on the model.
#ifndef KELVANE_PLATFORM_MACHINE_H
#define KELVANE_PLATFORM_MACHINE_H

#include <stdint.h>

// A handler's far address as an interrupt vector holds it: segment in the high word, offset in the low.
typedef uint32_t farptr;

// Base address of serial port com (1 or 2) from the BIOS table at 0040:0000; 0 when there is none.
uint16_t serial_base(int com);

uint8_t inb(uint16_t port);
void outb(uint16_t port, uint8_t value);

// DOS functions 35h and 25h.
farptr getvect(uint8_t vec);
void setvect(uint8_t vec, farptr handler);

// The far address of an interrupt entry that keeps every register and runs handler; there is one such
// entry, and a later call gives it another handler.
farptr irq_entry(void (*handler)(void));

// Calls a handler as an interrupt would: flags pushed, far call.
void chain(farptr handler);

void disable(void);     // cli
void enable(void);      // sti
void halt(void);        // hlt: waits for the next interrupt, which runs before it returns

// 1 once the user has asked to break off the program (Ctrl-C, Ctrl-Break; on Linux SIGINT, SIGTERM,
// SIGHUP or another signal whose default ends the process), else 0.
int console_break(void);

#endif
