// The trace of a run as a Value Change Dump: DTR and RTS of each port, the divisor of timer channel 0
// and whether vector 8 holds another handler than at start-up, in nanoseconds since the start.
#ifndef KELVANE_HOST_VCD_TRACE_H
#define KELVANE_HOST_VCD_TRACE_H

#include <signal.h>
#include <stdint.h>
#include <stdio.h>

enum trace_wire { WIRE_COM1_DTR, WIRE_COM1_RTS, WIRE_COM2_DTR, WIRE_COM2_RTS, WIRE_PIT0, WIRE_INT08, TRACE_WIRES };

class vcd_trace {
public:
    // Writes the header, with the scope of each present port, and the initial values at time 0.
    vcd_trace(FILE *out, const bool com_present[2], const uint32_t initial[TRACE_WIRES]);
    vcd_trace(const vcd_trace &) = delete;
    vcd_trace &operator=(const vcd_trace &) = delete;

    // One change of a wire's value at ns, never earlier than the change before.
    void change(uint64_t ns, trace_wire wire, uint32_t value);
    // Writes the end of the run at ns and closes the file; answers whether every write of the trace
    // succeeded. The first that fails is said on standard error; the trace goes on being written.
    bool close(uint64_t ns);
    // The run is to end: no write of the trace waits from now on, for a reader who has stopped taking
    // it; one that would is given up. May be called from a signal handler.
    void give_up();

private:
    void timestamp(uint64_t ns);
    void value(trace_wire wire, uint32_t value);
    void check(bool ok);

    FILE *out_;
    int fd_;                    // out_'s, for a signal handler; -1 once closed
    uint64_t last_ns_ = 0;
    bool failed_ = false;
    volatile sig_atomic_t given_up_ = 0;
};

#endif
