// The table of settings, the kelvane.conf files read by one reader over each program's keys from it,
// the help made from it, and the settings of a run on Linux from -d, the environment and the ports'
// values of kelvane.conf.
#include "platform/host/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/host/config_file.h"
#include "platform/host/places.h"

// Each row's place is its setting_id, so rows and enum must change order together. The rows drive
// all the reading below: conf_keys turns them into the keys a file may set, read_conf_files fills
// the value slots from the system's file and then the user's, and read_settings lays those port
// values, the environment and -d over one another. settings_help builds its text from the same
// rows. The port row holds only prefixes and a %s, which are completed for each port. A failure
// travels up as false with its message in *error.
const setting_row SETTING_ROWS[SETTINGS] = {
    { "COM", "KELVANE_COM", nullptr, "DEVICE", "the device behind %s: sim (the default), none or a path",
      TAKEN_BY_KELVANE | TAKEN_BY_BRIDGE },
    { nullptr, "KELVANE_CLOCK", nullptr, nullptr, "real (the default), or virtual: for the simulated transmitter only",
      TAKEN_BY_KELVANE | TAKEN_BY_BRIDGE },
    { nullptr, "KELVANE_TRACE", nullptr, nullptr, "a file to write a VCD trace of the lines and the timer to",
      TAKEN_BY_KELVANE | TAKEN_BY_BRIDGE },
    { "MQTT_BROKER", "KELVANE_MQTT_BROKER", "broker", "URL",
      "mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (default mqtt://localhost)", TAKEN_BY_BRIDGE },
    { "MQTT_TOPIC", "KELVANE_MQTT_TOPIC", "topic", "BASE", "the topics' base (default kelvane)", TAKEN_BY_BRIDGE },
    { "MQTT_DISCOVERY", "KELVANE_MQTT_DISCOVERY", "discovery", "PREFIX|off",
      "Home Assistant's discovery prefix (default homeassistant)", TAKEN_BY_BRIDGE },
    { "MQTT_EXPIRE", "KELVANE_MQTT_EXPIRE", "expire", "SECONDS",
      "a command not sent this long after it came is not sent (default 10)", TAKEN_BY_BRIDGE },
    { "MQTT_USER", "KELVANE_MQTT_USER", nullptr, "USER", "the user to log in to the broker as", TAKEN_BY_BRIDGE },
    { "MQTT_PASSWORD_FILE", "KELVANE_MQTT_PASSWORD_FILE", nullptr, "FILE", "a file whose first line is the password",
      TAKEN_BY_BRIDGE },
    { nullptr, "KELVANE_MQTT_PASSWORD", nullptr, nullptr, "the password itself, over both password files",
      TAKEN_BY_BRIDGE },
    { "MQTT_CA_FILE", "KELVANE_MQTT_CA_FILE", nullptr, "FILE",
      "the certificate authority for mqtts:// (default the system's certificates)", TAKEN_BY_BRIDGE },
};

// A key beginning with MQTT_ is skipped before it is looked up, so this program does not report
// even a misspelt one.
const conf_table KELVANE_CONF = { TAKEN_BY_KELVANE, "MQTT_" };
// With no prefix to pass over, every key in the file must be one of this program's own.
const conf_table BRIDGE_CONF = { TAKEN_BY_BRIDGE, nullptr };

std::string port_key(int com)
{
    return SETTING_ROWS[SETTING_PORT].key + std::to_string(com);
}

std::string port_variable(int com)
{
    return SETTING_ROWS[SETTING_PORT].variable + std::to_string(com);
}

namespace {

// The words joined: "a", "a and b", "a, b and c"; with last ", " all by commas.
std::string joined(const std::vector<std::string> &words, const char *last)
{
    std::string text;
    // For three words, word 1 gets ", " because 2 < 3, and word 2 gets last; of two words, the
    // second gets last at once.
    for (size_t k = 0; k < words.size(); k++)
        text += (k == 0 ? "" : k + 1 < words.size() ? ", " : last) + words[k];
    return text;
}

// The keys of kelvane.conf that program reads, each with the slot of its value.
std::vector<std::pair<std::string, int>> conf_keys(int program)
{
    std::vector<std::pair<std::string, int>> keys;
    // The ports take slots 0 to COM_PORTS - 1, and read_conf_file recognises a port's value by
    // that range.
    for (int com = 1; com <= COM_PORTS; com++)
        keys.push_back({ port_key(com), com - 1 });
    // Starts past the port row, whose key is only the prefix of the keys added above. Rows without
    // a key, the clock's for one, can be set only outside kelvane.conf.
    for (int s = SETTING_PORT + 1; s < SETTINGS; s++)
        if (SETTING_ROWS[s].key && (SETTING_ROWS[s].programs & program))
            keys.push_back({ SETTING_ROWS[s].key, value_slot((setting_id)s) });
    return keys;
}

// A variable of the environment; an empty one counts as unset.
const char *variable(const char *name)
{
    const char *value = getenv(name);
    // The pointer leads into the environment itself, so it holds only while the variable is left
    // unchanged.
    return value && *value ? value : nullptr;
}

// A port's value from wherever it was set: name says where in messages, source what it said.
bool read_port(const std::string &name, const std::string &value, const std::string &source, port_setting *port,
               std::string *error)
{
    // Values are matched exactly, in lower case, unlike the keys. An empty value has '\0' as its
    // first character and so ends in the error.
    if (value == "sim")
        *port = { PORT_SIM, "", source };
    else if (value == "none")
        *port = { PORT_NONE, "", source };
    else if (value[0] == '/')
        *port = { PORT_DEVICE, value, source };
    else
        *error = name + " must be \"sim\", \"none\" or a device path such as /dev/ttyUSB0, not \"" + value + "\"";
    // Success is judged by *error alone, so it must be empty on entry; read_conf_files and
    // read_settings clear it first.
    return error->empty();
}

// The settings of one kelvane.conf, the file path, over those in values. It is read only if it is a
// regular file, so that a FIFO or a device cannot hold the program up.
bool read_conf_file(const std::string &path, const conf_table &table, conf_value values[], std::string *error,
                    const model_log &said)
{
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    FILE *f = open_found(path, O_NONBLOCK | O_NOCTTY, &said);
    if (!f) {
        if (errno != ENOENT)
            *error = "cannot read " + path + ": " + strerror(errno);
        return errno == ENOENT;
    }
    struct stat st;
    std::vector<config_setting> settings;
    // The open file is examined, not its path, so the check holds for the very file that is read.
    if (fstat(fileno(f), &st) != 0)
        *error = "cannot read " + path + ": " + strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *error = "cannot read " + path + ": " + (S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
    else
        read_config(f, path, &settings, error);
    fclose(f);
    if (!error->empty())
        return false;

    std::vector<std::pair<std::string, int>> keys = conf_keys(table.program);
    // The line that first set each key, 0 for none yet. It starts afresh with each file, so the
    // user's file may set a key that the system's has set.
    std::vector<int> set_at(keys.size(), 0);
    for (const config_setting &s : settings) {
        const char *name = s.name.c_str();
        if (table.passed_over && strncasecmp(name, table.passed_over, strlen(table.passed_over)) == 0)
            continue;
        std::string where = path + ":" + std::to_string(s.line) + ": ";
        size_t k = 0;
        while (k < keys.size() && strcasecmp(name, keys[k].first.c_str()) != 0)
            k++;
        port_setting port;
        if (k == keys.size()) {
            std::vector<std::string> known;
            for (const auto &key : keys)
                known.push_back(key.first);
            *error = where + "unknown setting " + s.name + "; kelvane.conf sets " + joined(known, " and ");
            return false;
        }
        if (set_at[k]) {
            *error = where + keys[k].first + " is set twice, first at line " + std::to_string(set_at[k]);
            return false;
        }
        set_at[k] = s.line;
        conf_value &v = values[keys[k].second];
        // Replaces whatever an earlier file left in the slot, its source included, so messages
        // name the file whose value counts.
        v = { true, s.value, where + keys[k].first };
        // port is discarded: this only checks the value while its line is known, and read_settings
        // parses the stored text again.
        if (keys[k].second < COM_PORTS && !read_port(v.source, s.value, v.source + " = " + s.value, &port, error))
            return false;
    }
    return true;
}

}  // namespace

std::string port_names(const char *last)
{
    std::vector<std::string> ports;
    for (int com = 1; com <= COM_PORTS; com++)
        ports.push_back(port_key(com));
    return joined(ports, last);
}

std::string help_line(const std::string &names, const std::string &text, size_t column)
{
    // With column 20, names of 14 characters get 6 blanks and the text starts at 20; names of 18
    // get 3, and it starts at 21.
    return names + std::string(names.size() + 3 > column ? 3 : column - names.size(), ' ') + text;
}

std::vector<std::string> settings_help(int program, size_t column)
{
    std::vector<std::string> lines;
    std::vector<std::string> keys;
    for (int s = 0; s < SETTINGS; s++) {
        const setting_row &row = SETTING_ROWS[s];
        if (!(row.programs & program))
            continue;
        std::vector<std::string> variables = { row.variable };
        std::string text = row.help;
        if (s == SETTING_PORT) {
            variables.clear();
            for (int com = 1; com <= COM_PORTS; com++) {
                variables.push_back(port_variable(com));
                keys.push_back(port_key(com) + " = " + row.value);
            }
            // The port row's help must contain %s: without it find gives npos, and replace throws.
            text.replace(text.find("%s"), 2, port_names(", "));
        } else if (row.key) {
            // A row with a key must also have a value name, since a null pointer cannot be
            // appended to a string.
            keys.push_back(std::string(row.key) + " = " + row.value);
        }
        lines.push_back(help_line("  " + joined(variables, ", "), text, column));
    }
    // The keys, in lines that end before column 100.
    std::string line = help_line("  kelvane.conf", "", column);
    std::string text = joined(keys, " and ") + " lines; the environment overrides them";
    for (size_t at = 0, blank; at < text.size(); at = blank + 1) {
        // The last word has no blank after it, so the end of the text stands in, and the next step
        // ends the loop.
        blank = std::min(text.find(' ', at), text.size());
        std::string word = text.substr(at, blank - at);
        // line already ends in a blank: at 90 characters it still takes a word of 9, while one of
        // 10 starts a new line. The blank is cut off when the line is stored.
        if (line.size() + word.size() >= 100) {
            lines.push_back(line.substr(0, line.size() - 1));
            line = std::string(column, ' ');
        }
        line += word + " ";
    }
    lines.push_back(line.substr(0, line.size() - 1));
    return lines;
}

bool read_conf_files(const conf_table &table, conf_value values[], std::string *error, const model_log &said)
{
    error->clear();
    std::vector<std::string> folders = settings_folders();
    // settings_folders lists the user's folder first; going backwards reads it last, so its values
    // win.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        if (!read_conf_file(*folder + "/kelvane.conf", table, values, error, said))
            return false;
    return true;
}

bool read_settings(const char *device, int com_named, const conf_value conf[COM_PORTS], run_settings *settings,
                   std::string *error)
{
    *settings = run_settings();
    error->clear();
    const char *clock = variable(SETTING_ROWS[SETTING_CLOCK].variable);
    // real_clock is already true from the reset above, so "real" and an unset variable need no
    // step.
    if (clock && strcmp(clock, "virtual") == 0)
        settings->real_clock = false;
    else if (clock && strcmp(clock, "real") != 0) {
        *error = std::string(SETTING_ROWS[SETTING_CLOCK].variable) + " must be \"real\" or \"virtual\", not \"" + clock + "\"";
        return false;
    }

    port_setting *ports = settings->ports;
    // The sources are applied from weakest to strongest, each replacing the whole port_setting. A
    // bad value is refused even where a stronger source would replace it.
    for (int com = 0; com < COM_PORTS; com++)
        if (conf[com].set && !read_port(conf[com].source, conf[com].value, conf[com].source + " = " + conf[com].value,
                                        &ports[com], error))
            return false;
    for (int com = 0; com < COM_PORTS; com++) {
        std::string name = port_variable(com + 1);
        if (const char *value = variable(name.c_str()))
            if (!read_port(name, value, name + "=" + value, &ports[com], error))
                return false;
    }
    // com_named is tested before it is used as an index, as 0 would give -1.
    if (device && com_named && !read_port("-d", device, std::string("-d ") + device, &ports[com_named - 1], error))
        return false;
    // Checked only once all sources are in, so a device in kelvane.conf that KELVANE_COM1=sim
    // replaces does not rule out the virtual clock.
    for (int com = 0; com < COM_PORTS; com++)
        if (ports[com].kind == PORT_DEVICE && !settings->real_clock) {
            *error = "the virtual clock cannot drive a real device (" + ports[com].source + ")";
            return false;
        }
    return true;
}
