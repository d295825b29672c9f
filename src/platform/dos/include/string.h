// The DOS library's string functions.
#ifndef KELVANE_DOS_STRING_H
#define KELVANE_DOS_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

size_t strlen(const char *s);
char *strcpy(char *dst, const char *src);
// With n or more characters in src, dst gets no terminating NUL.
char *strncpy(char *dst, const char *src, size_t n);
char *strchr(const char *s, int c);
// Writes NULs into s, so s must be writable.
char *strtok_r(char *s, const char *delims, char **next);

#ifdef __cplusplus
}
#endif

#endif
