// A PC model for a front end's port, made in one place for every Linux front end: its clock, its
// trace, and behind each port what the port's setting names (the simulated transmitter, a dry run's
// stand-in, the device), every line of theirs said on the front end's log.
#ifndef KELVANE_TRANSMITTER_PORT_MACHINE_H
#define KELVANE_TRANSMITTER_PORT_MACHINE_H

#include <memory>
#include <string>

#include "platform/host/model_log.h"
#include "platform/host/pc/tty_line.h"
#include "platform/host/pc/vcd_trace.h"
#include "platform/host/settings.h"
#include "platform/machine.h"

struct port_machine_settings {
    run_settings run;           // the clock, and what stands behind each port
    int com = 1;                // the port the front end drives, 1 to COM_PORTS; 0: none (kelvane's bad port)
    bool other_ports = false;   // the other ports too, but a device: no other run's device is opened
    bool dry_run = false;       // the virtual clock, and a stand-in for the device, which is not opened
    int lock_wait_ms = -1;      // how long the device's open waits for another run that holds it; -1: until it ends
    vcd_trace *trace = nullptr; // the front end's trace, which goes on over its machines; none: no trace
    model_log log;              // where the lines and the trace say what they say
};

// Brings up the machine. A device behind com that cannot be opened is said on the log and gives
// nullptr with *error empty when device is given (errno EWOULDBLOCK, nothing said, when another run
// held it for all of lock_wait_ms), else a machine without that port; a clock that
// cannot be started gives nullptr and *error. With device, *device is the open device's line, to
// take and give up its locks and wait on it between runs (nullptr for the simulated transmitter).
MACHINE *port_machine_up(const port_machine_settings &s, tty_line **device, std::string *error);

// The trace that KELVANE_TRACE names, its failures said on log: none where it names none; false and
// *error when it cannot be written.
bool open_trace(const model_log &log, std::unique_ptr<vcd_trace> *trace, std::string *error);

#endif
