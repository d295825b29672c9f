// The formatter behind the DOS library's printf.
#ifndef KELVANE_DOS_FORMAT_H
#define KELVANE_DOS_FORMAT_H

#include <stdarg.h>

// Writes fmt with its arguments through put, one character at a time, and gives the number of
// characters written. It knows %s, %c, %d and %x, the flag 0 (which without a width changes nothing)
// and the precision .* of %s; any other conversion, "%%" included, is written as it stands.
int format(void (*put)(char c), const char *fmt, va_list args);

#endif
