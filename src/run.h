// A run of unit lists and commands on a transmitter, the same for every front end: the port's lines
// saved and the fast clock started, each pair checked and interpreted, the machine put back.
#ifndef KELVANE_RUN_H
#define KELVANE_RUN_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "cm17a.h"
#include "fasttimr.h"
#include "housedef.h"
#include "platform/machine.h"

#define STATELEN    10      // a command text is cut to 9 characters
#define PAUSE       5000    // microseconds of standby before each frame

// One run of unit lists and commands on a transmitter: what the front end gives, the transmitter that
// RunOpen readies, and what the run gives back, which each DoCommand (command.h) adds to. Zero it first.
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

// Readies run, zeroed but for what the front end gives, on the transmitter at the serial port whose
// base address is port on pc: saves the port's modem control register and starts the fast clock.
void RunOpen(RUN *run, MACHINE *pc, uint16_t port);

// Interprets one unit list with its command, cut to STATELEN - 1 characters: what DoCommand gives.
int RunPair(RUN *run, const HOUSEDEFS *hd, const char *units, const char *command);

// Interprets the nargs arguments of args as unit lists and commands, pair by pair, left to right:
// ERR_NONE, ERR_MISSING for a unit list without its command at the end, or what RunPair gives, the run
// ending there.
int RunArgs(RUN *run, const HOUSEDEFS *hd, int nargs, char *const args[]);

// Ends the run: with lines, writes the saved modem control register back; then stops the fast clock.
void RunClose(RUN *run, int lines);

#endif
