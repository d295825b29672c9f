// What stands behind a serial port of a PC model, as the port's setting says: the one place where the
// simulated transmitter, a dry run's stand-in or the real device is chosen.
#ifndef KELVANE_HOST_PORTS_H
#define KELVANE_HOST_PORTS_H

#include <memory>
#include <string>

#include "platform/host/pc/line.h"
#include "platform/host/pc/tty_line.h"
#include "platform/host/settings.h"

// The endpoint behind port com (1 or 2): the simulated transmitter; for a device, in a dry run a
// stand-in that does not open it, else the device opened, with its tty_line also in *device where
// device is given. None for a port set to none, or a device that cannot be opened, whose refusal
// open_tty_line says (in *said where said is given).
std::unique_ptr<line_endpoint> port_line(int com, const port_setting &setting, bool dry_run,
                                         tty_line **device = nullptr, std::string *said = nullptr);

#endif
