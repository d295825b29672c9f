// The options of the Linux program before the port argument.
#ifndef KELVANE_HOST_OPTIONS_H
#define KELVANE_HOST_OPTIONS_H

#include "platform/platform.h"

// Fills *opts from the options at the start of argv and gives the index of the first argument after
// them; the first -h, -V or bad option ends them.
int read_options(int argc, char *argv[], OPTIONS *opts);

#endif
