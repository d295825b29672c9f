// The settings of kelvane-mqtt from its options, the environment and the kelvane.conf files.
#include "mqtt/mqtt_settings.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "mqtt/mqtt_topics.h"
#include "options.h"
#include "platform/pc.h"

const char *const bridge_help[] = {
    "Usage: kelvane-mqtt [options] <port>",
    "Sends the X10 commands of MQTT messages through the CM17A transmitter on <port>, 1 for COM1",
    "or 2 for COM2, and announces the names of house.def to Home Assistant.",
    "Options:",
    "  -h, --help, /?           this text",
    "  -V, --version            the name and the version",
    "  -d, --device DEVICE      the device behind <port>: a path such as /dev/ttyUSB0, or sim",
    "  -f, --file FILE          the house definitions file, in place of the first house.def found",
    "  --broker URL             mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (default mqtt://localhost)",
    "  --topic BASE             the topics' base (default kelvane)",
    "  --discovery PREFIX|off   Home Assistant's discovery prefix (default homeassistant)",
    "  --expire SECONDS         a command not sent this long after it came is not sent (default 10)",
    "  --                       the end of the options",
    "Settings, which the options override: KELVANE_MQTT_BROKER, KELVANE_MQTT_TOPIC,",
    "  KELVANE_MQTT_DISCOVERY, KELVANE_MQTT_EXPIRE, KELVANE_MQTT_USER, KELVANE_MQTT_PASSWORD_FILE,",
    "  KELVANE_MQTT_CA_FILE in the environment, over MQTT_BROKER, MQTT_TOPIC, MQTT_DISCOVERY,",
    "  MQTT_EXPIRE, MQTT_USER, MQTT_PASSWORD_FILE and MQTT_CA_FILE in kelvane.conf;",
    "  KELVANE_MQTT_PASSWORD, the password",
    "  itself, over both password files; COM1, COM2, KELVANE_COM1, KELVANE_COM2, KELVANE_CLOCK and",
    "  KELVANE_TRACE as for kelvane.",
    nullptr,
};

namespace {

// The settings that kelvane.conf and the environment give, by their key in kelvane.conf.
enum key { BROKER, TOPIC, DISCOVERY, EXPIRE, USER, PASSWORD_FILE, CA_FILE, KEYS };
const struct {
    const char *conf;           // in kelvane.conf
    const char *variable;       // in the environment
} KEYS_BY_NAME[KEYS] = {
    { "MQTT_BROKER", "KELVANE_MQTT_BROKER" },
    { "MQTT_TOPIC", "KELVANE_MQTT_TOPIC" },
    { "MQTT_DISCOVERY", "KELVANE_MQTT_DISCOVERY" },
    { "MQTT_EXPIRE", "KELVANE_MQTT_EXPIRE" },
    { "MQTT_USER", "KELVANE_MQTT_USER" },
    { "MQTT_PASSWORD_FILE", "KELVANE_MQTT_PASSWORD_FILE" },   // KELVANE_MQTT_PASSWORD: the password itself
    { "MQTT_CA_FILE", "KELVANE_MQTT_CA_FILE" },
};

// The bridge's keys of kelvane.conf: the ports, then the settings above, at their key plus COM_PORTS.
const char *const CONF_KEYS[] = { PORT_KEYS, "MQTT_BROKER", "MQTT_TOPIC", "MQTT_DISCOVERY", "MQTT_EXPIRE",
                                  "MQTT_USER", "MQTT_PASSWORD_FILE", "MQTT_CA_FILE", nullptr };
const conf_table BRIDGE_CONF = { CONF_KEYS, nullptr,
                                 "COM1, COM2, MQTT_BROKER, MQTT_TOPIC, MQTT_DISCOVERY, MQTT_EXPIRE, MQTT_USER, "
                                 "MQTT_PASSWORD_FILE and MQTT_CA_FILE" };

// The options; --broker, --topic, --discovery and --expire keep their values in the slots of their keys.
static_assert(EXPIRE < OPTION_VALUES, "a slot for each setting that an option gives");
const OPTION_ROW OPTION_TABLE[] = {
    { 'h', "help", OPTION_HELP, nullptr, 0 },
    { 'V', "version", OPTION_VERSION, nullptr, 0 },
    { 'd', "device", OPTION_DEVICE, nullptr, 0 },
    { 'f', "file", OPTION_FILE, nullptr, 0 },
    { 0, "broker", OPTION_VALUE, nullptr, BROKER },
    { 0, "topic", OPTION_VALUE, nullptr, TOPIC },
    { 0, "discovery", OPTION_VALUE, nullptr, DISCOVERY },
    { 0, "expire", OPTION_VALUE, nullptr, EXPIRE },
    {},
};

// A value, and where it was set, for messages: "--topic", "/etc/kelvane/kelvane.conf:3: MQTT_TOPIC".
using found_value = conf_value;

const char *variable(const char *name)
{
    const char *value = getenv(name);
    return value && *value ? value : nullptr;
}

// The first line of the password file, without its line end.
bool read_password_file(const found_value &file, std::string *password, std::string *error)
{
    FILE *f = fopen(file.value.c_str(), "re");
    if (!f) {
        *error = "cannot read the password file " + file.value + " (" + file.source + "): " + strerror(errno);
        return false;
    }
    char line[1024];
    bool got = fgets(line, sizeof line, f) != nullptr;
    bool failed = ferror(f);
    fclose(f);
    if (failed) {
        *error = "cannot read the password file " + file.value;
        return false;
    }
    *password = got ? line : "";
    while (!password->empty() && (password->back() == '\n' || password->back() == '\r'))
        password->pop_back();
    return true;
}

bool apply(int k, const found_value &v, bridge_settings *s, std::string *error)
{
    switch (k) {
    case BROKER:
        if (!read_broker_url(v.value, s, error)) {
            *error = v.source + ": " + *error;
            return false;
        }
        break;
    case TOPIC:
        s->topic = v.value;
        if (!valid_topic_base(s->topic)) {
            *error = v.source + ": the topic base must be levels of a-z, 0-9 and _ joined by /, not \"" + v.value + "\"";
            return false;
        }
        break;
    case DISCOVERY:
        s->discovery = v.value == "off" ? "" : v.value;
        if (v.value != "off" && !valid_topic_base(v.value)) {
            *error = v.source + ": the discovery prefix must be off or levels of a-z, 0-9 and _ joined by /, not \"" +
                     v.value + "\"";
            return false;
        }
        break;
    case EXPIRE: {
        char *end;
        errno = 0;
        long n = strtol(v.value.c_str(), &end, 10);
        if (v.value.empty() || *end || errno || n < 1 || n > EXPIRE_MAX_S || !isdigit((unsigned char)v.value[0])) {
            *error = v.source + ": the age limit must be a number of seconds from 1 to " +
                     std::to_string(EXPIRE_MAX_S) + ", not \"" + v.value + "\"";
            return false;
        }
        s->expire_s = (int)n;
        break;
    }
    case USER:
        s->user = v.value;
        break;
    case PASSWORD_FILE:
        s->has_password = read_password_file(v, &s->password, error);
        return s->has_password;
    case CA_FILE: {
        s->ca_file = v.value;
        FILE *f = fopen(v.value.c_str(), "re");
        if (!f) {
            *error = "cannot read the CA file " + v.value + " (" + v.source + "): " + strerror(errno);
            return false;
        }
        fclose(f);
        break;
    }
    }
    return true;
}

}  // namespace

bool read_broker_url(const std::string &url, bridge_settings *s, std::string *error)
{
    std::string rest;
    if (url.compare(0, 7, "mqtt://") == 0) {
        s->tls = false;
        s->port = 1883;
        rest = url.substr(7);
    } else if (url.compare(0, 8, "mqtts://") == 0) {
        s->tls = true;
        s->port = 8883;
        rest = url.substr(8);
    } else {
        *error = "the broker must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not \"" + url + "\"";
        return false;
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    if (rest.find('@') != std::string::npos) {
        *error = "the broker's URL holds no user or password; MQTT_USER and MQTT_PASSWORD_FILE give them";
        return false;
    }
    size_t colon = rest.rfind(':');
    size_t bracket = rest.rfind(']');
    std::string host = rest, port;
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty() || host.find_first_of("/?#[] ") != std::string::npos) {
        *error = "no host in the broker's URL \"" + url + "\"";
        return false;
    }
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        char *end;
        long n = port.empty() ? 0 : strtol(port.c_str(), &end, 10);
        if (port.empty() || *end || n < 1 || n > 65535 || port[0] < '0' || port[0] > '9') {
            *error = "bad port in the broker's URL \"" + url + "\"";
            return false;
        }
        s->port = (int)n;
    }
    s->host = host;
    return true;
}

bool read_bridge_settings(int argc, char *argv[], bridge_settings *s, std::string *error)
{
    OPTIONS opts = {};
    int arg = read_options(argc, argv, OPTION_TABLE, COM_PORTS, &opts);
    if (opts.error) {
        // The parser's texts begin a sentence; after "kelvane-mqtt: " the bridge's begin in lower case.
        std::string what = opts.error;
        what[0] = (char)tolower((unsigned char)what[0]);
        *error = what + " " + opts.option + "; kelvane-mqtt -h lists the options";
        return false;
    }
    s->help = opts.help;
    s->version = opts.version;
    if (s->help || s->version)
        return true;

    found_value conf[COM_PORTS + KEYS];
    if (!read_conf_files(BRIDGE_CONF, conf, error))
        return false;
    for (int com = 0; com < COM_PORTS; com++)
        s->ports[com] = conf[com];
    found_value *values = conf + COM_PORTS;
    for (int k = 0; k < KEYS; k++)
        if (const char *value = variable(KEYS_BY_NAME[k].variable))
            values[k] = { true, value, KEYS_BY_NAME[k].variable };
    if (!opts.com) {
        *error = arg >= argc ? "no port; kelvane-mqtt 1 sends on COM1, kelvane-mqtt 2 on COM2"
                             : std::string("bad port \"") + argv[arg] + "\"; must be 1 or 2";
        return false;
    }
    if (arg + 1 < argc) {
        *error = std::string("unexpected argument \"") + argv[arg + 1] + "\" after the port";
        return false;
    }
    s->com = opts.com;
    s->device = opts.device ? opts.device : "";
    s->housefile = opts.housefile ? opts.housefile : "";
    for (const OPTION_ROW *row = OPTION_TABLE; row->name; row++)
        if (row->action == OPTION_VALUE && opts.value[row->slot])
            values[row->slot] = { true, opts.value[row->slot], std::string("--") + row->name };
    const char *password = variable("KELVANE_MQTT_PASSWORD");
    if (password)
        values[PASSWORD_FILE].set = false;
    for (int k = 0; k < KEYS; k++)
        if (values[k].set && !apply(k, values[k], s, error))
            return false;
    if (password) {
        s->password = password;
        s->has_password = true;
    }
    if (s->has_password && s->user.empty()) {
        *error = "a password without a user; MQTT_USER names the user";
        return false;
    }
    return true;
}
