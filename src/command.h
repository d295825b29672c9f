// The unit-list interpreter: the groups of a unit list, with a command, echoed and sent.
#ifndef KELVANE_COMMAND_H
#define KELVANE_COMMAND_H

#include "housedef.h"
#include "run.h"

// Echoes and sends the groups of units (a unit list, or a name in *hd) with the command state, in
// order. Gives ERR_NONE, ERR_TOOLONG for a unit list of UNITSLEN characters or more (nothing done), or
// what the transmitter gives (ERR_BREAK, ERR_LOST) or ERR_BREAK from stopping, the run ending there.
int DoCommand(const HOUSEDEFS *hd, const char *units, const char *state, RUN *run);

#endif
