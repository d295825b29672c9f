// The settings of a run on Linux: the clock and the devices behind the ports, as the options, the
// KELVANE_* variables of the environment and the kelvane.conf files give them.
#ifndef KELVANE_HOST_SETTINGS_H
#define KELVANE_HOST_SETTINGS_H

#include <string>

enum port_kind { PORT_SIM, PORT_NONE, PORT_DEVICE };

struct port_setting {
    port_kind kind = PORT_SIM;
    std::string path;           // PORT_DEVICE: the device
    std::string source;         // where it was set, for messages: "KELVANE_COM1=/dev/ttyUSB0"
};

struct run_settings {
    bool real_clock = true;
    port_setting ports[2];      // COM1, COM2
};

// The settings of a run whose -d option gave device (or none) for the port com_named (1 or 2, 0 for
// none). Each port is set by the first of: -d, KELVANE_COMn, the user's kelvane.conf, the system's,
// sim; the files merge key by key. A bad setting gives false and *error, which names where it was.
bool read_settings(const char *device, int com_named, run_settings *settings, std::string *error);

#endif
