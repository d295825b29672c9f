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
// after the late one's handler returned, which is sooner. The schedule begins at the write that
// completes the divisor, somewhere between the times read just before and just after it; the write is
// made again while those lie more than a twentieth of a period apart (under qemu-user the first pass
// through the ports' code takes hundreds of microseconds), so that each point is known to lie between
// its earliest and its latest. The mask is held to a tenth of a period past the latest; a try is
// measured where the controller's request register shows the tick latched then and its handler ran
// within a fifth of a period of the earliest, and the next tick may come no sooner than its own
// earliest. A try that a loaded machine could not make so is made again at a later tick, three tries
// measured at most.
TEST_F(RealClockLateTick, TheNextComesOnTheSchedule)
{
    pc_config config;
    config.real_clock = true;
    bring_up(std::move(config));
    log.pc = pc;
    const uint32_t divisor = 1024;
    const uint64_t period = ns_of_clocks(divisor);
    const int WRITES_MAX = 10;
    disable(pc);
    setvect(pc, VEC_TIMER, irq_entry(pc, record_tick, &log));
    uint64_t write_began, write_ended;
    int writes = 0;
    do {
        outb(pc, PORT_PIT_MODE, PIT_SEL_TIMER0 | PIT_RW_LOHI | PIT_MODE_SQUARE | PIT_BINARY);
        outb(pc, PORT_PIT_COUNTER0, divisor & 0xFF);
        write_began = pc_now_ns(pc);
        outb(pc, PORT_PIT_COUNTER0, divisor >> 8);
        write_ended = pc_now_ns(pc);
    } while (write_ended - write_began > period / 20 && ++writes < WRITES_MAX);
    enable(pc);
    if (write_ended - write_began > period / 20)
        GTEST_SKIP() << "no write of the divisor took less than a twentieth of a period: the machine is too slow here";
    auto earliest = [&](uint64_t n) { return write_began + ns_of_clocks(n * divisor); };
    auto latest = [&](uint64_t n) { return write_ended + ns_of_clocks(n * divisor); };
    int measured = 0;
    for (int tries = 0; tries < 50 && measured < 3 && log.count < TICKS_MAX - 2; tries++) {
        halt(pc);
        const int before = log.count;
        const uint64_t now = pc_now_ns(pc);
        uint64_t n = (now - write_began) / period;
        while (earliest(n) <= now)
            n++;
        disable(pc);
        while (pc_now_ns(pc) < latest(n) + period / 10) {
        }
        outb(pc, PORT_PIC1_CMD, PIC_READ_IRR);
        const bool latched = inb(pc, PORT_PIC1_CMD) & 1;
        enable(pc);
        if (!latched || log.count != before + 1 || log.at[before] > earliest(n) + period / 5)
            continue;
        halt(pc);
        ASSERT_EQ(log.count, before + 2);
        EXPECT_GE(log.at[before + 1], earliest(n + 1))
            << "the tick after one taken at most " << (log.at[before] - earliest(n)) * 100 / period
            << "% of a period late came " << (earliest(n + 1) - log.at[before + 1]) / 1000 << " us before its point";
        measured++;
    }
    if (measured == 0)
        GTEST_SKIP() << "no try had its tick latched and taken within a fifth of a period of its point: the machine is too "
                        "slow here";
}

}  // namespace
