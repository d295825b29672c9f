// The host program's standard descriptors, and whether what it wrote to standard output went out.
#ifndef KELVANE_HOST_CONSOLE_H
#define KELVANE_HOST_CONSOLE_H

// Opens standard input, output and error on /dev/null where they are closed, and makes a broken pipe
// or a write past the limit of a file's size fail as a write. Called first at start-up, before any
// file is opened.
void open_console(void);

// Flushes standard output, and answers whether everything written to it went out; when it did not,
// says so on standard error.
bool console_written(void);

#endif
