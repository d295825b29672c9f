// The VCD trace: a header of scopes and wires, the values at time 0 under $dumpvars, then every change.
// The lines are one-bit wires named by their port (COM1_DTR), so that readers which drop the scopes,
// such as sigrok's, still tell the ports apart; the divisor is a real, which those readers skip and
// waveform viewers show as its number.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "platform/host/pc/vcd_trace.h"

namespace {

struct wire_def {
    int com;                // the serial port (1 or 2) whose wire it is, 0 for the PC's own
    const char *scope;
    const char *name;
    bool real;              // a number, not a one-bit wire
    char id;                // the VCD identifier code
};

// In the order of trace_wire, which keeps the wires of one scope together.
const wire_def wires[TRACE_WIRES] = {
    { 1, "COM1", "COM1_DTR", false, 'a' },
    { 1, "COM1", "COM1_RTS", false, 'b' },
    { 2, "COM2", "COM2_DTR", false, 'c' },
    { 2, "COM2", "COM2_RTS", false, 'd' },
    { 0, "PC", "PIT0", true, 'p' },
    { 0, "PC", "INT08", false, 'i' },
};

}

vcd_trace::vcd_trace(FILE *out, const bool com_present[2], const uint32_t initial[TRACE_WIRES]) : out_(out), fd_(fileno(out))
{
    bool present[TRACE_WIRES];
    for (int w = 0; w < TRACE_WIRES; w++)
        present[w] = wires[w].com == 0 || com_present[wires[w].com - 1];

    fprintf(out_, "$timescale 1 ns $end\n");
    const char *scope = nullptr;
    for (int w = 0; w < TRACE_WIRES; w++) {
        if (!present[w])
            continue;
        if (!scope || strcmp(wires[w].scope, scope) != 0) {
            if (scope)
                fprintf(out_, "$upscope $end\n");
            scope = wires[w].scope;
            fprintf(out_, "$scope module %s $end\n", scope);
        }
        fprintf(out_, "$var %s %c %s $end\n", wires[w].real ? "real 64" : "wire 1", wires[w].id, wires[w].name);
    }
    fprintf(out_, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    for (int w = 0; w < TRACE_WIRES; w++)
        if (present[w])
            value((trace_wire)w, initial[w]);
    fprintf(out_, "$end\n");
    check(!ferror(out_));
}

void vcd_trace::change(uint64_t ns, trace_wire wire, uint32_t v)
{
    timestamp(ns);
    value(wire, v);
    check(!ferror(out_));
}

bool vcd_trace::close(uint64_t ns)
{
    timestamp(ns);
    check(!ferror(out_) && fflush(out_) == 0);
    check(fclose(out_) == 0);
    fd_ = -1;
    out_ = nullptr;
    return !failed_;
}

void vcd_trace::give_up()
{
    int fd = fd_;
    int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (flags != -1)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    given_up_ = 1;
}

// A write that was interrupted or would have waited after give_up was a write to a reader who took no
// more; the trace's buffer is dropped rather than written when the file is closed.
void vcd_trace::check(bool ok)
{
    if (ok || failed_)
        return;
    if (given_up_ && (errno == EAGAIN || errno == EINTR))
        fprintf(stderr, "%s: the trace is given up: its reader took no more when the run was to end\n",
                program_invocation_short_name);
    else
        fprintf(stderr, "%s: cannot write the trace: %s\n", program_invocation_short_name, strerror(errno));
    failed_ = true;
}

void vcd_trace::timestamp(uint64_t ns)
{
    if (ns != last_ns_)
        fprintf(out_, "#%llu\n", (unsigned long long)ns);
    last_ns_ = ns;
}

void vcd_trace::value(trace_wire wire, uint32_t v)
{
    const wire_def &w = wires[wire];
    if (w.real)
        fprintf(out_, "r%u %c\n", v, w.id);
    else
        fprintf(out_, "%u%c\n", v & 1, w.id);
}
