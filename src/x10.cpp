// The decoder of command words: a word's house, unit and command, read back through the tables of x10.h.
#include "x10.h"

int DecodeWord(uint16_t word, X10WORD *got)
{
    int house = 0;
    while (HouseCodes[house] != (word & HOUSE_BITS))
        house++;
    unsigned low = word & ~HOUSE_BITS;
    for (int c = 0; c < NCOMMANDS; c++) {
        if ((low & ~(Commands[c].withunit ? UNIT_BITS : 0)) != Commands[c].function)
            continue;
        int unit = -1;
        if (Commands[c].withunit)
            for (unit = 0; UnitCodes[unit] != (low & UNIT_BITS); unit++)
                ;
        got->house = house;
        got->unit = unit;
        got->command = c;
        return 1;
    }
    return 0;
}
