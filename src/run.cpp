// A run on a transmitter: the lines saved, the fast clock started for it, the unit lists and commands
// handed to the interpreter, and the machine put back.
#include <string.h>

#include "command.h"
#include "errors.h"
#include "platform/pc.h"
#include "run.h"

void RunOpen(RUN *run, MACHINE *pc, uint16_t port)
{
    run->oldmcr = inb(pc, port + UART_MCR);
    start_fastclock(&run->clock, pc);
    run->tx.port = port;
    run->tx.clock = &run->clock;
}

int RunPair(RUN *run, const HOUSEDEFS *hd, const char *units, const char *command)
{
    char state[STATELEN];
    strncpy(state, command, STATELEN - 1);
    state[STATELEN - 1] = 0;
    return DoCommand(hd, units, state, run);
}

int RunArgs(RUN *run, const HOUSEDEFS *hd, int nargs, char *const args[])
{
    for (int arg = 0; arg < nargs; arg += 2) {
        if (arg + 1 >= nargs)
            return strlen(args[arg]) >= UNITSLEN ? ERR_TOOLONG : ERR_MISSING;
        int err = RunPair(run, hd, args[arg], args[arg + 1]);
        if (err)
            return err;
    }
    return ERR_NONE;
}

void RunClose(RUN *run, int lines)
{
    if (lines)
        outb(run->clock.pc, run->tx.port + UART_MCR, run->oldmcr);
    stop_fastclock(&run->clock);
}
