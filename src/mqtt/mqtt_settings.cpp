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

namespace {

// The options, as the table of settings gives those of the settings: --broker, --topic, --discovery
// and --expire keep their values in the slots of OPTIONS.value, in the settings' order.
struct bridge_options {
    // read_options gets only a pointer to these rows, so the end of the table has to be marked in
    // the table itself, by the empty row pushed last.
    std::vector<OPTION_ROW> rows;
    // Filled in step with the OPTION_VALUE rows; read_bridge_settings walks it to turn a slot of
    // OPTIONS.value back into its setting.
    std::vector<setting_id> of_slot;    // the setting of each slot

    bridge_options()
    {
        rows = {
            { 'h', "help", OPTION_HELP, nullptr, 0 },
            { 'V', "version", OPTION_VERSION, nullptr, 0 },
            { 'd', "device", OPTION_DEVICE, nullptr, 0 },
            { 'f', "file", OPTION_FILE, nullptr, 0 },
        };
        // Only settings that have an option and are marked for the bridge get a row, the same test
        // that bridge_help uses, so the help lists just what is accepted.
        for (int s = 0; s < SETTINGS; s++)
            if (SETTING_ROWS[s].option && (SETTING_ROWS[s].programs & TAKEN_BY_BRIDGE)) {
                // The slot is the size of of_slot before the push below, so the first such setting
                // gets 0, the next 1. Swapping the two pushes would shift every slot by one.
                rows.push_back({ 0, SETTING_ROWS[s].option, OPTION_VALUE, nullptr, (int)of_slot.size() });
                of_slot.push_back((setting_id)s);
            }
        rows.push_back({});
        if (of_slot.size() > OPTION_VALUES)
            abort();        // OPTIONS holds OPTION_VALUES values
    }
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
    // fgets gives null both at the end of an empty file and on a read error. ferror tells them
    // apart, and must be asked before fclose: an empty file is an empty password, not a failure.
    bool failed = ferror(f);
    fclose(f);
    if (failed) {
        *error = "cannot read the password file " + file.value;
        return false;
    }
    *password = got ? line : "";
    // Line ends of either kind go, so a file saved with "\r\n" gives the same password as one with
    // "\n". Blanks at the end stay, as they may belong to the password.
    while (!password->empty() && (password->back() == '\n' || password->back() == '\r'))
        password->pop_back();
    return true;
}

// Checks one value that was set and stores it in *s. It is called only for set values, so the
// defaults of bridge_settings stand for the others. Messages name v.source, so the user learns
// which option, variable or file line to correct.
bool apply(setting_id k, const found_value &v, bridge_settings *s, std::string *error)
{
    switch (k) {
    case SETTING_BROKER:
        if (!read_broker_url(v.value, s, error)) {
            *error = v.source + ": " + *error;
            return false;
        }
        break;
    case SETTING_TOPIC:
        s->topic = v.value;
        if (!valid_topic_base(s->topic)) {
            *error = v.source + ": the topic base must be levels of a-z, 0-9 and _ joined by /, not \"" + v.value + "\"";
            return false;
        }
        break;
    case SETTING_DISCOVERY:
        // The word off becomes the empty prefix, which classify_topic takes as discovery off. An
        // empty value is not another way to say it: valid_topic_base refuses it.
        s->discovery = v.value == "off" ? "" : v.value;
        if (v.value != "off" && !valid_topic_base(v.value)) {
            *error = v.source + ": the discovery prefix must be off or levels of a-z, 0-9 and _ joined by /, not \"" +
                     v.value + "\"";
            return false;
        }
        break;
    case SETTING_EXPIRE: {
        char *end;
        errno = 0;
        long n = strtol(v.value.c_str(), &end, 10);
        // strtol alone would take leading blanks and a sign, so the first character must be a
        // digit: "+10" and " 10" are refused. *end catches a tail as in "10s", and errno a number
        // too large for long.
        if (v.value.empty() || *end || errno || n < 1 || n > EXPIRE_MAX_S || !isdigit((unsigned char)v.value[0])) {
            *error = v.source + ": the age limit must be a number of seconds from 1 to " +
                     std::to_string(EXPIRE_MAX_S) + ", not \"" + v.value + "\"";
            return false;
        }
        s->expire_s = (int)n;
        break;
    }
    case SETTING_USER:
        s->user = v.value;
        break;
    case SETTING_PASSWORD_FILE:
        // An empty password file still counts as a password given: has_password tells whether the
        // file was read, not whether it held text.
        s->has_password = read_password_file(v, &s->password, error);
        return s->has_password;
    case SETTING_PASSWORD:
        s->password = v.value;
        s->has_password = true;
        break;
    // These are accepted without effect here, so that a value set for them does not stop the
    // bridge.
    case SETTING_PORT:          // the start-up's, and the transmitter's, as kelvane reads them
    case SETTING_CLOCK:
    case SETTING_TRACE:
        break;
    case SETTING_CA_FILE: {
        s->ca_file = v.value;
        // Opened only to find an unreadable file now, with the setting named in the message; what
        // is in it is not looked at.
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

std::vector<std::string> bridge_help()
{
    std::vector<std::string> help = {
        "Usage: kelvane-mqtt [options] <port>",
        "Sends the X10 commands of MQTT messages through the CM17A transmitter on <port>, " + port_names(" or ") + ",",
        "and announces the names of house.def to Home Assistant.",
        "Options:",
        "  -h, --help, /?           this text",
        "  -V, --version            the name and the version",
        "  -d, --device DEVICE      the device behind <port>: a path such as /dev/ttyUSB0, or sim",
        "  -f, --file FILE          the house definitions file, in place of the first house.def found",
    };
    for (const setting_row &row : SETTING_ROWS)
        if (row.option && (row.programs & TAKEN_BY_BRIDGE))
            help.push_back(help_line(std::string("  --") + row.option + " " + row.value, row.help, 27));
    help.push_back("  --                       the end of the options");
    help.push_back("Settings, which the options override:");
    for (const std::string &line : settings_help(TAKEN_BY_BRIDGE, 27))
        help.push_back(line);
    return help;
}

// Sets tls and the scheme's default port first, then lets a port in the URL replace the default.
// The host is stored last, so after a false return *s may hold a new tls and port beside the old
// host.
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
    // A colon starts the port only when it comes after the last bracket, as IPv6 addresses have
    // colons of their own. In "[::1]:1884" the colon at 5 is past the bracket at 4, giving port
    // 1884; in "[::1]" the last colon is at 2, so there is no port.
    size_t colon = rest.rfind(':');
    size_t bracket = rest.rfind(']');
    std::string host = rest, port;
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    // The brackets belong to the URL's syntax, not to the address. "[]" is too short to be
    // stripped, so its brackets stay and the next check refuses it.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty() || host.find_first_of("/?#[] ") != std::string::npos) {
        *error = "no host in the broker's URL \"" + url + "\"";
        return false;
    }
    // The colon is tested again, rather than port.empty(), to tell "host:" from "host": the first
    // is an error, the second keeps the default port.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        char *end;
        long n = port.empty() ? 0 : strtol(port.c_str(), &end, 10);
        // port.empty() has to come first: for an empty port strtol was not called and end has no
        // value to follow.
        if (port.empty() || *end || n < 1 || n > 65535 || port[0] < '0' || port[0] > '9') {
            *error = "bad port in the broker's URL \"" + url + "\"";
            return false;
        }
        s->port = (int)n;
    }
    s->host = host;
    return true;
}

bool read_bridge_settings(int argc, char *argv[], bridge_settings *s, std::string *error, const model_log &said)
{
    static const bridge_options options;
    OPTIONS opts = {};
    int arg = read_options(argc, argv, options.rows.data(), COM_PORTS, &opts);
    if (opts.error) {
        // The parser's texts begin a sentence; after "kelvane-mqtt: " the bridge's begin in lower case.
        std::string what = opts.error;
        what[0] = (char)tolower((unsigned char)what[0]);
        *error = what + " " + opts.option + "; kelvane-mqtt -h lists the options";
        return false;
    }
    s->help = opts.help;
    s->version = opts.version;
    // Returns before any file is read, so the help and the version work even with a broken
    // kelvane.conf or without a port.
    if (s->help || s->version)
        return true;

    found_value values[SETTING_VALUES];
    if (!read_conf_files(BRIDGE_CONF, values, error, said))
        return false;
    // The first COM_PORTS entries of values belong to the ports; the other settings are found
    // through value_slot.
    for (int com = 0; com < COM_PORTS; com++)
        s->ports[com] = values[com];
    for (int k = SETTING_PORT + 1; k < SETTINGS; k++)
        if (const char *value = variable(SETTING_ROWS[k].variable); value && (SETTING_ROWS[k].programs & TAKEN_BY_BRIDGE))
            values[value_slot((setting_id)k)] = { true, value, SETTING_ROWS[k].variable };
    if (!opts.com) {
        std::string ports, numbers;
        // Builds both texts in one pass; with four ports, numbers would become "1, 2, 3 or 4".
        for (int com = 1; com <= COM_PORTS; com++) {
            ports += (com == 1 ? "kelvane-mqtt " : ", kelvane-mqtt ") + std::to_string(com) + (com == 1 ? " sends" : "") +
                     " on " + port_key(com);
            numbers += (com == 1 ? "" : com == COM_PORTS ? " or " : ", ") + std::to_string(com);
        }
        *error = arg >= argc ? "no port; " + ports : std::string("bad port \"") + argv[arg] + "\"; must be " + numbers;
        return false;
    }
    // arg is the index of the port, which has to be the last argument.
    if (arg + 1 < argc) {
        *error = std::string("unexpected argument \"") + argv[arg + 1] + "\" after the port";
        return false;
    }
    s->com = opts.com;
    s->device = opts.device ? opts.device : "";
    s->housefile = opts.housefile ? opts.housefile : "";
    // Runs after the environment's loop so that an option wins. The source becomes the option's
    // name, as in "--topic", for the messages of apply.
    for (size_t slot = 0; slot < options.of_slot.size(); slot++)
        if (opts.value[slot])
            values[value_slot(options.of_slot[slot])] = { true, opts.value[slot],
                                                          std::string("--") + SETTING_ROWS[options.of_slot[slot]].option };
    const found_value &password = values[value_slot(SETTING_PASSWORD)];
    // A password given directly drops the password file before apply runs, so the file is not
    // opened, and an unreadable one cannot stop the start.
    if (password.set)
        values[value_slot(SETTING_PASSWORD_FILE)].set = false;
    // A value that a stronger layer replaced never reaches apply. The first bad value ends the
    // loop, with its message in *error.
    for (int k = SETTING_PORT + 1; k < SETTINGS; k++)
        if (values[value_slot((setting_id)k)].set && !apply((setting_id)k, values[value_slot((setting_id)k)], s, error))
            return false;
    // Checked after the loop, when both settings are in, so their order in the table does not
    // matter. MQTT 3.1.1 allows no password without a user name.
    if (s->has_password && s->user.empty()) {
        *error = "a password without a user; " + std::string(SETTING_ROWS[SETTING_USER].key) + " names the user";
        return false;
    }
    return true;
}
