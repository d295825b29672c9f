// The kelvane.conf files, read by one reader over each program's table of keys, and the settings of a
// run on Linux from -d, the environment and the ports' values of kelvane.conf.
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

// The settings of one kelvane.conf, the file path, over those in values. It is read only if it is a
// regular file, so that a FIFO or a device cannot hold the program up.
bool read_conf_file(const std::string &path, const conf_table &table, conf_value values[], std::string *error)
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

    std::vector<int> set_at;
    for (int k = 0; table.keys[k]; k++)
        set_at.push_back(0);
    for (const config_setting &s : settings) {
        const char *name = s.name.c_str();
        if (table.passed_over && strncasecmp(name, table.passed_over, strlen(table.passed_over)) == 0)
            continue;
        std::string where = path + ":" + std::to_string(s.line) + ": ";
        int k = 0;
        while (table.keys[k] && strcasecmp(name, table.keys[k]) != 0)
            k++;
        port_setting port;
        if (!table.keys[k]) {
            *error = where + "unknown setting " + s.name + "; kelvane.conf sets " + table.known;
            return false;
        }
        if (set_at[k]) {
            *error = where + table.keys[k] + " is set twice, first at line " + std::to_string(set_at[k]);
            return false;
        }
        set_at[k] = s.line;
        values[k] = { true, s.value, where + table.keys[k] };
        if (k < COM_PORTS && !read_port(values[k].source, s.value, values[k].source + " = " + s.value, &port, error))
            return false;
    }
    return true;
}

}  // namespace

const char *const KELVANE_KEYS[] = { PORT_KEYS, nullptr };
const conf_table KELVANE_CONF = { KELVANE_KEYS, "MQTT_", "COM1 and COM2" };

bool read_conf_files(const conf_table &table, conf_value values[], std::string *error)
{
    error->clear();
    std::vector<std::string> folders = settings_folders();
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        if (!read_conf_file(*folder + "/kelvane.conf", table, values, error))
            return false;
    return true;
}

bool read_settings(const char *device, int com_named, const conf_value conf[COM_PORTS], run_settings *settings,
                   std::string *error)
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
    for (int com = 0; com < COM_PORTS; com++)
        if (conf[com].set && !read_port(conf[com].source, conf[com].value, conf[com].source + " = " + conf[com].value,
                                        &ports[com], error))
            return false;
    for (int com = 0; com < COM_PORTS; com++) {
        std::string name = "KELVANE_COM" + std::to_string(com + 1);
        if (const char *value = variable(name.c_str()))
            if (!read_port(name, value, name + "=" + value, &ports[com], error))
                return false;
    }
    if (device && com_named && !read_port("-d", device, std::string("-d ") + device, &ports[com_named - 1], error))
        return false;
    for (int com = 0; com < COM_PORTS; com++)
        if (ports[com].kind == PORT_DEVICE && !settings->real_clock) {
            *error = "the virtual clock cannot drive a real device (" + ports[com].source + ")";
            return false;
        }
    return true;
}
