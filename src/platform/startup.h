// The program's start on its platform: the options and the machine made ready, where house.def is
// found, and what the program says beside its console text; dos/ and host/ each implement it in files
// of the same names (startup.cpp, options.cpp, places.cpp, diagnostics.cpp).
#ifndef KELVANE_PLATFORM_STARTUP_H
#define KELVANE_PLATFORM_STARTUP_H

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>

#include "options.h"
#include "platform/machine.h"

// The program's diagnostics, for whoever reads what it says beside its console text (a script, a service's
// log), each a text in printf's form. console_error gets the text of an error that the program has just
// printed on standard output after "Error: ", before it ends; console_note a message of its own, such as
// a group that it did not send (its first argument is the interpreter's context, which it does not
// need). Linux writes both on standard error, an error only where that is not
// the file that standard output writes to; DOS, whose users see the console, writes neither.
void console_error(const char *format, va_list args);
void console_note(void *, const char *format, va_list args);

// What the platform made ready for a run and takes back at its end (on Linux the PC model, its trace
// and the signals taken over; none on DOS).
typedef struct platform_run PLATFORM_RUN;

// Reads the options and the port argument at the start of argv into *opts, by read_options over
// option_table, and gives the index of the port argument. Unless they ask for the help or the version
// or are bad, the machine is then made ready for the program in *pc (on Linux, a PC model with the
// serial ports as the options and the settings give them); a bad setting is said on standard error
// and gives -1. *run is for end_run, whatever the result.
int start_up(int argc, char *argv[], OPTIONS *opts, MACHINE **pc, PLATFORM_RUN **run);

// The end of the run, which main asks for last: puts back what start_up made ready and gives the exit
// status, status but 1 where what the run wrote did not all go out (on Linux standard output and the
// trace). On Linux a signal other than a break that ended the run then ends the process, as itself.
int end_run(PLATFORM_RUN *run, int status);

// The platform's options, ending with a row of no name.
extern const OPTION_ROW option_table[];

// The help text's lines for the options and the settings, ending with none.
const char *const *option_help(void);

#define HOUSEPATHLEN    PATH_MAX    // room for the path of a house definitions file, with its end

// Opens the house definitions file: the one named, or else the first that is there of the places
// where the platform looks. path gets its name, cut to HOUSEPATHLEN - 1 characters; the empty text
// when there is no file, or when none was named and there is none in those places. A file that is
// there but cannot be opened gives none as the result and its name in path.
FILE *open_house_defs(const char *named, char path[HOUSEPATHLEN]);

#endif
