// The real clock as a program meets it through the machine: where the tick after a late one comes.
#include <gtest/gtest.h>

#include "pc_fixture.h"
#include "platform/machine.h"
#include "platform/pc.h"

namespace {

// The times at which the handler took the ticks, by the model's clock.
const int TICKS_MAX = 256;
struct tick_log {
    MACHINE *pc;
    int count;
    uint64_t at[TICKS_MAX];
};

void record_tick(void *opaque)
{
    tick_log *log = (tick_log *)opaque;
    if (log->count < TICKS_MAX)
        log->at[log->count] = pc_now_ns(log->pc);
    log->count++;
    outb(log->pc, PORT_PIC1_CMD, PIC_EOI);
}

class RealClockLateTick : public pc_test {
protected:
    tick_log log = {};      // outlives the model, which TearDown shuts down
};

// A tick held back by the mask past its point on the divisor's schedule, by less than a quarter of a
// period, is taken at the unmask; the next one comes on the schedule, not three quarters of a period
// after the late one's handler returned, which is sooner. The mask is held to a tenth of a period past
// the point; a try that a loaded machine unmasks after a fifth, or whose tick was not latched by then,
// is made again at a later tick, three tries measured at most.
TEST_F(RealClockLateTick, TheNextComesOnTheSchedule)
{
    pc_config config;
    config.real_clock = true;
    bring_up(std::move(config));
    log.pc = pc;
    const uint32_t divisor = 1024;
    const uint64_t period = ns_of_clocks(divisor);
    disable(pc);
    setvect(pc, VEC_TIMER, irq_entry(pc, record_tick, &log));
    const uint64_t origin = pc_now_ns(pc);      // no later than the clock's own, at the divisor's write
    outb(pc, PORT_PIT_MODE, PIT_SEL_TIMER0 | PIT_RW_LOHI | PIT_MODE_SQUARE | PIT_BINARY);
    outb(pc, PORT_PIT_COUNTER0, divisor & 0xFF);
    outb(pc, PORT_PIT_COUNTER0, divisor >> 8);
    enable(pc);
    auto point = [&](uint64_t n) { return origin + ns_of_clocks(n * divisor); };
    int measured = 0;
    for (int tries = 0; tries < 50 && measured < 3 && log.count < TICKS_MAX - 2; tries++) {
        halt(pc);
        const int before = log.count;
        uint64_t n = (pc_now_ns(pc) - origin) / period + 1;
        while (point(n) <= pc_now_ns(pc))
            n++;
        disable(pc);
        while (pc_now_ns(pc) < point(n) + period / 10) {
        }
        const uint64_t unmasked = pc_now_ns(pc);
        enable(pc);
        if (log.count != before + 1 || unmasked > point(n) + period / 5)
            continue;
        halt(pc);
        ASSERT_EQ(log.count, before + 2);
        EXPECT_GE(log.at[before + 1], point(n + 1))
            << "the tick after one taken " << (unmasked - point(n)) * 100 / period << "% of a period late came "
            << (point(n + 1) - log.at[before + 1]) / 1000 << " us before its point";
        measured++;
    }
    if (measured == 0)
        GTEST_SKIP() << "no try unmasked within a fifth of a period of its point: the machine is too slow here";
}

}  // namespace
