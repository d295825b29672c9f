// The unit-list interpreter: the groups of a unit list, with a command, echoed and sent.
#ifndef KELVANE_COMMAND_H
#define KELVANE_COMMAND_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "cm17a.h"
#include "fasttimr.h"
#include "housedef.h"

#define PAUSE       5000    // microseconds of standby before each frame

// One run of unit lists and commands on a transmitter: what the front end gives, the transmitter that
// RunOpen (run.h) readies, and what the run gives back, which each DoCommand adds to. Zero it first.
typedef struct run_t {
    FILE *echo;             // where each group is echoed; none: nowhere
    int reset;              // each group that is sent gets its own power-up reset first
    void *opaque;           // handed to each of the front end's hooks below
    // Told of each piece of a unit list that is not sent and why, as a text in printf's form; none: no one.
    void (*note)(void *opaque, const char *format, va_list args);
    // Asked before each command word is sent: nonzero ends the run there with ERR_BREAK; none: never.
    int (*stopping)(void *opaque);
    // Told of each command word once its two frames are sent; none: no one.
    void (*sent)(void *opaque, uint16_t word);
    int rested;             // the lines have stood in standby for PAUSE already: the first frame goes at once

    FASTTIMR clock;         // the machine's fast clock, started by RunOpen
    CM17A tx;               // the transmitter on its port; without a clock the run sends nothing, but
                            // tells sent of each word it would send
    uint8_t oldmcr;         // the port's modem control register before the run

    int skipped;            // the pieces not sent
    int nwords;             // the command words sent, each as its two frames
} RUN;

// Echoes and sends the groups of units (a unit list, or a name in *hd) with the command state, in
// order. Gives ERR_NONE, ERR_TOOLONG for a unit list of UNITSLEN characters or more (nothing done), or
// what the transmitter gives (ERR_BREAK, ERR_LOST) or ERR_BREAK from stopping, the run ending there.
int DoCommand(const HOUSEDEFS *hd, const char *units, const char *state, RUN *run);

#endif
