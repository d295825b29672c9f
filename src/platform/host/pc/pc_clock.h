// The source of the PC model's timer interrupt: a stepped virtual clock or the real one.
#ifndef KELVANE_HOST_PC_CLOCK_H
#define KELVANE_HOST_PC_CLOCK_H

#include <signal.h>
#include <stdint.h>

#include <memory>

#include "platform/pc.h"

class pc_clock {
public:
    virtual ~pc_clock() = default;

    // Nanoseconds since the start of the run.
    virtual uint64_t now_ns() = 0;
    // A complete divisor has been written to timer channel 0: from now on a tick every period input
    // clocks, the next one a whole period from now; a tick latched before is still taken.
    virtual void set_period(uint32_t period) = 0;
    // Hold the tick back, for as long as the interrupt flag is clear or for one access of the model
    // from the main flow; answers whether it was held back already.
    virtual bool block_ticks() = 0;
    virtual void unblock_ticks() = 0;
    // Returns once the next tick has been raised, or on a console break.
    virtual void wait() = 0;
};

// Ticks are raised by calling irq0; the real clock calls it from a signal handler.
std::unique_ptr<pc_clock> make_virtual_clock(void (*irq0)(void));
std::unique_ptr<pc_clock> make_real_clock(void (*irq0)(void), const volatile sig_atomic_t *console_break);

// The signal of the real clock's timer.
int real_clock_signal(void);
// Whether the real clock's signal handler is handling a tick of its timer.
bool real_clock_ticking(void);

// Input clocks of timer channel 0 in nanoseconds, rounded down.
inline uint64_t pit_clocks_to_ns(uint64_t clocks)
{
    return clocks / PIT_HZ * 1000000000ULL + clocks % PIT_HZ * 1000000000ULL / PIT_HZ;
}

#endif
