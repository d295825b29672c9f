// The settings of kelvane-mqtt: its options, and the MQTT_* keys of kelvane.conf and the KELVANE_MQTT_*
// variables of the environment, in kelvane's precedence.
#ifndef KELVANE_MQTT_SETTINGS_H
#define KELVANE_MQTT_SETTINGS_H

#include <string>
#include <vector>

#include "platform/host/settings.h"

// The longest age limit: an hour.
const int EXPIRE_MAX_S = 3600;

struct bridge_settings {
    bool help = false;
    bool version = false;
    int com = 0;                    // the port argument, 1 to COM_PORTS
    std::string device;             // -d DEVICE; empty: as kelvane's settings give it
    std::string housefile;          // -f FILE; empty: where kelvane looks
    conf_value ports[COM_PORTS];    // COM1 ... in kelvane.conf
    bool tls = false;               // mqtts://
    std::string host = "localhost";
    int port = 1883;
    std::string topic = "kelvane";              // BASE
    std::string discovery = "homeassistant";    // PREFIX; empty: discovery off
    int expire_s = 10;              // a command's age limit, from when the bridge received it
    std::string user;               // empty: none
    std::string password;
    bool has_password = false;
    std::string ca_file;            // mqtts:// without one: the system's certificates
};

// The settings that argv, the environment and the kelvane.conf files give, each set by the first
// of: its option, KELVANE_MQTT_NAME, MQTT_NAME in the user's kelvane.conf, in the system's, its
// default. The password comes from KELVANE_MQTT_PASSWORD or else the first line of the password
// file, never from an option. The options and the port are read by kelvane's grammar (read_options),
// and the first -h, -V or bad option ends them before any setting is read. A bad option or setting
// gives false and *error; a settings folder skipped is said on said.
bool read_bridge_settings(int argc, char *argv[], bridge_settings *s, std::string *error, const model_log &said);

// Parses an mqtt://host[:port] or mqtts://host[:port] URL into *s.
bool read_broker_url(const std::string &url, bridge_settings *s, std::string *error);

// The help text's lines, the settings' from their table.
std::vector<std::string> bridge_help();

#endif
