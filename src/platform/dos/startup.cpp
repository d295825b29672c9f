// The start-up of KELVANE.COM: the options and the port argument; the machine is the PC itself and
// needs nothing more.
#include "platform/startup.h"

int start_up(int argc, char *argv[], OPTIONS *opts)
{
    return read_options(argc, argv, option_table, opts);
}
