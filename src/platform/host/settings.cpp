// The settings of a run on Linux from -d, the environment and the kelvane.conf files, the user's
// over the system's.
#include "platform/host/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <vector>

#include "platform/host/config_file.h"
#include "platform/host/places.h"

namespace {

const char *const PORT_NAMES[2] = { "COM1", "COM2" };
const char *const PORT_VARIABLES[2] = { "KELVANE_COM1", "KELVANE_COM2" };

// A variable of the environment; an empty one counts as unset.
const char *variable(const char *name)
{
    const char *value = getenv(name);
    return value && *value ? value : nullptr;
}

// A port's value from wherever it was set: name says where in messages, source what it said.
bool read_port(const std::string &name, const std::string &value, const std::string &source, port_setting *port,
               std::string *error)
{
    if (value == "sim")
        *port = { PORT_SIM, "", source };
    else if (value == "none")
        *port = { PORT_NONE, "", source };
    else if (value[0] == '/')
        *port = { PORT_DEVICE, value, source };
    else
        *error = name + " must be \"sim\", \"none\" or a device path such as /dev/ttyUSB0, not \"" + value + "\"";
    return error->empty();
}

// The settings of one kelvane.conf, the file path, over those in ports; a file that is not there sets
// nothing. It is read only if it is a regular file, so that a FIFO or a device cannot hold the run up.
bool read_config_file(const std::string &path, port_setting ports[2], std::string *error)
{
    FILE *f = open_found(path, O_NONBLOCK | O_NOCTTY);
    if (!f) {
        if (errno != ENOENT)
            *error = "cannot read " + path + ": " + strerror(errno);
        return errno == ENOENT;
    }
    struct stat st;
    std::vector<config_setting> settings;
    if (fstat(fileno(f), &st) != 0)
        *error = "cannot read " + path + ": " + strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *error = "cannot read " + path + ": " + (S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
    else
        read_config(f, path, &settings, error);
    fclose(f);
    if (!error->empty())
        return false;

    int set_at[2] = { 0, 0 };
    for (const config_setting &s : settings) {
        if (strncasecmp(s.name.c_str(), "MQTT_", 5) == 0)
            continue;       // kelvane-mqtt's settings, which it checks itself
        std::string where = path + ":" + std::to_string(s.line) + ": ";
        int com = strcasecmp(s.name.c_str(), "COM1") == 0 ? 0 : strcasecmp(s.name.c_str(), "COM2") == 0 ? 1 : -1;
        if (com < 0)
            *error = where + "unknown setting " + s.name + "; kelvane.conf sets COM1 and COM2";
        else if (set_at[com])
            *error = where + PORT_NAMES[com] + " is set twice, first at line " + std::to_string(set_at[com]);
        else if (read_port(where + s.name, s.value, where + s.name + " = " + s.value, &ports[com], error))
            set_at[com] = s.line;
        if (!error->empty())
            return false;
    }
    return true;
}

}  // namespace

bool read_settings(const char *device, int com_named, run_settings *settings, std::string *error)
{
    *settings = run_settings();
    error->clear();
    const char *clock = variable("KELVANE_CLOCK");
    if (clock && strcmp(clock, "virtual") == 0)
        settings->real_clock = false;
    else if (clock && strcmp(clock, "real") != 0) {
        *error = std::string("KELVANE_CLOCK must be \"real\" or \"virtual\", not \"") + clock + "\"";
        return false;
    }

    port_setting *ports = settings->ports;
    std::vector<std::string> folders = settings_folders();
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        if (!read_config_file(*folder + "/kelvane.conf", ports, error))
            return false;
    for (int com = 0; com < 2; com++)
        if (const char *value = variable(PORT_VARIABLES[com]))
            if (!read_port(PORT_VARIABLES[com], value, std::string(PORT_VARIABLES[com]) + "=" + value, &ports[com], error))
                return false;
    if (device && com_named && !read_port("-d", device, std::string("-d ") + device, &ports[com_named - 1], error))
        return false;
    for (int com = 0; com < 2; com++)
        if (ports[com].kind == PORT_DEVICE && !settings->real_clock) {
            *error = "the virtual clock cannot drive a real device (" + ports[com].source + ")";
            return false;
        }
    return true;
}
