// Measures the real clock at the fast clock's divisor: the intervals between delivered ticks and the
// spans of two ticks, so that the rule "no two ticks closer than three quarters of a period" can be
// seen holding on this machine. Usage: clock_bench [seconds]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "platform/host/pc/pc_clock.h"
#include "platform/host/pc/pc_model.h"
#include "platform/machine.h"
#include "platform/pc.h"

namespace {

const uint16_t DIVISOR = 1024;

std::vector<uint64_t> tick_ns;      // sized before the clock runs: the handler only stores
size_t ticks;

void on_tick()
{
    if (ticks < tick_ns.size())
        tick_ns[ticks++] = pc_now_ns();
    outb(PORT_PIC1_CMD, PIC_EOI);
}

void program_timer0(uint16_t divisor)
{
    outb(PORT_PIT_MODE, PIT_SEL_TIMER0 | PIT_RW_LOHI | PIT_MODE_SQUARE | PIT_BINARY);
    outb(PORT_PIT_COUNTER0, divisor & 0xFF);
    outb(PORT_PIT_COUNTER0, divisor >> 8);
}

// Spans between tick n and tick n + apart, in microseconds, and how many are shorter than floor_us.
void report(const char *what, size_t apart, double floor_us)
{
    std::vector<double> us;
    for (size_t n = 0; n + apart < ticks; n++)
        us.push_back((tick_ns[n + apart] - tick_ns[n]) / 1000.0);
    std::sort(us.begin(), us.end());
    size_t under = std::lower_bound(us.begin(), us.end(), floor_us) - us.begin();
    printf("%-14s %9.1f %9.1f %9.1f %9.1f   %zu under %.1f\n", what, us.front(), us[us.size() / 2],
           us[us.size() * 99 / 100], us.back(), under, floor_us);
}

}

int main(int argc, char *argv[])
{
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    double period_us = pit_clocks_to_ns(DIVISOR) / 1000.0;
    tick_ns.resize((size_t)(seconds * 1e6 / period_us) + 1);

    pc_config config;
    config.real_clock = true;
    pc_bring_up(std::move(config));
    setvect(VEC_TIMER, irq_entry(on_tick));
    program_timer0(DIVISOR);
    while (ticks < tick_ns.size())
        halt();
    disable();
    setvect(VEC_TIMER, BIOS_TIMER_HANDLER);
    program_timer0(0);
    enable();
    pc_shut_down();

    printf("real clock at divisor %u: period %.1f us, %zu ticks in %.3f s\n", DIVISOR, period_us, ticks,
           (tick_ns[ticks - 1] - tick_ns[0]) / 1e9);
    printf("%-14s %9s %9s %9s %9s   (us)\n", "", "min", "median", "p99", "max");
    report("interval", 1, 0.75 * period_us);
    report("two ticks", 2, 1.5 * period_us);
    return 0;
}
