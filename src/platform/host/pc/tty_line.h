// A real serial device behind a port: its DTR and RTS lines follow the modem control register.
#ifndef KELVANE_HOST_TTY_LINE_H
#define KELVANE_HOST_TTY_LINE_H

#include "platform/host/pc/line.h"

// Opens the serial device at path for port com (1 or 2) and keeps other runs of this program, and
// terminal programs that honour its LCK.. file, off it until the endpoint ends: it waits, before
// opening the device, while another run holds it. A device that cannot be used or locked gets a line
// "path: reason" on standard error, is left as it was, and the result is nullptr.
line_endpoint *open_tty_line(int com, const char *path);

#endif
