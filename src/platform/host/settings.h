// The settings of the programs on Linux: the kelvane.conf files, read once by one reader with a table
// of keys for each program; and the settings of a run, the clock and the devices behind the ports, as
// the options, the KELVANE_* variables of the environment and kelvane.conf give them.
#ifndef KELVANE_HOST_SETTINGS_H
#define KELVANE_HOST_SETTINGS_H

#include <string>

#include "platform/pc.h"

// One value of kelvane.conf, and where it was set, for messages: "/etc/kelvane/kelvane.conf:3: COM1".
struct conf_value {
    bool set = false;
    std::string value, source;
};

// The keys of kelvane.conf that a program reads, in any case, ending with none; the ports' keys, COM1
// and COM2, come first in every table. The keys that begin with passed_over (none: no such keys) are
// another program's, which it reads itself; known names the keys for a message about one that no
// program reads.
struct conf_table {
    const char *const *keys;
    const char *passed_over;
    const char *known;
};

// The keys of the ports, the first COM_PORTS of every table.
#define PORT_KEYS "COM1", "COM2"

// kelvane's: the ports; the MQTT_ keys are kelvane-mqtt's.
extern const conf_table KELVANE_CONF;

// Reads the kelvane.conf of each settings folder, the system's first and then the user's over it, key
// by key, into values, one for each key of table. A file that is not there sets nothing; one that is
// no regular file or cannot be read, a key that no program reads, a key set twice in one file, or a
// port's value that is not sim, none or a device path (wherever a later value overrides it) gives false
// and *error, which names the file and the line.
bool read_conf_files(const conf_table &table, conf_value values[], std::string *error);

enum port_kind { PORT_SIM, PORT_NONE, PORT_DEVICE };

struct port_setting {
    port_kind kind = PORT_SIM;
    std::string path;           // PORT_DEVICE: the device
    std::string source;         // where it was set, for messages: "KELVANE_COM1=/dev/ttyUSB0"
};

struct run_settings {
    bool real_clock = true;
    port_setting ports[COM_PORTS];  // COM1, COM2
};

// The settings of a run whose -d option gave device (or none) for the port com_named (1 for COM1, 0 for
// none), over the ports' values from kelvane.conf in conf. Each port is set by the first of: -d,
// KELVANE_COMn, kelvane.conf, sim. A bad setting gives false and *error, which names where it was.
bool read_settings(const char *device, int com_named, const conf_value conf[COM_PORTS], run_settings *settings,
                   std::string *error);

#endif
