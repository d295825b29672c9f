// The trace of a run as a Value Change Dump: DTR and RTS of each port, the divisor of timer channel 0
// and whether vector 8 holds another handler than at start-up, in nanoseconds since the start. One
// trace may go on over the machines that a front end brings up one after another for its port.
#ifndef KELVANE_HOST_VCD_TRACE_H
#define KELVANE_HOST_VCD_TRACE_H

#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#include "platform/host/model_log.h"
#include "platform/pc.h"

// The wires: the DTR and RTS of each port in turn, then the PC's own two.
typedef int trace_wire;
const trace_wire WIRE_PIT0 = 2 * COM_PORTS, WIRE_INT08 = WIRE_PIT0 + 1, TRACE_WIRES = WIRE_INT08 + 1;

// The wire of the DTR or the RTS of port com (0 for COM1).
inline trace_wire line_wire(int com, bool rts)
{
    return 2 * com + rts;
}

class vcd_trace {
public:
    // The trace goes to out, which close closes; the first write that fails is said on log, and the
    // trace goes on being written.
    explicit vcd_trace(FILE *out, model_log log = {});
    vcd_trace(const vcd_trace &) = delete;
    vcd_trace &operator=(const vcd_trace &) = delete;

    // A machine's run begins with these initial values. The first writes the header, with the scope of
    // each present port, and the values at time 0; a later one goes on where the run before ended,
    // its times counted from there (the time between two runs is left out), with the values that
    // differ from those the run before left. A port not present at the first run is left out.
    void begin(const bool com_present[COM_PORTS], const uint32_t initial[TRACE_WIRES]);
    // One change of a wire's value at ns of the run, never earlier than the change before.
    void change(uint64_t ns, trace_wire wire, uint32_t value);
    // The run ends at ns: written out. Answers whether every write of the trace so far succeeded.
    bool end(uint64_t ns);
    // Closes the file; answers whether every write of the trace succeeded.
    bool close();
    // The run is to end: no write of the trace waits from now on, for a reader who has stopped taking
    // it; one that would is given up. May be called from a signal handler.
    void give_up();

private:
    void timestamp(uint64_t ns);
    void value(trace_wire wire, uint32_t value);
    void check(bool ok);

    FILE *out_;
    int fd_;                    // out_'s, for a signal handler; -1 once closed
    model_log log_;
    bool begun_ = false;
    bool present_[TRACE_WIRES] = {};
    uint32_t values_[TRACE_WIRES] = {};
    uint64_t base_ns_ = 0;      // where the run's times start in the trace
    uint64_t last_ns_ = 0;
    bool failed_ = false;
    volatile sig_atomic_t given_up_ = 0;
};

#endif
