// A real serial device behind a port: its DTR and RTS lines follow the modem control register.
#ifndef KELVANE_HOST_TTY_LINE_H
#define KELVANE_HOST_TTY_LINE_H

#include <string>

#include "platform/host/pc/line.h"

// Opens the serial device at path for port com (1 or 2) and keeps other runs of this program, and
// terminal programs that honour its LCK.. file, off it until the endpoint ends: it waits, before
// opening the device, while another run holds it. A device that cannot be used or locked gets a line
// "path: reason" on standard error, is left as it was, and the result is nullptr. With said, that
// refusal, and the endpoint's later one when it loses the lines, are added to *said instead, for a
// program that tries the device again and says each refusal once.
line_endpoint *open_tty_line(int com, const char *path, std::string *said = nullptr);

// For a program that keeps the device open between transmissions, the endpoint being one that
// open_tty_line gave: gives the locks up, so that other runs may use the device meanwhile, and takes
// them again, waiting while another run holds the device, for at most wait_ms when that is not
// negative; false, said on standard error, when they cannot be taken, or with errno EWOULDBLOCK and
// nothing said when the other run held the device all that time.
void release_tty_line(line_endpoint *line);
bool retake_tty_line(line_endpoint *line, int wait_ms = -1);

// The device's descriptor, for a program that waits on it between transmissions: once the device has
// gone (the adapter unplugged), the tty is hung up and poll reports POLLHUP on it.
int tty_line_descriptor(line_endpoint *line);

#endif
