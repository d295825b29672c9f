// The real clock as a program meets it through the machine: where a halt's ticks and the tick after a
// late one come.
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
    const uint32_t divisor = 1024;
    const uint64_t period = ns_of_clocks(divisor);
    uint64_t write_began = 0, write_ended = 0;

    // The model on the real clock, its ticks logged from the divisor's write on, made again while the
    // times read around the write that completes it lie more than a twentieth of a period apart;
    // whether a write came so close.
    bool start_ticks()
    {
        const int WRITES_MAX = 10;
        pc_config config;
        config.real_clock = true;
        bring_up(std::move(config));
        log.pc = pc;
        disable(pc);
        setvect(pc, VEC_TIMER, irq_entry(pc, record_tick, &log));
        int writes = 0;
        do {
            outb(pc, PORT_PIT_MODE, PIT_SEL_TIMER0 | PIT_RW_LOHI | PIT_MODE_SQUARE | PIT_BINARY);
            outb(pc, PORT_PIT_COUNTER0, divisor & 0xFF);
            write_began = pc_now_ns(pc);
            outb(pc, PORT_PIT_COUNTER0, divisor >> 8);
            write_ended = pc_now_ns(pc);
        } while (write_ended - write_began > period / 20 && ++writes < WRITES_MAX);
        enable(pc);
        return write_ended - write_began <= period / 20;
    }
    uint64_t earliest(uint64_t n) const { return write_began + ns_of_clocks(n * divisor); }
    uint64_t latest(uint64_t n) const { return write_ended + ns_of_clocks(n * divisor); }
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
    if (!start_ticks())
        GTEST_SKIP() << "no write of the divisor took less than a twentieth of a period: the machine is too slow here";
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

// A halt for one, two or three ticks takes each of them no sooner than its point on the divisor's
// schedule, the last too, after which a program changes the lines: a halted processor that wakes
// before a point, to be there on time, waits for it. A tick of the schedule before, raised at once as
// the divisor is written, comes before the first point and is left out; the ticks a loaded machine
// loses only make those after them later than the points they are held to.
TEST_F(RealClockLateTick, AHaltTakesEachTickNoSoonerThanItsPoint)
{
    if (!start_ticks())
        GTEST_SKIP() << "no write of the divisor took less than a twentieth of a period: the machine is too slow here";
    for (int k = 0; log.count < TICKS_MAX; k++)
        halt_ticks(pc, 1 + k % 3);
    int first = 0;
    while (log.at[first] < write_ended + period / 2)
        first++;
    for (int i = first; i < TICKS_MAX; i++)
        EXPECT_GE(log.at[i], earliest(i - first + 1))
            << "tick " << i - first + 1 << " came " << (earliest(i - first + 1) - log.at[i]) / 1000 << " us before its point";
}

}  // namespace
