// The start-up of KELVANE.COM: the options and the port argument; the machine is the PC itself and
// needs nothing more.
#include "dos.h"
#include "platform/pc.h"
#include "platform/startup.h"

int start_up(int argc, char *argv[], OPTIONS *opts, MACHINE **pc)
{
    static MACHINE the_pc;
    *pc = &the_pc;
    return read_options(argc, argv, option_table, COM_PORTS, opts);
}
