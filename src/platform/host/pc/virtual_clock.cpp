// The virtual clock: time stands still until the program halts, and each halt moves it on to the next
// tick, counted exactly in input clocks of the timer.
#include "platform/host/pc/pc_clock.h"
#include "platform/pc.h"

namespace {

class virtual_clock : public pc_clock {
public:
    explicit virtual_clock(const pc_clock_wiring &wiring) : wiring_(wiring) {}

    uint64_t now_ns() override { return pit_clocks_to_ns(now_); }

    void set_period(uint32_t period) override
    {
        period_ = period;
        next_ = now_ + period;
    }

    void taken(uint64_t) override {}
    void interrupt_wait() override {}

    // Nothing can come between two accesses of the model: time moves only here, a period for each
    // tick, and each tick is raised at its time, on the waiting thread, which holds the bus.
    void wait(std::unique_lock<pc_bus> &, uint32_t ticks) override
    {
        for (uint32_t n = 0; n < ticks; n++) {
            if (n > 0 && wiring_.break_asked->load())
                return;
            now_ = next_;
            next_ += period_;
            if (!wiring_.irq0(wiring_.opaque))
                return;
        }
    }

private:
    pc_clock_wiring wiring_;
    uint64_t now_ = 0;
    uint32_t period_ = PIT_PERIOD_MAX;     // the timer's power-on rate
    uint64_t next_ = PIT_PERIOD_MAX;
};

}  // namespace

std::unique_ptr<pc_clock> make_virtual_clock(const pc_clock_wiring &wiring)
{
    return std::make_unique<virtual_clock>(wiring);
}
