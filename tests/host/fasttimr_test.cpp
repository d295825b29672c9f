// The fast clock on the model's virtual clock: tick counts of the software timers, starting and
// stopping, and the share of ticks handed on to the BIOS handler.
#include "fastclok.h"
#include "fasttimr.h"
#include "pc_fixture.h"
#include "platform/pc.h"
#include "platform/platform.h"

// Where the test's assertions find it, beside FASTCLOK.
bool operator==(const FASTCLOK &a, const FASTCLOK &b)
{
    return a.sec == b.sec && a.usec == b.usec;
}

namespace {

const int TIMERS = 4;

FASTCLOK read_timer(int n)
{
    FASTCLOK t = { -1, 0 };
    TimerRead(n, &t);
    return t;
}

// The number of the tick on which timer n runs out, counted in halts; 0 when it had run out already.
int run_out_tick(int n)
{
    int ticks = 0;
    while (!TimerZero(n) && ticks < 10000) {
        halt();
        ticks++;
    }
    return ticks;
}

class FastClock : public pc_test {
protected:
    void SetUp() override
    {
        bring_up_virtual(trace.file());
        ASSERT_EQ(start_fastclock(), 0);
    }

    void TearDown() override
    {
        stop_fastclock();
        pc_test::TearDown();
    }

    trace_capture trace;
};

TEST_F(FastClock, ATimerRunsOutOnTheTickItsLoadComesTo)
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
    for (const auto &c : cases) {
        for (int n = 0; n < TIMERS; n++) {
            TimerSet(n, c.sec, c.usec);
            EXPECT_EQ(run_out_tick(n), c.tick) << "timer " << n << ": " << c.sec << " s " << c.usec << " us";
        }
    }
}

TEST_F(FastClock, ASecondTakesItsMicrosecondsOnTheTickAfterTheyRunOut)
{
    TimerSet(1, 1, 0);
    halt();
    EXPECT_EQ(read_timer(1), (FASTCLOK{ 0, 999142 }));
    FASTCLOK load = { 0, 2000 };
    TimerSetStruct(1, &load);
    EXPECT_EQ(read_timer(1), load);
    EXPECT_EQ(run_out_tick(1), 3);
}

TEST_F(FastClock, TimerNumbersOutOfRangeChangeNothing)
{
    FASTCLOK load = { 1, 0 };
    for (int n : { -1, 4, 7 }) {
        TimerSet(n, 1, 0);
        TimerSetStruct(n, &load);
        EXPECT_EQ(TimerZero(n), 0);
        FASTCLOK t = { 123, 456 };
        TimerRead(n, &t);
        EXPECT_EQ(t, (FASTCLOK{ 123, 456 }));
    }
    for (int n = 0; n < TIMERS; n++)
        EXPECT_EQ(read_timer(n), (FASTCLOK{ 0, 0 })) << "timer " << n;
}

TEST_F(FastClock, ASecondStartAnswersMinus1AndChangesNothing)
{
    farptr vector = getvect(VEC_TIMER);
    TimerSet(2, 3, 5000);
    outb(PORT_PIT_MODE, PIT_SEL_TIMER0 | PIT_RW_LOHI | PIT_MODE_SQUARE | PIT_BINARY);
    outb(PORT_PIT_COUNTER0, 0x00);
    outb(PORT_PIT_COUNTER0, 0x08);
    uint64_t start = pc_now_ns();

    EXPECT_EQ(start_fastclock(), -1);
    EXPECT_EQ(getvect(VEC_TIMER), vector);
    EXPECT_EQ(read_timer(2), (FASTCLOK{ 3, 5000 }));
    halt();
    EXPECT_EQ(pc_now_ns() - start, ns_of_clocks(2048));
    // The saved handler is still the BIOS's: the 64th tick reaches it.
    uint32_t bios_ticks = pc_bda_dword(BDA_TIMER_COUNTER);
    for (int n = 0; n < 64; n++)
        halt();
    EXPECT_EQ(pc_bda_dword(BDA_TIMER_COUNTER), bios_ticks + 1);
}

TEST_F(FastClock, InEvery64TicksTheBiosHandlerRunsOnceAndTheOthersGetAnEndOfInterrupt)
{
    std::vector<int> bios_tick_at;
    uint64_t eois = pc_eoi_count();
    for (int tick = 1; tick <= 5 * 64; tick++) {
        uint32_t before = pc_bda_dword(BDA_TIMER_COUNTER);
        halt();
        uint32_t advanced = pc_bda_dword(BDA_TIMER_COUNTER) - before;
        ASSERT_LE(advanced, 1u) << "tick " << tick;
        if (advanced)
            bios_tick_at.push_back(tick);
    }
    ASSERT_EQ(bios_tick_at.size(), 5u);
    for (size_t n = 1; n < bios_tick_at.size(); n++)
        EXPECT_EQ(bios_tick_at[n] - bios_tick_at[n - 1], 64);
    // One end of interrupt a tick: 63 from the fast clock's handler, one from the BIOS's.
    EXPECT_EQ(pc_eoi_count() - eois, 5u * 64);
}

TEST_F(FastClock, StoppingPutsBackTheStandardRateAndTheVector)
{
    EXPECT_NE(getvect(VEC_TIMER), BIOS_TIMER_HANDLER);
    halt();
    EXPECT_EQ(pc_now_ns(), ns_of_clocks(1024));
    stop_fastclock();
    EXPECT_EQ(getvect(VEC_TIMER), BIOS_TIMER_HANDLER);
    halt();
    EXPECT_EQ(pc_now_ns(), ns_of_clocks(1024 + 65536));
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
    stop_fastclock();
    EXPECT_EQ(getvect(VEC_TIMER), BIOS_TIMER_HANDLER);
    halt();
    EXPECT_EQ(pc_now_ns(), ns_of_clocks(65536));
    shut_down();
    std::string text = trace.text();
    EXPECT_EQ(text.substr(text.find("$dumpvars")), "$dumpvars\n0a\n0b\nr0 p\n0i\n$end\n#54925401\n");
}

}
