// The fast clock on the model's virtual clock: the tick on which a wait's deadline comes, starting and
// stopping, and the share of ticks handed on to the BIOS handler.
#include "errors.h"
#include "fasttimr.h"
#include "pc_fixture.h"
#include "platform/host/pc/pc_model.h"
#include "platform/machine.h"
#include "platform/pc.h"

namespace {

// The number of the tick on which the deadline end of ft comes, counted in halts; 0 when it had come
// already.
int deadline_tick(FASTTIMR *ft, uint32_t end)
{
    int ticks = 0;
    while (!TimerCheck(ft, end) && ticks < 10000) {
        halt(ft->pc);
        ticks++;
    }
    return ticks;
}

class FastClock : public pc_test {
protected:
    void SetUp() override
    {
        bring_up_virtual(trace.file());
        ASSERT_EQ(start_fastclock(&clock, pc), 0);
    }

    void TearDown() override
    {
        stop_fastclock(&clock);
        pc_test::TearDown();
    }

    trace_capture trace;
    FASTTIMR clock = {};
};

// The deadline is the tick on which a countdown of the time by 858 microseconds a tick would run out.
TEST_F(FastClock, AWaitsDeadlineIsTheTickItsTimeComesTo)
{
    const struct {
        int32_t sec;
        uint32_t usec;
        int tick;
    } cases[] = {
        { 0, 858, 1 },          // reaches exactly 0
        { 0, 859, 2 },
        { 0, 1000, 2 },
        { 0, 5000, 6 },
        { 1, 0, 1166 },
        { 2, 0, 2332 },
        { 1, 500, 1167 },
        { 0, 1000000, 1166 },
        { 0, 1000858, 1167 },   // the largest load that still counts down
        { 0, 1000859, 1 },      // taken for a wrapped value and cleared
    };
    for (const auto &c : cases)
        EXPECT_EQ(deadline_tick(&clock, TimerCalc(&clock, c.sec, c.usec)), c.tick) << c.sec << " s " << c.usec << " us";
}

// Each wait keeps its own deadline: one begun while another runs ends on its own tick.
TEST_F(FastClock, WaitsOverlapEachOnItsOwnDeadline)
{
    uint32_t first = TimerCalc(&clock, 0, 5000);    // tick 6
    halt(pc);
    halt(pc);
    uint32_t second = TimerCalc(&clock, 0, 1000);   // tick 2 + 2
    uint32_t third = TimerCalc(&clock, 1, 0);       // tick 2 + 1166
    EXPECT_EQ(deadline_tick(&clock, second), 2);
    EXPECT_EQ(deadline_tick(&clock, first), 2);
    EXPECT_FALSE(TimerCheck(&clock, third));
    EXPECT_EQ(deadline_tick(&clock, third), 1166 - 4);
    EXPECT_EQ(deadline_tick(&clock, first), 0);
}

TEST_F(FastClock, ADelayEndsWithItsTimerOrAtOnceOnABreak)
{
    uint64_t start = pc_now_ns(pc);
    EXPECT_EQ(Delay(&clock, 5000), ERR_NONE);
    EXPECT_EQ(pc_now_ns(pc) - start, ns_of_clocks(6 * 1024));
    pc_request_break(pc);   // a break, as Ctrl-C gives it
    start = pc_now_ns(pc);
    EXPECT_EQ(Delay(&clock, 1000000), ERR_BREAK);
    EXPECT_EQ(pc_now_ns(pc) - start, ns_of_clocks(1024));
}

TEST_F(FastClock, ASecondStartAnswersMinus1AndChangesNothing)
{
    farptr vector = getvect(pc, VEC_TIMER);
    uint32_t end = TimerCalc(&clock, 0, 5000);
    outb(pc, PORT_PIT_MODE, PIT_SEL_TIMER0 | PIT_RW_LOHI | PIT_MODE_SQUARE | PIT_BINARY);
    outb(pc, PORT_PIT_COUNTER0, 0x00);
    outb(pc, PORT_PIT_COUNTER0, 0x08);
    uint64_t start = pc_now_ns(pc);

    EXPECT_EQ(start_fastclock(&clock, pc), -1);
    EXPECT_EQ(getvect(pc, VEC_TIMER), vector);
    FASTTIMR second = {};
    stop_fastclock(&second);        // not installed: changes nothing
    EXPECT_EQ(getvect(pc, VEC_TIMER), vector);
    halt(pc);
    EXPECT_EQ(pc_now_ns(pc) - start, ns_of_clocks(2048));
    EXPECT_EQ(deadline_tick(&clock, end), 5);     // the ticks counted on
    // The saved handler is still the BIOS's: the 64th tick reaches it.
    uint32_t bios_ticks = pc_bda_dword(pc, BDA_TIMER_COUNTER);
    for (int n = 0; n < 64; n++)
        halt(pc);
    EXPECT_EQ(pc_bda_dword(pc, BDA_TIMER_COUNTER), bios_ticks + 1);
}

TEST_F(FastClock, InEvery64TicksTheBiosHandlerRunsOnceAndTheOthersGetAnEndOfInterrupt)
{
    std::vector<int> bios_tick_at;
    uint64_t eois = pc_eoi_count(pc);
    for (int tick = 1; tick <= 5 * 64; tick++) {
        uint32_t before = pc_bda_dword(pc, BDA_TIMER_COUNTER);
        halt(pc);
        uint32_t advanced = pc_bda_dword(pc, BDA_TIMER_COUNTER) - before;
        ASSERT_LE(advanced, 1u) << "tick " << tick;
        if (advanced)
            bios_tick_at.push_back(tick);
    }
    ASSERT_EQ(bios_tick_at.size(), 5u);
    for (size_t n = 1; n < bios_tick_at.size(); n++)
        EXPECT_EQ(bios_tick_at[n] - bios_tick_at[n - 1], 64);
    // One end of interrupt a tick: 63 from the fast clock's handler, one from the BIOS's.
    EXPECT_EQ(pc_eoi_count(pc) - eois, 5u * 64);
}

// A clock stopped and started again, as a service does around each command, counts its ticks towards
// the BIOS handler's on from where it stopped, so that the BIOS clock loses no part of a tick.
TEST_F(FastClock, ARestartCountsOnTowardsTheBiosTick)
{
    uint32_t bios_ticks = pc_bda_dword(pc, BDA_TIMER_COUNTER);
    for (int n = 0; n < 30; n++)
        halt(pc);
    stop_fastclock(&clock);
    ASSERT_EQ(start_fastclock(&clock, pc), 0);
    int ticks = 0;
    while (pc_bda_dword(pc, BDA_TIMER_COUNTER) == bios_ticks && ticks < 100) {
        halt(pc);
        ticks++;
    }
    EXPECT_EQ(ticks, 34);
}

TEST_F(FastClock, StoppingPutsBackTheStandardRateAndTheVector)
{
    EXPECT_NE(getvect(pc, VEC_TIMER), BIOS_TIMER_HANDLER);
    halt(pc);
    EXPECT_EQ(pc_now_ns(pc), ns_of_clocks(1024));
    stop_fastclock(&clock);
    EXPECT_EQ(getvect(pc, VEC_TIMER), BIOS_TIMER_HANDLER);
    halt(pc);
    EXPECT_EQ(pc_now_ns(pc), ns_of_clocks(1024 + 65536));
    shut_down();

    std::string text = trace.text();
    std::string changes = text.substr(text.find("$end\n", text.find("$dumpvars")) + 5);
    EXPECT_EQ(changes, "1i\nr1024 p\n#858209\n0i\nr0 p\n#55783610\n");
}

using FastClockStopped = pc_test;

TEST_F(FastClockStopped, StoppingWithoutAStartDoesNothing)
{
    trace_capture trace;
    bring_up_virtual(trace.file());
    FASTTIMR clock = {};
    stop_fastclock(&clock);
    EXPECT_EQ(getvect(pc, VEC_TIMER), BIOS_TIMER_HANDLER);
    halt(pc);
    EXPECT_EQ(pc_now_ns(pc), ns_of_clocks(65536));
    shut_down();
    std::string text = trace.text();
    EXPECT_EQ(text.substr(text.find("$dumpvars")), "$dumpvars\n0a\n0b\nr0 p\n0i\n$end\n#54925401\n");
}

}
