// The host program's standard descriptors, whether what it wrote to standard output went out, and
// where its PC model's lines go.
#ifndef KELVANE_HOST_CONSOLE_H
#define KELVANE_HOST_CONSOLE_H

#include "platform/host/model_log.h"

// Opens standard input, output and error on /dev/null where they are closed, and makes a broken pipe
// or a write past the limit of a file's size fail as a write; false when one cannot be opened. Called
// first at start-up, before any file is opened.
bool open_console(void);

// Flushes standard output, and answers whether everything written to it went out; when it did not,
// says so on standard error.
bool console_written(void);

// A line of the PC model on standard error, the model's log of the command line (its opaque unused).
void console_line(void *, say_priority priority, const char *text);

#endif
