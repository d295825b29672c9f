// The simulated transmitter behind a serial port: the CM17A model on the port's lines, reporting what
// it decodes; also the stand-in of a dry run for a device.
#ifndef KELVANE_HOST_SIM_LINE_H
#define KELVANE_HOST_SIM_LINE_H

#include <memory>
#include <string>

#include "platform/host/pc/line.h"
#include "platform/host/model_log.h"

// Says on log, at the first change of the lines, that the port holds a simulated transmitter; then
// one line for every frame and every violation, such as "COM1 (simulated): 0x6000 A1 ON"; each a
// SAY_NOTICE.
std::unique_ptr<line_endpoint> make_sim_line(int com, const model_log &log);

// The stand-in of a dry run for the device behind a port, which is not opened: the same model, which
// says so at the first change and reports as "COM1 (dry run of /dev/ttyUSB0): 0x6000 A1 ON".
std::unique_ptr<line_endpoint> make_dry_line(int com, const std::string &device, const model_log &log);

#endif
