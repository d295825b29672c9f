// The host program's standard descriptors and the exit status that their failed writes give.
#ifndef KELVANE_HOST_CONSOLE_H
#define KELVANE_HOST_CONSOLE_H

// Opens standard input, output and error on /dev/null where they are closed, and arranges that a
// failed write to standard output or to the trace is said on standard error and makes the exit status
// 1. Called first at start-up: before any file is opened, and before the PC model's shut-down is
// registered, so that the check runs after it.
void open_console(void);

#endif
