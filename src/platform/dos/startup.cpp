// The start-up of KELVANE.COM: the options and the port argument; the machine is the PC itself and
// needs nothing more, at the start or at the end.
#include "dos.h"
#include "platform/pc.h"
#include "platform/startup.h"

int start_up(int argc, char *argv[], OPTIONS *opts, MACHINE **pc, PLATFORM_RUN **run)
{
    static MACHINE the_pc;
    *pc = &the_pc;
    *run = 0;
    return read_options(argc, argv, option_table, COM_PORTS, opts);
}

// DOS takes nothing that the run must give back: the status is the program's.
int end_run(PLATFORM_RUN *, int status)
{
    return status;
}
