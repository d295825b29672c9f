// The PC model of a front end's port: the one place where the simulated transmitter, a dry run's
// stand-in or the real device is chosen for each port, and the trace is opened.
#include "transmitter/port_machine.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/host/pc/pc_model.h"
#include "platform/host/pc/sim_line.h"

namespace {

// The endpoint behind port com (1 for COM1): none for a port set to none, or a device that cannot be
// opened, whose refusal the line says on the log; errno EWOULDBLOCK for one that another run held.
std::unique_ptr<line_endpoint> port_line(int com, const port_setting &setting, const port_machine_settings &s,
                                         tty_line **device)
{
    bool dry_run = s.dry_run;
    const model_log &log = s.log;
    switch (setting.kind) {
    case PORT_SIM:
        return make_sim_line(com, log);
    case PORT_DEVICE:
        if (dry_run)
            return make_dry_line(com, setting.path, log);
        if (std::unique_ptr<tty_line> tty = open_tty_line(com, setting.path.c_str(), log, s.lock_wait_ms)) {
            *device = tty.get();
            return tty;
        }
        return nullptr;
    default:
        return nullptr;
    }
}

}  // namespace

MACHINE *port_machine_up(const port_machine_settings &s, tty_line **device, std::string *error)
{
    pc_config config;
    config.real_clock = s.run.real_clock && !s.dry_run;
    config.trace = s.trace;
    tty_line *tty = nullptr;
    for (int com = 1; com <= COM_PORTS; com++) {
        const port_setting &ps = s.run.ports[com - 1];
        if (com == s.com || (s.other_ports && ps.kind != PORT_DEVICE))
            config.com[com - 1] = port_line(com, ps, s, &tty);
    }
    if (device && !tty && !s.dry_run && s.run.ports[s.com - 1].kind == PORT_DEVICE) {
        int err = errno;
        error->clear();
        errno = err;
        return nullptr;
    }
    if (device)
        *device = tty;
    return pc_bring_up(std::move(config), error);
}

bool open_trace(const model_log &log, std::unique_ptr<vcd_trace> *trace, std::string *error)
{
    const char *path = getenv("KELVANE_TRACE");
    if (!path || !*path)
        return true;
    FILE *f = fopen(path, "w");
    if (!f) {
        *error = std::string("cannot write the trace ") + path + ": " + strerror(errno);
        return false;
    }
    trace->reset(new vcd_trace(f, log));
    return true;
}
