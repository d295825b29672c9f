// The program's access to the PC: BIOS serial table, port I/O, interrupt vectors, the interrupt flag,
// and why a wait should end; dos/machine.cpp implements it on a real PC, host/pc/machine.cpp on a
// model. Every call names the machine: on DOS the one PC, on Linux one model per transmitter.
#ifndef KELVANE_PLATFORM_MACHINE_H
#define KELVANE_PLATFORM_MACHINE_H

#include <stdint.h>

typedef struct machine_t MACHINE;

// A handler's far address as an interrupt vector holds it: segment in the high word, offset in the low.
typedef uint32_t farptr;

// Base address of serial port com (1 or 2) from the BIOS table at 0040:0000; 0 when there is none.
uint16_t serial_base(MACHINE *pc, int com);

uint8_t inb(MACHINE *pc, uint16_t port);
void outb(MACHINE *pc, uint16_t port, uint8_t value);

// DOS functions 35h and 25h.
farptr getvect(MACHINE *pc, uint8_t vec);
void setvect(MACHINE *pc, uint8_t vec, farptr handler);

// The far address of the machine's interrupt entry, which keeps every register and runs
// handler(opaque); a later call gives it another handler.
farptr irq_entry(MACHINE *pc, void (*handler)(void *opaque), void *opaque);

// Calls a handler as an interrupt would: flags pushed, far call.
void chain(MACHINE *pc, farptr handler);

void disable(MACHINE *pc);      // cli
void enable(MACHINE *pc);       // sti
void halt(MACHINE *pc);         // hlt: waits for the next interrupt, which runs before it returns
// hlt, from a program that has nothing to do at the next ticks timer ticks but take them, the last of
// them the one it waits for. On a PC the same as halt(): the program looks and halts again. A model
// may take them all before it returns, each counted by the handler as a tick of its own, and returns
// once it has taken the last; sooner once stop_reason() would answer other than ERR_NONE, or after a
// tick that leaves the processor unable to take the next.
void halt_ticks(MACHINE *pc, uint32_t ticks);

// Why the program's waits should end: ERR_NONE while it may go on; ERR_BREAK once the user has asked
// to break off (Ctrl-C, Ctrl-Break; on Linux what the front end takes for one); ERR_LOST once the
// device behind a serial port is gone, so that its lines can no longer be driven.
int stop_reason(MACHINE *pc);

#endif
