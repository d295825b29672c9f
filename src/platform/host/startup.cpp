// The start-up of the host program: before main, brings the PC model up from the KELVANE_* settings in
// the environment, and registers its shut-down so that it runs after the program's own exit handlers.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/host/pc_model.h"
#include "platform/host/sim_line.h"
#include "platform/host/tty_line.h"

namespace {

enum port_kind { PORT_SIM, PORT_NONE, PORT_DEVICE };

struct port_setting {
    port_kind kind;
    const char *path;           // PORT_DEVICE: the device
};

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

port_setting read_port(const char *name)
{
    const char *value = setting(name);
    if (!value || strcmp(value, "sim") == 0)
        return { PORT_SIM, nullptr };
    if (strcmp(value, "none") == 0)
        return { PORT_NONE, nullptr };
    if (value[0] == '/')
        return { PORT_DEVICE, value };
    refuse(std::string(name) + " must be \"sim\", \"none\" or a device path such as /dev/ttyUSB0, not \"" +
           value + "\"");
}

__attribute__((constructor)) void start_up()
{
    pc_config config;
    config.real_clock = read_real_clock();
    port_setting ports[2];
    for (int com = 0; com < 2; com++) {
        ports[com] = read_port(PORT_VARIABLES[com]);
        if (ports[com].kind == PORT_DEVICE && !config.real_clock)
            refuse(std::string("the virtual clock cannot drive a real device (") + PORT_VARIABLES[com] + "=" +
                   ports[com].path + ")");
    }
    if (const char *path = setting("KELVANE_TRACE")) {
        config.trace = fopen(path, "w");
        if (!config.trace)
            refuse(std::string("cannot write the trace ") + path + ": " + strerror(errno));
    }
    for (int com = 0; com < 2; com++) {
        if (ports[com].kind == PORT_SIM)
            config.com[com] = make_sim_line(com + 1);
        else if (ports[com].kind == PORT_DEVICE)
            config.com[com].reset(open_tty_line(com + 1, ports[com].path));
    }
    pc_bring_up(std::move(config));
    atexit(pc_shut_down);
}

}
