// The start-up of the host program: reads the options, then brings the PC model up with the ports
// that the options, the KELVANE_* settings of the environment and kelvane.conf give, in that order
// of precedence, and registers the model's shut-down to run after the program's own exit handlers.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "platform/host/config_file.h"
#include "platform/host/console.h"
#include "platform/host/options.h"
#include "platform/host/pc_model.h"
#include "platform/host/places.h"
#include "platform/host/sim_line.h"
#include "platform/host/tty_line.h"

namespace {

enum port_kind { PORT_SIM, PORT_NONE, PORT_DEVICE };

struct port_setting {
    port_kind kind = PORT_SIM;
    std::string path;           // PORT_DEVICE: the device
    std::string source;         // where it was set, for messages: "KELVANE_COM1=/dev/ttyUSB0"
};

const char *const PORT_NAMES[2] = { "COM1", "COM2" };
const char *const PORT_VARIABLES[2] = { "KELVANE_COM1", "KELVANE_COM2" };

// A setting's value; an empty one counts as unset.
const char *setting(const char *name)
{
    const char *value = getenv(name);
    return value && *value ? value : nullptr;
}

[[noreturn]] void refuse(const std::string &why)
{
    fprintf(stderr, "kelvane: %s\n", why.c_str());
    exit(1);
}

bool read_real_clock()
{
    const char *value = setting("KELVANE_CLOCK");
    if (!value || strcmp(value, "real") == 0)
        return true;
    if (strcmp(value, "virtual") == 0)
        return false;
    refuse(std::string("KELVANE_CLOCK must be \"real\" or \"virtual\", not \"") + value + "\"");
}

// A port's value from wherever it was set: name says where in messages, source what it said.
port_setting read_port(const std::string &name, const std::string &value, const std::string &source)
{
    if (value == "sim")
        return { PORT_SIM, "", source };
    if (value == "none")
        return { PORT_NONE, "", source };
    if (value[0] == '/')
        return { PORT_DEVICE, value, source };
    refuse(name + " must be \"sim\", \"none\" or a device path such as /dev/ttyUSB0, not \"" + value + "\"");
}

// The ports as the first kelvane.conf in the settings folders sets them.
void read_config_file(port_setting ports[2])
{
    std::vector<std::string> files;
    for (const std::string &folder : settings_folders())
        files.push_back(folder + "/kelvane.conf");
    std::string path, error;
    FILE *f = open_first(files, &path);
    if (!f && !path.empty())
        refuse("cannot read " + path + ": " + strerror(errno));
    if (!f)
        return;
    std::vector<config_setting> settings;
    bool good = read_config(f, path, &settings, &error);
    fclose(f);
    if (!good)
        refuse(error);

    int set_at[2] = { 0, 0 };
    for (const config_setting &s : settings) {
        std::string where = path + ":" + std::to_string(s.line) + ": ";
        int com = strcasecmp(s.name.c_str(), "COM1") == 0 ? 0 : strcasecmp(s.name.c_str(), "COM2") == 0 ? 1 : -1;
        if (com < 0)
            refuse(where + "unknown setting " + s.name + "; kelvane.conf sets COM1 and COM2");
        if (set_at[com])
            refuse(where + PORT_NAMES[com] + " is set twice, first at line " + std::to_string(set_at[com]));
        set_at[com] = s.line;
        ports[com] = read_port(where + s.name, s.value, where + s.name + " = " + s.value);
    }
}

// The port that the port argument names, 1 or 2; 0 for none.
int port_named(int argc, char *argv[], int arg)
{
    if (arg >= argc || strlen(argv[arg]) != 1 || (argv[arg][0] != '1' && argv[arg][0] != '2'))
        return 0;
    return argv[arg][0] - '0';
}

// A dry run runs on the virtual clock, as nothing it sends needs real time, with a stand-in for the
// device of the port named, which it does not open.
void bring_up(const char *device, int com_named, bool dry_run)
{
    pc_config config;
    config.real_clock = read_real_clock();
    port_setting ports[2];
    read_config_file(ports);
    for (int com = 0; com < 2; com++)
        if (const char *value = setting(PORT_VARIABLES[com]))
            ports[com] = read_port(PORT_VARIABLES[com], value, std::string(PORT_VARIABLES[com]) + "=" + value);
    if (device && com_named)
        ports[com_named - 1] = read_port("-d", device, std::string("-d ") + device);
    for (int com = 0; com < 2; com++)
        if (ports[com].kind == PORT_DEVICE && !config.real_clock)
            refuse("the virtual clock cannot drive a real device (" + ports[com].source + ")");
    config.real_clock = config.real_clock && !dry_run;
    if (const char *path = setting("KELVANE_TRACE")) {
        config.trace = fopen(path, "w");
        if (!config.trace)
            refuse(std::string("cannot write the trace ") + path + ": " + strerror(errno));
    }
    // A device is opened only for the port that the run uses: opening it raises its lines, and its
    // lock holds off other runs on it.
    for (int com = 0; com < 2; com++) {
        if (ports[com].kind == PORT_SIM)
            config.com[com] = make_sim_line(com + 1);
        else if (ports[com].kind == PORT_DEVICE && com + 1 == com_named && dry_run)
            config.com[com] = make_dry_line(com + 1, ports[com].path);
        else if (ports[com].kind == PORT_DEVICE && com + 1 == com_named)
            config.com[com].reset(open_tty_line(com + 1, ports[com].path.c_str()));
    }
    pc_bring_up(std::move(config));
    atexit(pc_shut_down);
}

}  // namespace

int start_up(int argc, char *argv[], OPTIONS *opts)
{
    open_console();
    int arg = read_options(argc, argv, opts);
    if (!opts->help && !opts->version && !opts->error)
        bring_up(opts->device, port_named(argc, argv, arg), opts->dryrun);
    return arg;
}
