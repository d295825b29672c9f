// The DOS services and program layout that the DOS layer and its small C library build on.
#ifndef KELVANE_DOS_DOS_H
#define KELVANE_DOS_DOS_H

#include <stdint.h>

#include "platform/machine.h"

// The program segment prefix at offset 0 of the program's segment; the command tail is a count at
// 0x80 and that many characters from 0x81.
#define PSP_TAIL_COUNT  0x80
#define PSP_TAIL        0x81
#define PSP_TAIL_MAX    127

// The PC itself: its state is the hardware's, so the one machine holds nothing.
struct machine_t {};
extern "C" const uint8_t psp[0x100];

// INT 21h with the handles of the DOS 2 file functions; -1 for an error.
int dos_open_read(const char *name);                    // function 3Dh, read only
int dos_read(int handle, void *buf, uint16_t n);        // function 3Fh
void dos_write(int handle, const void *buf, uint16_t n);    // function 40h
void dos_exit(uint8_t code) __attribute__((noreturn));  // function 4Ch
void dos_check_input(void);                             // function 0Bh; DOS notices a break there

// Function 43h: 1 when there is no such file or folder; 0 when there is one, or when DOS cannot tell
// (a drive not ready, a critical error failed).
int dos_missing(const char *name);
#define DOS_FILE_NOT_FOUND  2       // error codes of the file functions
#define DOS_PATH_NOT_FOUND  3

// Points INT 23h (DOS's console break) and INT 1Bh (the BIOS's Ctrl-Break) at a handler that lets
// the program go on and makes stop_reason() give ERR_BREAK, and on DOS 3.1 or later INT 24h (the critical
// error) at one that fails the DOS call in error where DOS allows it; exit puts the vectors back.
// Before 3.1, which has no Fail, DOS's own handler stays and asks the user.
void hook_dos_vectors(void);

#endif
