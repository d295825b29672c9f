// The X10 codes of the CM17A's command words, written once: the house and unit codes, and the
// commands, from which the interpreter, the transmitter's decoder and the bridge's topics take them.
// A new command is a row of Commands.
#ifndef KELVANE_X10_H
#define KELVANE_X10_H

#include <stdint.h>

// House codes by house letter A to P, unit codes by unit number 1 to 16.
static const uint16_t HouseCodes[] = {
    0x6000, 0x7000, 0x4000, 0x5000, 0x8000, 0x9000, 0xA000, 0xB000,
    0xE000, 0xF000, 0xC000, 0xD000, 0x0000, 0x1000, 0x2000, 0x3000,
};
#define MAXHOUSECODE    16
#define HOUSE_BITS      0xF000

static const uint16_t UnitCodes[] = {
    0x0000, 0x0010, 0x0008, 0x0018, 0x0040, 0x0050, 0x0048, 0x0058,
    0x0400, 0x0410, 0x0408, 0x0418, 0x0440, 0x0450, 0x0448, 0x0458,
};
#define MAXUNITCODE     16
#define UNIT_BITS       0x0458      // bits 10, 6, 4 and 3

// The command words: the text as matched (any letter case; the empty text is ON), the echo, the
// function part, whether the unit code belongs in the word, and the state in which it leaves the unit
// it addresses (none: a step of its brightness, which addresses no unit).
typedef struct cmds_t {
    const char *text;
    const char *echo;
    uint16_t function;
    int withunit;
    const char *state;
} CMDS;

static const CMDS Commands[] = {
    { "",       " ON",     0x0000, 1, "ON" },
    { "ON",     " ON",     0x0000, 1, "ON" },
    { "OFF",    " OFF",    0x0020, 1, "OFF" },
    { "DIM",    " DIM",    0x0098, 0, 0 },
    { "BRIGHT", " BRIGHT", 0x0088, 0, 0 },
};
#define NCOMMANDS (sizeof Commands / sizeof Commands[0])

#endif
