// The program's access to the PC: BIOS serial table, port I/O, interrupt vectors, the interrupt flag.
#ifndef KELVANE_PLATFORM_PLATFORM_H
#define KELVANE_PLATFORM_PLATFORM_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "options.h"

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

// The program's diagnostics, for whoever reads what it says beside its console text (a script, a service's
// log), each a text in printf's form. console_error gets the text of an error that the program has just
// printed on standard output after "Error: ", before it ends; console_note a message of its own, such as
// a group that it did not send. Linux writes both on standard error, an error only where that is not
// the file that standard output writes to; DOS, whose users see the console, writes neither.
void console_error(const char *format, va_list args);
void console_note(const char *format, va_list args);

// Reads the options and the port argument at the start of argv into *opts, by read_options over
// option_table, and gives the index of the port argument. Unless they ask for the help or the version
// or are bad, the machine is then made ready for the program (on Linux, the serial ports as the
// options and the settings give them; a bad setting ends the program there).
int start_up(int argc, char *argv[], OPTIONS *opts);

// The platform's options, ending with a row of letter 0.
extern const OPTION_ROW option_table[];

// The help text's lines for the options and the settings, ending with none.
extern const char *const option_help[];

// Opens the house definitions file: the one named, or else the first that is there of the places
// where the platform looks. *path gives its name; none when there is no file, or when none was
// named and there is none in those places. A file that is there but cannot be opened gives none as
// the result and its name in *path.
FILE *open_house_defs(const char *named, const char **path);

#endif
