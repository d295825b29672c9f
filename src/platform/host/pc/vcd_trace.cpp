// The VCD trace: a header of scopes and wires, the values at time 0 under $dumpvars, then every change.
// The lines are one-bit wires named by their port (COM1_DTR), so that readers which drop the scopes,
// such as sigrok's, still tell the ports apart; the divisor is a real, which those readers skip and
// waveform viewers show as its number.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "platform/host/pc/vcd_trace.h"

namespace {

// The VCD identifier code of a wire: a and b for the lines of COM1, c and d for those of COM2, and so on;
// p and i for the PC's.
char wire_id(trace_wire w)
{
    return w == WIRE_PIT0 ? 'p' : w == WIRE_INT08 ? 'i' : (char)('a' + w);
}

// Its scope and its name: "COM1" and "COM1_DTR", "PC" and "PIT0".
void wire_names(trace_wire w, char scope[16], char name[32])
{
    if (w >= WIRE_PIT0) {
        snprintf(scope, 16, "PC");
        snprintf(name, 32, "%s", w == WIRE_PIT0 ? "PIT0" : "INT08");
    } else {
        snprintf(scope, 16, "COM%d", w / 2 + 1);
        snprintf(name, 32, "COM%d_%s", w / 2 + 1, w % 2 ? "RTS" : "DTR");
    }
}

}

vcd_trace::vcd_trace(FILE *out, model_log log) : out_(out), fd_(fileno(out)), log_(log) {}

void vcd_trace::begin(const bool com_present[COM_PORTS], const uint32_t initial[TRACE_WIRES])
{
    if (begun_) {
        base_ns_ = last_ns_;
        for (int w = 0; w < TRACE_WIRES; w++)
            if (present_[w] && initial[w] != values_[w])
                change(0, w, initial[w]);
        return;
    }
    begun_ = true;
    for (int w = 0; w < TRACE_WIRES; w++)
        present_[w] = w >= WIRE_PIT0 || com_present[w / 2];

    fprintf(out_, "$timescale 1 ns $end\n");
    char scope[16] = "", name[32];
    for (int w = 0; w < TRACE_WIRES; w++) {
        if (!present_[w])
            continue;
        char wire_scope[16];
        wire_names(w, wire_scope, name);
        if (strcmp(wire_scope, scope) != 0) {
            if (*scope)
                fprintf(out_, "$upscope $end\n");
            strcpy(scope, wire_scope);
            fprintf(out_, "$scope module %s $end\n", scope);
        }
        fprintf(out_, "$var %s %c %s $end\n", w == WIRE_PIT0 ? "real 64" : "wire 1", wire_id(w), name);
    }
    fprintf(out_, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    for (int w = 0; w < TRACE_WIRES; w++)
        if (present_[w])
            value(w, initial[w]);
    fprintf(out_, "$end\n");
    check(!ferror(out_));
}

void vcd_trace::change(uint64_t ns, trace_wire wire, uint32_t v)
{
    timestamp(base_ns_ + ns);
    value(wire, v);
    check(!ferror(out_));
}

bool vcd_trace::end(uint64_t ns)
{
    timestamp(base_ns_ + ns);
    check(!ferror(out_) && fflush(out_) == 0);
    return !failed_;
}

bool vcd_trace::close()
{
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
        say_line(log_, SAY_WARNING, "%s: the trace is given up: its reader took no more when the run was to end",
                 program_invocation_short_name);
    else
        say_line(log_, SAY_ERROR, "%s: cannot write the trace: %s", program_invocation_short_name, strerror(errno));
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
    values_[wire] = v;
    if (wire == WIRE_PIT0)
        fprintf(out_, "r%u %c\n", v, wire_id(wire));
    else
        fprintf(out_, "%u%c\n", v & 1, wire_id(wire));
}
