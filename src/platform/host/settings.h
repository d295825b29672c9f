// The settings of the programs on Linux: one table, a row for each setting, from which the keys of
// kelvane.conf, the variables, the options that set them and the help come; the kelvane.conf files,
// read by one reader for each program's keys; and the settings of a run, the clock and the devices
// behind the ports, as the options, the KELVANE_* variables of the environment and kelvane.conf give them.
#ifndef KELVANE_HOST_SETTINGS_H
#define KELVANE_HOST_SETTINGS_H

#include <string>
#include <vector>

#include "platform/host/model_log.h"
#include "platform/pc.h"

// One value of kelvane.conf, and where it was set, for messages: "/etc/kelvane/kelvane.conf:3: COM1".
struct conf_value {
    bool set = false;
    std::string value, source;
};

// Which programs take a setting.
enum { TAKEN_BY_KELVANE = 1, TAKEN_BY_BRIDGE = 2 };

// The settings of the programs on Linux, by their rows in SETTING_ROWS. SETTING_PORT stands for each
// port, COM1 to COM<COM_PORTS>.
enum setting_id {
    SETTING_PORT, SETTING_CLOCK, SETTING_TRACE, SETTING_BROKER, SETTING_TOPIC, SETTING_DISCOVERY, SETTING_EXPIRE,
    SETTING_USER, SETTING_PASSWORD_FILE, SETTING_PASSWORD, SETTING_CA_FILE
};
const int SETTINGS = SETTING_CA_FILE + 1;       // the rows: the last one's + 1

// One setting: its key in kelvane.conf (in any case) and its variable in the environment, each none
// where it is not set there (a port's are followed by its number: COM1, KELVANE_COM1); the option
// that sets it, --option VALUE, none for none; what the help calls its value, and says of it (a
// port's help holds %s, the ports: "COM1, COM2"); and which programs take it.
struct setting_row {
    const char *key;
    const char *variable;
    const char *option;
    const char *value;
    const char *help;
    int programs;
};
extern const setting_row SETTING_ROWS[SETTINGS];

// The values of the settings, as read: port com's (1 to COM_PORTS) at com - 1, every other setting s
// at COM_PORTS + s.
const int SETTING_VALUES = COM_PORTS + SETTINGS;
inline int value_slot(setting_id s)
{
    return COM_PORTS + s;
}

// A port's key in kelvane.conf, "COM1", and variable, "KELVANE_COM1", for com from 1 to COM_PORTS.
std::string port_key(int com);
std::string port_variable(int com);

// The ports by name, "COM1 and COM2", or joined by another word: "COM1 or COM2".
std::string port_names(const char *last = " and ");

// The keys of kelvane.conf that one program reads: those of the rows it takes, the ports' first.
// Another program's keys begin with passed_over (none: no such keys), and it passes over them.
struct conf_table {
    int program;
    const char *passed_over;
};

// kelvane's: the ports; the MQTT_ keys are kelvane-mqtt's. kelvane-mqtt's: the ports and its own.
extern const conf_table KELVANE_CONF;
extern const conf_table BRIDGE_CONF;

// The help's lines of the settings that program takes: each setting's variables and what it is, then
// the keys of kelvane.conf; the help's column for the text is column.
std::vector<std::string> settings_help(int program, size_t column);

// The help's line of names (such as "  --topic BASE") and text, the text at column or three blanks
// past the names.
std::string help_line(const std::string &names, const std::string &text, size_t column);

// Reads the kelvane.conf of each settings folder, the system's first and then the user's over it, key
// by key, into values, which has SETTING_VALUES slots (kelvane's keys, the ports', only the first
// COM_PORTS). A file that is not there sets nothing; one that is
// no regular file or cannot be read, a key that no program reads, a key set twice in one file, or a
// port's value that is not sim, none or a device path (wherever a later value overrides it) gives false
// and *error, which names the file and the line. A settings folder that cannot be searched is skipped,
// which said says.
bool read_conf_files(const conf_table &table, conf_value values[], std::string *error, const model_log &said);

enum port_kind { PORT_SIM, PORT_NONE, PORT_DEVICE };

struct port_setting {
    port_kind kind = PORT_SIM;
    std::string path;           // PORT_DEVICE: the device
    std::string source;         // where it was set, for messages: "KELVANE_COM1=/dev/ttyUSB0"
};

struct run_settings {
    bool real_clock = true;
    port_setting ports[COM_PORTS];  // COM1 ...
};

// The settings of a run whose -d option gave device (or none) for the port com_named (1 for COM1, 0 for
// none), over the ports' values from kelvane.conf in conf. Each port is set by the first of: -d,
// KELVANE_COMn, kelvane.conf, sim. A bad setting gives false and *error, which names where it was.
bool read_settings(const char *device, int com_named, const conf_value conf[COM_PORTS], run_settings *settings,
                   std::string *error);

#endif
