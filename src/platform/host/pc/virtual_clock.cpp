// The virtual clock: time stands still until the program halts, and each halt moves it on to the next
// tick, counted exactly in input clocks of the timer.
#include "platform/host/pc/pc_clock.h"
#include "platform/pc.h"

namespace {

class virtual_clock : public pc_clock {
public:
    explicit virtual_clock(void (*irq0)(void)) : irq0_(irq0) {}

    uint64_t now_ns() override { return pit_clocks_to_ns(now_); }

    void set_period(uint32_t period) override
    {
        period_ = period;
        next_ = now_ + period;
    }

    // Nothing can come between two accesses: time moves only in wait().
    bool block_ticks() override { return true; }
    void unblock_ticks() override {}

    void wait() override
    {
        now_ = next_;
        next_ += period_;
        irq0_();
    }

private:
    void (*irq0_)(void);
    uint64_t now_ = 0;
    uint32_t period_ = PIT_PERIOD_MAX;     // the timer's power-on rate
    uint64_t next_ = PIT_PERIOD_MAX;
};

}

std::unique_ptr<pc_clock> make_virtual_clock(void (*irq0)(void))
{
    return std::make_unique<virtual_clock>(irq0);
}
