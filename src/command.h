// The unit-list interpreter: the groups of a unit list, with a command, echoed and sent.
#ifndef KELVANE_COMMAND_H
#define KELVANE_COMMAND_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "cm17a.h"
#include "housedef.h"

#define WORDSKEPT   64      // the words of a run that it keeps
#define PAUSE       5000    // microseconds of standby before each frame

// One run of unit lists and commands: what the caller gives, then what the run gives back, which each
// DoCommand adds to (zero it before the first).
typedef struct run_t {
    FILE *echo;             // where each group is echoed
    CM17A *tx;              // the transmitter, its clock started
    int reset;              // each group that is sent gets its own power-up reset first
    // Told of each piece of a unit list that is not sent and why, as a text in printf's form; none: no one.
    void (*note)(const char *format, va_list args);
    // Asked before each command word is sent: nonzero ends the run there with ERR_BREAK; none: never.
    int (*stopping)(void);
    int rested;             // the lines have stood in standby for PAUSE already: the first frame goes at once

    int skipped;            // the pieces not sent
    int nwords;             // the command words sent, each as its two frames
    uint16_t words[WORDSKEPT];  // the first WORDSKEPT of them
} RUN;

// Echoes and sends the groups of units (a unit list, or a name in *hd) with the command state, in
// order. Gives ERR_NONE, ERR_TOOLONG for a unit list of UNITSLEN characters or more (nothing done), or
// ERR_BREAK from the transmitter or stopping, the run ending there.
int DoCommand(const HOUSEDEFS *hd, const char *units, const char *state, RUN *run);

#endif
