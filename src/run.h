// A run of unit lists and commands on a transmitter, the same for every front end: the port's lines
// saved and the fast clock started, each pair checked and interpreted, the machine put back.
#ifndef KELVANE_RUN_H
#define KELVANE_RUN_H

#include "command.h"
#include "housedef.h"
#include "platform/machine.h"

#define STATELEN    10      // a command text is cut to 9 characters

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
