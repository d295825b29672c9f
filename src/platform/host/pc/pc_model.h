// The PC model of the host build: the BIOS data area, the serial ports' modem control registers, timer
// channel 0, the interrupt controller, the vector table and the interrupt flag, behind machine.h; these
// are its own calls beside it, and machine.cpp implements both. A front end makes one model for each
// transmitter it drives; each has its own clock and lines.
#ifndef KELVANE_HOST_PC_MODEL_H
#define KELVANE_HOST_PC_MODEL_H

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "platform/host/pc/line.h"
#include "platform/machine.h"
#include "platform/pc.h"

class vcd_trace;

struct pc_config {
    bool real_clock = false;                    // the real clock, else the virtual one
    std::unique_ptr<line_endpoint> com[COM_PORTS];  // what stands behind COM1, COM2; none: no such port
    vcd_trace *trace = nullptr;                 // the VCD trace, the front end's: the run is begun on it at
                                                // the start and ended at the end; none: no trace
};

// Powers a machine on. nullptr, and why in *error, when its clock cannot be started.
MACHINE *pc_bring_up(pc_config config, std::string *error);
// The end of the run: stops the clock, finishes the line endpoints and ends the run on the trace, and
// frees the machine. Answers whether every write of the trace so far succeeded (the first that failed
// was said on the trace's log).
bool pc_shut_down(MACHINE *pc);

// Asks the program on pc to break off: its waits end with ERR_BREAK at once, and no write of the trace
// waits for a reader from then on. Safe from a signal handler and from any thread.
void pc_request_break(MACHINE *pc);

// Whether this thread runs a handler as pc's processor takes an interrupt. What runs then may have come
// in the middle of anything, so it takes no locks, allocates nothing and uses no stdio; the tests' tick
// check ends the process when it does. Safe to ask from any thread and from a signal handler.
bool pc_in_tick(MACHINE *pc);

// What a probe on the machine shows, for tests and tools.
uint64_t pc_now_ns(MACHINE *pc);
uint64_t pc_eoi_count(MACHINE *pc);             // ends of interrupt written to the 8259 so far
uint8_t pc_bda_byte(MACHINE *pc, uint8_t offset);   // the BIOS data area, 0040:offset
uint32_t pc_bda_dword(MACHINE *pc, uint8_t offset);
void pc_set_bda_dword(MACHINE *pc, uint8_t offset, uint32_t value);

#endif
