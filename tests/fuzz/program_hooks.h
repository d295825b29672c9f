// Included before the program's own sources in the fuzz targets: the program's exit, atexit, printf and
// vprintf go to the target's runner, so that a run that ends through exit comes back to the target,
// and its main is kelvane_main.
#ifndef KELVANE_TESTS_FUZZ_PROGRAM_HOOKS_H
#define KELVANE_TESTS_FUZZ_PROGRAM_HOOKS_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

extern "C" {
[[noreturn]] void fuzz_exit(int code);
int fuzz_atexit(void (*handler)(void));
int fuzz_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int fuzz_vprintf(const char *fmt, va_list args);
}

#define exit fuzz_exit
#define atexit fuzz_atexit
#define printf fuzz_printf
#define vprintf fuzz_vprintf
#define main kelvane_main

#endif
