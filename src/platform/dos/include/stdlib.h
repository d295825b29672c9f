// The DOS library's program end: exit and atexit.
#ifndef KELVANE_DOS_STDLIB_H
#define KELVANE_DOS_STDLIB_H

#ifdef __cplusplus
extern "C" {
#endif

int atexit(void (*handler)(void));
void exit(int code) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
