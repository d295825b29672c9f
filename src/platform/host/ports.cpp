// The endpoint behind a serial port of a PC model, chosen from the port's setting.
#include "platform/host/ports.h"

#include "platform/host/pc/sim_line.h"

std::unique_ptr<line_endpoint> port_line(int com, const port_setting &setting, bool dry_run, tty_line **device,
                                         std::string *said)
{
    switch (setting.kind) {
    case PORT_SIM:
        return make_sim_line(com);
    case PORT_DEVICE:
        if (dry_run)
            return make_dry_line(com, setting.path);
        if (std::unique_ptr<tty_line> tty = open_tty_line(com, setting.path.c_str(), said)) {
            if (device)
                *device = tty.get();
            return tty;
        }
        return nullptr;
    default:
        return nullptr;
    }
}
