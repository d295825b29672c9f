// The DOS services that the DOS layer calls, through INT 21h.
#include "dos.h"

// Passes a function number in AX through INT 21h, with the operands in the registers DOS expects.
// Where the carry flag is read, it tells failure, and AX is then an error code instead of a handle
// or count.
int dos_open_read(const char *name)
{
    uint16_t ax;
    bool failed;
    asm volatile("int $0x21" : "=a"(ax), "=@ccc"(failed) : "a"(0x3D00), "d"(name) : "memory");
    return failed ? -1 : ax;
}

int dos_read(int handle, void *buf, uint16_t n)
{
    uint16_t ax;
    bool failed;
    asm volatile("int $0x21"
                 : "=a"(ax), "=@ccc"(failed)
                 : "a"(0x3F00), "b"(handle), "c"(n), "d"(buf)
                 : "memory");
    return failed ? -1 : ax;
}

int dos_missing(const char *name)
{
    uint16_t ax;
    bool failed;
    // DOS returns the file's attributes in CX, so the compiler must keep nothing there.
    asm volatile("int $0x21" : "=a"(ax), "=@ccc"(failed) : "a"(0x4300), "d"(name) : "cx", "memory");
    return failed && (ax == DOS_FILE_NOT_FOUND || ax == DOS_PATH_NOT_FOUND);
}

void dos_write(int handle, const void *buf, uint16_t n)
{
    uint16_t ax;
    // AX is an output only because DOS overwrites it.
    asm volatile("int $0x21" : "=a"(ax) : "a"(0x4000), "b"(handle), "c"(n), "d"(buf) : "memory", "cc");
}

void dos_exit(uint8_t code)
{
    asm volatile("int $0x21" : : "a"(0x4C00 | code));
    __builtin_unreachable();
}

void dos_check_input(void)
{
    uint16_t ax;
    asm volatile("int $0x21" : "=a"(ax) : "a"(0x0B00) : "memory", "cc");
}
