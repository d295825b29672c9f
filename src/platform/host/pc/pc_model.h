// The PC model of the host build: the BIOS data area, the serial ports' modem control registers, timer
// channel 0, the interrupt controller, the vector table and the interrupt flag, behind machine.h.
#ifndef KELVANE_HOST_PC_MODEL_H
#define KELVANE_HOST_PC_MODEL_H

#include <stdint.h>
#include <stdio.h>

#include <memory>

#include "platform/host/pc/line.h"

struct pc_config {
    bool real_clock = false;                    // the real clock, else the virtual one
    std::unique_ptr<line_endpoint> com[2];      // what stands behind COM1 and COM2; none: no such port
    FILE *trace = nullptr;                      // the VCD trace goes here, closed at the end; none: no trace
};

// Powers the machine on; the model brought up before must have been shut down.
void pc_bring_up(pc_config config);
// The end of the run: stops the clock, finishes the line endpoints and the trace.
void pc_shut_down(void);

// Whether a write of the trace of a run shut down before failed (said on standard error when it did).
bool pc_trace_failed(void);

// The signal, other than SIGINT, SIGTERM and SIGHUP, that ended the run through its exit path; to be
// raised again with its default action once the machine is restored; 0 for none.
int pc_ending_signal(void);

// Whether a tick is being handled: the real clock's signal handler is running, or a handler that the
// model runs as an interrupt. What runs then may have come in the middle of anything, so it takes no
// locks, allocates nothing and uses no stdio; the tests' tick check ends the process when it does. Safe to
// ask from a signal handler, and with no model up.
bool pc_in_tick(void);

// What a probe on the machine shows, for tests and tools.
uint64_t pc_now_ns(void);
uint64_t pc_eoi_count(void);                    // ends of interrupt written to the 8259 so far
uint8_t pc_bda_byte(uint8_t offset);            // the BIOS data area, 0040:offset
uint32_t pc_bda_dword(uint8_t offset);
void pc_set_bda_dword(uint8_t offset, uint32_t value);

#endif
