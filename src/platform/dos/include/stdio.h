// The DOS library's standard input and output: printf and vprintf to handle 1, fprintf and vfprintf to
// handle 1 or 2, and one file open for reading.
#ifndef KELVANE_DOS_STDIO_H
#define KELVANE_DOS_STDIO_H

#include <stdarg.h>
#include <stddef.h>

#define EOF (-1)

typedef struct dos_file FILE;

#ifdef __cplusplus
extern "C" {
#endif

extern FILE *const stdout;
extern FILE *const stderr;

int printf(const char *fmt, ...) __attribute__((format(__printf__, 1, 2)));
int vprintf(const char *fmt, va_list args);
int fprintf(FILE *f, const char *fmt, ...) __attribute__((format(__printf__, 2, 3)));
int vfprintf(FILE *f, const char *fmt, va_list args);
int fflush(FILE *f);

FILE *fopen(const char *name, const char *mode);
int fgetc(FILE *f);
int ferror(FILE *f);

#ifdef __cplusplus
}
#endif

#endif
