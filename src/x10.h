// The X10 codes of the CM17A's command words, written once: the frame around a word, the house and
// unit codes, and the commands, from which the interpreter, the transmitter's decoder and the bridge
// take them. A new command is a row of Commands (and of the sigrok decoder's copy, which a test holds
// to it).
#ifndef KELVANE_X10_H
#define KELVANE_X10_H

#include <stdint.h>

// A frame: the header, the command word, the footer, most significant bit first.
#define FRAME_HEADER    0xD5AA
#define FRAME_FOOTER    0xAD
#define FRAME_BITS      40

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

// A command word's command: its text as matched in any letter case, its echo, its function part, and
// what it does. withunit: the unit code belongs in the word. addressfirst: it acts on the units of its
// house that were addressed last, so a unit is addressed (by ON) before it. wholehouse: it acts on
// every unit of its house. state: the state it leaves the units it acts on; none: it leaves none.
typedef struct cmds_t {
    const char *text;
    const char *echo;
    uint16_t function;
    uint8_t withunit;
    uint8_t addressfirst;
    uint8_t wholehouse;
    const char *state;
} CMDS;

// Rows that a test build adds at the end of Commands, to try what a new command touches; none here.
#ifndef X10_TEST_ROWS
#define X10_TEST_ROWS
#endif

// The first row is also the command of the empty text.
static const CMDS Commands[] = {
    { "ON",     " ON",     0x0000, 1, 0, 0, "ON" },
    { "OFF",    " OFF",    0x0020, 1, 0, 0, "OFF" },
    { "DIM",    " DIM",    0x0098, 0, 1, 0, 0 },
    { "BRIGHT", " BRIGHT", 0x0088, 0, 1, 0, 0 },
    X10_TEST_ROWS
};
#define NCOMMANDS ((int)(sizeof Commands / sizeof Commands[0]))

#define COMMANDNAMESLEN 64  // room for the names of Commands, joined, with their end

// The names of Commands in their order, each letter as change gives it, joined as "on, off, dim and
// bright", into list, cut short at COMMANDNAMESLEN - 1 characters.
static inline void CommandNames(char *list, int (*change)(int))
{
    char *p = list, *end = list + COMMANDNAMESLEN - 1;
    for (int c = 0; c < NCOMMANDS; c++) {
        const char *text = c == 0 ? "" : c < NCOMMANDS - 1 ? ", " : " and ";
        for (; *text && p < end; text++)
            *p++ = *text;
        for (text = Commands[c].text; *text && p < end; text++)
            *p++ = (char)change((unsigned char)*text);
    }
    *p = 0;
}

// A command word as data: its house (0 to 15, for A to P), its unit (0 to 15, for 1 to 16; -1 where
// its command has no unit code) and its command (the row of Commands).
typedef struct x10word_t {
    int house;
    int unit;
    int command;
} X10WORD;

// Reads word into *got: 1 when a row of Commands gives it, with a unit code where the row has one and
// with no other bit; 0, *got untouched, for a word that no row gives.
int DecodeWord(uint16_t word, X10WORD *got);

#endif
