// The PC model through its ports, vectors, BIOS words and the stepped clock: what a program sees.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "child.h"
#include "emulated.h"
#include "pc_fixture.h"
#include "platform/host/pc/pc_clock.h"
#include "errors.h"
#include "platform/machine.h"
#include "platform/pc.h"

namespace {

int handled;                    // calls of the test's tick handlers

// The tests' handlers get their machine.
void eoi_handler(void *pc)
{
    handled++;
    outb((MACHINE *)pc, PORT_PIC1_CMD, PIC_EOI);
}

void no_eoi_handler(void *)
{
    handled++;
}

void program_timer0(MACHINE *pc, uint8_t low, uint8_t high)
{
    outb(pc, PORT_PIT_MODE, PIT_SEL_TIMER0 | PIT_RW_LOHI | PIT_MODE_SQUARE | PIT_BINARY);
    outb(pc, PORT_PIT_COUNTER0, low);
    outb(pc, PORT_PIT_COUNTER0, high);
}

class Model : public pc_test {
protected:
    void SetUp() override { handled = 0; }
};

using BiosTable = Model;

TEST_F(BiosTable, PresentPortsHaveTheirStandardBaseAbsentOnesZero)
{
    const struct {
        bool com1, com2;
        uint16_t base1, base2;
    } cases[] = {
        { true, true, COM1_BASE, COM2_BASE },
        { true, false, COM1_BASE, 0 },
        { false, true, 0, COM2_BASE },
        { false, false, 0, 0 },
    };
    for (const auto &c : cases) {
        pc_config config;
        if (c.com1)
            config.com[0] = std::make_unique<recording_line>(&writes);
        if (c.com2)
            config.com[1] = std::make_unique<recording_line>(&writes);
        bring_up(std::move(config));
        EXPECT_EQ(serial_base(pc, 1), c.base1);
        EXPECT_EQ(serial_base(pc, 2), c.base2);
        EXPECT_EQ(serial_base(pc, 3), 0);
        shut_down();
    }
}

using Mcr = Model;

TEST_F(Mcr, HoldsTheByteAndPassesOnOnlyChangesOfDtrAndRts)
{
    pc_config config;
    config.com[1] = std::make_unique<recording_line>(&writes, UART_MCR_RTS);
    bring_up(std::move(config));
    const uint16_t mcr = COM2_BASE + UART_MCR;

    EXPECT_EQ(inb(pc, mcr), UART_MCR_RTS);
    outb(pc, mcr, UART_MCR_RTS | UART_MCR_OUT2);
    EXPECT_EQ(inb(pc, mcr), UART_MCR_RTS | UART_MCR_OUT2);
    outb(pc, mcr, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    halt(pc);
    outb(pc, mcr, 0);

    std::vector<line_write> expected = {
        { 0, UART_MCR_RTS | UART_MCR_OUT2, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2 },
        { ns_of_clocks(PIT_PERIOD_MAX), UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2, 0 },
    };
    EXPECT_EQ(writes, expected);
}

TEST_F(Mcr, AnAbsentPortFloatsAndTakesNothing)
{
    bring_up_virtual();
    outb(pc, COM2_BASE + UART_MCR, UART_MCR_DTR);
    EXPECT_EQ(inb(pc, COM2_BASE + UART_MCR), 0xFF);
    EXPECT_TRUE(writes.empty());
}

// The program writes no port but those the model has: a write elsewhere (the UART's data register, the
// interrupt controller's mask, port 4 as the modem control register of a port not found) is a fault.
TEST_F(Mcr, AWriteToAPortTheModelDoesNotHaveIsAFault)
{
    bring_up_virtual();
    EXPECT_DEATH(outb(pc, UART_MCR, 0), "port the model does not have, 0004");
    EXPECT_DEATH(outb(pc, COM1_BASE, 'A'), "port the model does not have, 03F8");
    EXPECT_DEATH(outb(pc, PORT_PIC1_CMD + 1, 0xFE), "port the model does not have, 0021");
}

using Pit = Model;

TEST_F(Pit, TheDivisorComesLowByteFirstAnd0StandsFor65536)
{
    bring_up_virtual();
    halt(pc);
    EXPECT_EQ(pc_now_ns(pc), ns_of_clocks(65536));        // the power-on rate

    program_timer0(pc, 0x34, 0x12);
    halt(pc);
    EXPECT_EQ(pc_now_ns(pc), ns_of_clocks(65536 + 0x1234));
    halt(pc);
    EXPECT_EQ(pc_now_ns(pc), ns_of_clocks(65536 + 2 * 0x1234));

    program_timer0(pc, 0, 0);
    halt(pc);
    EXPECT_EQ(pc_now_ns(pc), ns_of_clocks(2 * 65536 + 2 * 0x1234));
}

TEST_F(Pit, ADivisorTakesEffectOnlyWhenCompleteAndAControlWordRestartsTheByteOrder)
{
    bring_up_virtual();
    outb(pc, PORT_PIT_MODE, PIT_SEL_TIMER0 | PIT_RW_LOHI | PIT_MODE_SQUARE);
    outb(pc, PORT_PIT_COUNTER0, 0x00);
    halt(pc);
    EXPECT_EQ(pc_now_ns(pc), ns_of_clocks(65536));

    outb(pc, PORT_PIT_MODE, PIT_SEL_TIMER0 | PIT_RW_LOHI | PIT_MODE_SQUARE);
    outb(pc, PORT_PIT_COUNTER0, 0x00);
    outb(pc, PORT_PIT_COUNTER0, 0x04);
    halt(pc);
    EXPECT_EQ(pc_now_ns(pc), ns_of_clocks(65536 + 1024));
}

using Pic = Model;

TEST_F(Pic, EachTickRunsTheHandlerThatSendsItsEndOfInterrupt)
{
    bring_up_virtual();
    setvect(pc, VEC_TIMER, irq_entry(pc, eoi_handler, pc));
    for (int n = 0; n < 3; n++)
        halt(pc);
    EXPECT_EQ(handled, 3);
    EXPECT_EQ(pc_eoi_count(pc), 3u);
}

TEST_F(Pic, NoSecondTickUntilTheEndOfInterrupt)
{
    bring_up_virtual();
    setvect(pc, VEC_TIMER, irq_entry(pc, no_eoi_handler, pc));
    halt(pc);
    EXPECT_EQ(handled, 1);
    EXPECT_DEATH(halt(pc), "in service");

    outb(pc, PORT_PIC1_CMD, PIC_EOI);
    halt(pc);
    EXPECT_EQ(handled, 2);
}

// A halt for a number of ticks takes each of them at its own period, its handler run for each; it
// ends sooner after a tick whose handler sent no end of interrupt, which leaves the next one latched,
// and after the tick in whose handler a break was asked for. A break asked for before it lets it take
// one tick, as a halt for one does.
using Halt = Model;

int break_at;               // the tick whose handler asks for a break

void breaking_handler(void *pc)
{
    if (++handled == break_at)
        pc_request_break((MACHINE *)pc);
    outb((MACHINE *)pc, PORT_PIC1_CMD, PIC_EOI);
}

TEST_F(Halt, ForTicksTakesEachAtItsPeriodUntilTheLastOrAnEnd)
{
    const struct {
        const char *what;
        uint32_t ticks;
        void (*handler)(void *);
        int break_at;           // 0: none; -1: asked for before the halt
        int taken;
    } cases[] = {
        { "one", 1, eoi_handler, 0, 1 },
        { "a bit state", 2, eoi_handler, 0, 2 },
        { "a pause", 6, eoi_handler, 0, 6 },
        { "a second", 1166, eoi_handler, 0, 1166 },
        { "none asked for", 0, eoi_handler, 0, 1 },
        { "a handler without its end of interrupt", 5, no_eoi_handler, 0, 1 },
        { "a break in the third tick", 10, breaking_handler, 3, 3 },
        { "a break before", 10, breaking_handler, -1, 1 },
    };
    for (const auto &c : cases) {
        handled = 0;
        break_at = c.break_at;
        bring_up_virtual();
        setvect(pc, VEC_TIMER, irq_entry(pc, c.handler, pc));
        program_timer0(pc, 0x00, 0x04);
        if (c.break_at < 0)
            pc_request_break(pc);
        halt_ticks(pc, c.ticks);
        EXPECT_EQ(handled, c.taken) << c.what;
        EXPECT_EQ(pc_now_ns(pc), ns_of_clocks((uint64_t)c.taken * 1024)) << c.what;
        outb(pc, PORT_PIC1_CMD, PIC_READ_IRR);
        EXPECT_EQ(inb(pc, PORT_PIC1_CMD) & 1, 0) << c.what << ": a tick raised and not taken";
        shut_down();
    }
}

using Cpu = Model;

TEST_F(Cpu, HaltWithInterruptsMaskedIsAFault)
{
    bring_up_virtual();
    disable(pc);
    EXPECT_DEATH(halt(pc), "masked");
    enable(pc);
    halt(pc);
    EXPECT_EQ(pc_bda_dword(pc, BDA_TIMER_COUNTER), 1u);
}

TEST_F(Cpu, AHandlerRunsWithInterruptsMasked)
{
    bring_up_virtual();
    setvect(pc, VEC_TIMER, irq_entry(pc, [](void *pc) { halt((MACHINE *)pc); }, pc));
    EXPECT_DEATH(halt(pc), "masked");
}

using Vector = Model;

TEST_F(Vector, Vector8HoldsTheBiosHandlerWhichCountsTheTimeOfDay)
{
    bring_up_virtual();
    EXPECT_EQ(getvect(pc, VEC_TIMER), BIOS_TIMER_HANDLER);
    for (int n = 0; n < 3; n++)
        halt(pc);
    EXPECT_EQ(pc_bda_dword(pc, BDA_TIMER_COUNTER), 3u);
    EXPECT_EQ(pc_eoi_count(pc), 3u);
    EXPECT_EQ(pc_bda_byte(pc, BDA_TIMER_ROLLOVER), 0);

    pc_set_bda_dword(pc, BDA_TIMER_COUNTER, BDA_TICKS_PER_DAY - 1);
    halt(pc);
    EXPECT_EQ(pc_bda_dword(pc, BDA_TIMER_COUNTER), 0u);
    EXPECT_EQ(pc_bda_byte(pc, BDA_TIMER_ROLLOVER), 1);
}

TEST_F(Vector, TheInterruptEntryIsOneAddressInTheProgramThatRunsTheLatestHandler)
{
    bring_up_virtual();
    farptr entry = irq_entry(pc, no_eoi_handler, pc);
    EXPECT_NE(entry >> 16, BIOS_TIMER_HANDLER >> 16);
    EXPECT_EQ(irq_entry(pc, eoi_handler, pc), entry);
    setvect(pc, VEC_TIMER, entry);
    EXPECT_EQ(getvect(pc, VEC_TIMER), entry);
    halt(pc);
    halt(pc);
    EXPECT_EQ(handled, 2);
    EXPECT_EQ(pc_eoi_count(pc), 2u);
}

TEST_F(Vector, ChainingRunsTheSavedHandlerAsAnInterrupt)
{
    bring_up_virtual();
    setvect(pc, VEC_TIMER, irq_entry(pc, [](void *pc) {
        handled++;
        chain((MACHINE *)pc, BIOS_TIMER_HANDLER);
    }, pc));
    halt(pc);
    halt(pc);
    EXPECT_EQ(handled, 2);
    EXPECT_EQ(pc_bda_dword(pc, BDA_TIMER_COUNTER), 2u);
    EXPECT_EQ(pc_eoi_count(pc), 2u);
}

TEST_F(Vector, AVectorToNowhereIsAFault)
{
    bring_up_virtual();
    setvect(pc, VEC_TIMER, 0x12340056);
    EXPECT_DEATH(halt(pc), "1234:0056");
    EXPECT_DEATH(chain(pc, 0), "0000:0000");
}

using StopReason = Model;

TEST_F(StopReason, ABreakAskedForIsSeenOnceAndANewModelStartsWithoutIt)
{
    bring_up_virtual();
    EXPECT_EQ(stop_reason(pc), ERR_NONE);
    pc_request_break(pc);
    EXPECT_EQ(stop_reason(pc), ERR_BREAK);
    EXPECT_EQ(stop_reason(pc), ERR_BREAK);
    shut_down();
    bring_up_virtual();
    EXPECT_EQ(stop_reason(pc), ERR_NONE);
}

// The model itself ends the program's waits when the endpoint answers that the port's lines are lost,
// and says so apart from a break.
TEST_F(StopReason, APortWhoseLinesAreLostIsLost)
{
    pc_config config;
    config.com[0] = std::make_unique<recording_line>(&writes, 0, 1);
    bring_up(std::move(config));
    outb(pc, COM1_BASE + UART_MCR, UART_MCR_DTR);
    EXPECT_EQ(stop_reason(pc), ERR_NONE);
    outb(pc, COM1_BASE + UART_MCR, 0);
    EXPECT_EQ(stop_reason(pc), ERR_LOST);
    pc_request_break(pc);
    EXPECT_EQ(stop_reason(pc), ERR_LOST);
    EXPECT_EQ(writes.size(), 2u);
    shut_down();
    bring_up_virtual();
    EXPECT_EQ(stop_reason(pc), ERR_NONE);
}

using Signal = Model;

void handler_a(int) {}
void handler_b(int, siginfo_t *, void *) {}

// The model takes no signal, on either clock: every action and the mask stay as the front end set
// them, and a signal sent meanwhile goes to the front end's handler, never into the clock.
TEST_F(Signal, TheModelLeavesEverySignalToTheFrontEnd)
{
    struct found {
        int sig;
        void (*handler)(int);
        void (*action)(int, siginfo_t *, void *);
    };
    const found actions[] = {
        { SIGALRM, handler_a, nullptr },
        { SIGRTMIN + 1, handler_a, nullptr },
        { SIGINT, SIG_IGN, nullptr },
        { SIGTERM, nullptr, handler_b },
        { SIGHUP, SIG_DFL, nullptr },
    };
    const size_t n = sizeof actions / sizeof actions[0];
    struct sigaction saved[n];
    sigset_t saved_mask, blocked;
    sigprocmask(SIG_SETMASK, nullptr, &saved_mask);
    for (size_t i = 0; i < n; i++) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sigemptyset(&sa.sa_mask);
        if (actions[i].action) {
            sa.sa_sigaction = actions[i].action;
            sa.sa_flags = SA_SIGINFO;
        } else {
            sa.sa_handler = actions[i].handler;
        }
        sigaction(actions[i].sig, &sa, &saved[i]);
    }
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);

    for (bool real : { false, true }) {
        pc_config config;
        config.real_clock = real;
        bring_up(std::move(config));
        program_timer0(pc, 0x00, 0x04);
        halt(pc);
        kill(getpid(), SIGALRM);
        kill(getpid(), SIGRTMIN + 1);
        halt(pc);
        EXPECT_EQ(stop_reason(pc), ERR_NONE) << (real ? "real clock" : "virtual clock");
        shut_down();

        const char *clock = real ? "real clock" : "virtual clock";
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        EXPECT_EQ(sigismember(&mask, SIGUSR1), 1) << clock;
        EXPECT_EQ(sigismember(&mask, SIGALRM), 0) << clock;
        for (const found &f : actions) {
            struct sigaction now;
            sigaction(f.sig, nullptr, &now);
            const char *name = strsignal(f.sig);
            if (f.action)
                EXPECT_EQ(now.sa_sigaction, f.action) << name << ", " << clock;
            else
                EXPECT_EQ(now.sa_handler, f.handler) << name << ", " << clock;
        }
    }

    for (size_t i = 0; i < n; i++)
        sigaction(actions[i].sig, &saved[i], nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
}

class RealClock : public Model {
protected:
    void SetUp() override
    {
        Model::SetUp();
        pc_config config;
        config.real_clock = true;
        bring_up(std::move(config));
    }
};

TEST_F(RealClock, EachHaltReturnsAfterOneTick)
{
    setvect(pc, VEC_TIMER, irq_entry(pc, eoi_handler, pc));
    program_timer0(pc, 0x00, 0x04);
    // The clock's thread takes a tick while the program runs too, as an interrupt comes between two
    // instructions: each halt returns once a tick has been taken since it began.
    for (int n = 0; n < 50; n++) {
        int before = handled;
        halt(pc);
        ASSERT_GT(handled, before) << "halt " << n;
    }
    EXPECT_GT(pc_now_ns(pc), 0u);
}

// A halted program sleeps to its tick itself and takes it on its own thread, as a tick handler: the
// line it changes after the halt then waits for one wake-up, not for the clock's thread and then its
// own. The clock's thread takes a tick that falls due while the program runs, so not every tick
// need come on the program's thread, but one that never did would take them all.
std::thread::id tick_thread[50];
int in_tick_seen;

TEST_F(RealClock, AHaltedProgramTakesTheTickOnItsOwnThread)
{
    setvect(pc, VEC_TIMER, irq_entry(pc, [](void *pc) {
        if (handled < 50)
            tick_thread[handled] = std::this_thread::get_id();
        in_tick_seen += pc_in_tick((MACHINE *)pc);
        handled++;
        outb((MACHINE *)pc, PORT_PIC1_CMD, PIC_EOI);
    }, pc));
    in_tick_seen = 0;
    program_timer0(pc, 0x00, 0x04);
    while (handled < 50)
        halt(pc);
    const std::thread::id self = std::this_thread::get_id();
    EXPECT_GT(std::count(tick_thread, tick_thread + 50, self), 0) << "no tick came on the halted program's thread";
    EXPECT_EQ(in_tick_seen, handled) << "each handler runs as the tick, on whichever thread";
    EXPECT_FALSE(pc_in_tick(pc)) << "after the halt";
}

// The voluntary context switches of the calling thread so far: each time it slept.
long sleeps_so_far()
{
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// A halt for many ticks sleeps through them: it takes each, the handler run for each, and returns no
// sooner than the last one's time on the schedule, but its thread sleeps far fewer times than it has
// ticks. A halt whose handler sends no end of interrupt ends after that tick.
TEST_F(RealClock, AHaltForTicksSleepsThroughThemAndTakesEach)
{
    setvect(pc, VEC_TIMER, irq_entry(pc, eoi_handler, pc));
    program_timer0(pc, 0x00, 0x04);
    halt(pc);
    const uint32_t ticks = 300;
    const int before = handled;
    const uint64_t eois = pc_eoi_count(pc), start = pc_now_ns(pc);
    const long slept = sleeps_so_far();
    halt_ticks(pc, ticks);
    const long sleeps = sleeps_so_far() - slept;
    EXPECT_EQ(handled - before, (int)ticks);
    EXPECT_EQ(pc_eoi_count(pc) - eois, ticks);
    EXPECT_GE(pc_now_ns(pc) - start, (ticks - 1) * pit_clocks_to_ns(1024)) << "the ticks came sooner than their schedule";
    EXPECT_LT(sleeps, (long)ticks / 8) << "the halt woke for most of its ticks";

    setvect(pc, VEC_TIMER, irq_entry(pc, no_eoi_handler, pc));
    halt_ticks(pc, 5);
    EXPECT_EQ(handled - before, (int)ticks + 1);
    outb(pc, PORT_PIC1_CMD, PIC_EOI);
}

// The state of one of this process's threads, as /proc shows it: R running, S asleep, T stopped.
char thread_state(pid_t tid)
{
    std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

// A break asked for from another thread wakes a halt that sleeps through its ticks at once: at the
// power-on rate, the first tick it would wake for is seconds away, and no tick is taken.
TEST_F(RealClock, ABreakEndsAHaltForTicksAtOnce)
{
    setvect(pc, VEC_TIMER, irq_entry(pc, eoi_handler, pc));
    const pid_t halting = gettid();
    std::thread breaker([&] {
        while (thread_state(halting) != 'S')
            sleep_ms(1);
        pc_request_break(pc);
    });
    halt_ticks(pc, 1000);
    breaker.join();
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(stop_reason(pc), ERR_BREAK);
}

TEST_F(RealClock, ATickThatComesWhileMaskedIsTakenAtTheUnmask)
{
    setvect(pc, VEC_TIMER, irq_entry(pc, eoi_handler, pc));
    disable(pc);
    int before = handled;
    sleep_ms(4 * 55);
    EXPECT_EQ(handled, before);
    enable(pc);
    int after_unmask = handled;
    EXPECT_EQ(after_unmask, before + 1);
}

// Ticks held back by the mask for many periods: the clock delivers the one latched at the unmask and
// loses the others, as the interrupt controller does, which holds one request; the ticks after it come
// on the divisor's schedule again, never closer together than three quarters of a period. A clock that
// caught up on the lost ticks would deliver more ticks after the unmask than the schedule has.
const int RECORDED = 400, HELD_AT = 10, HOLD_MS = 60;
uint64_t tick_ns[RECORDED];

void recording_handler(void *pc)
{
    if (handled < RECORDED)
        tick_ns[handled] = pc_now_ns((MACHINE *)pc);
    handled++;
    outb((MACHINE *)pc, PORT_PIC1_CMD, PIC_EOI);
}

TEST_F(RealClock, TicksHeldBackAreLostButTheOneLatchedAndKeepAFloorBetweenThem)
{
    const uint32_t divisor = 0x0400;
    disable(pc);
    setvect(pc, VEC_TIMER, irq_entry(pc, recording_handler, pc));
    uint64_t origin = pc_now_ns(pc);
    program_timer0(pc, divisor & 0xFF, divisor >> 8);
    enable(pc);
    while (handled < HELD_AT)
        halt(pc);
    disable(pc);
    sleep_ms(HOLD_MS);
    uint64_t unmasked = pc_now_ns(pc);
    enable(pc);
    ASSERT_EQ(handled, HELD_AT + 1) << "the tick latched while masked is taken at the unmask";
    while (handled < RECORDED)
        halt(pc);

    const uint64_t period_ns = pit_clocks_to_ns(divisor), floor_ns = period_ns * 3 / 4;
    for (int n = 1; n < RECORDED; n++)
        ASSERT_GE(tick_ns[n] - tick_ns[n - 1], floor_ns) << "ticks " << n - 1 << " and " << n;
    // After the latched one, each tick takes one of the schedule's (origin + k periods) that fall due
    // after the unmask; the origin as the test sees it may lie a little before the clock's, by less
    // than a period, which one more tick allows for.
    auto due_by = [&](uint64_t ns) { return (ns - origin) * PIT_HZ / 1000000000u / divisor; };
    for (int n = HELD_AT + 1; n < RECORDED; n++)
        ASSERT_LE((uint64_t)(n - HELD_AT), due_by(tick_ns[n]) - due_by(unmasked) + 2)
            << "tick " << n << " of " << RECORDED << ": the ticks held back were caught up on";
}

// The fast clock stopped while one of its ticks is latched, as stop_fastclock may find it: the latched
// tick is taken at the unmask, and the standard rate's schedule starts one period after the write. A
// clock that counted the latched tick as the first of the new schedule would raise the next one a
// period later; one that forgot it would lose it.
TEST_F(RealClock, ADivisorWrittenWhileATickIsLatchedStartsItsScheduleOnePeriodAfterTheWrite)
{
    disable(pc);
    setvect(pc, VEC_TIMER, irq_entry(pc, recording_handler, pc));
    program_timer0(pc, 0x00, 0x04);
    // Until the clock's thread has latched a tick, as the controller's request register shows.
    outb(pc, PORT_PIC1_CMD, PIC_READ_IRR);
    while (!(inb(pc, PORT_PIC1_CMD) & 1))
        sleep_ms(1);
    outb(pc, PORT_PIC1_CMD, PIC_READ_ISR);
    EXPECT_EQ(inb(pc, PORT_PIC1_CMD) & 1, 0) << "requested, not in service";
    outb(pc, PORT_PIC1_CMD, PIC_READ_IRR);
    uint64_t written = pc_now_ns(pc);
    program_timer0(pc, 0x00, 0x00);
    enable(pc);
    ASSERT_EQ(handled, 1) << "the latched tick is taken at the unmask";
    EXPECT_EQ(inb(pc, PORT_PIC1_CMD) & 1, 0) << "no request left once it is taken";
    halt(pc);
    ASSERT_EQ(handled, 2);
    const uint64_t period_ns = pit_clocks_to_ns(PIT_PERIOD_MAX);
    EXPECT_GE(tick_ns[1] - written, period_ns);
    EXPECT_LT(tick_ns[1] - written, period_ns * 3 / 2);
}

// Where the real clock puts the tick after one taken at a time of its own: on the divisor's schedule,
// the ticks that fell due meanwhile lost and none caught up on; three quarters of a period after the
// handler returned where the schedule's next tick would come sooner.
TEST(RealClockSchedule, TheNextTickAfterALateOneIsOnTheScheduleOrAFloorAfterIt)
{
    const uint32_t divisor = 1024;
    const uint64_t p = pit_clocks_to_ns(divisor), origin = 1000, handler = 5000;
    auto at = [&](double periods) { return origin + (uint64_t)(periods * (double)p); };
    const struct {
        const char *what;
        uint64_t taken, next;
    } cases[] = {
        { "on time", origin + p, origin + pit_clocks_to_ns(2 * divisor) },
        { "on a tick of the schedule, late by a whole period", origin + pit_clocks_to_ns(2 * divisor),
          origin + pit_clocks_to_ns(3 * divisor) },
        { "a tenth of a period late", at(1.1), origin + pit_clocks_to_ns(2 * divisor) },
        { "three tenths late: the floor", at(1.3), at(1.3) + handler + p * 3 / 4 },
        { "a period and a fifth late: one lost, the next on the schedule", at(2.2), origin + pit_clocks_to_ns(3 * divisor) },
        { "almost three periods late: the floor", at(3.9), at(3.9) + handler + p * 3 / 4 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(next_tick_due(origin, divisor, c.taken, c.taken + handler), c.next) << c.what;
}

// The policy of the process without the flag that keeps it from children.
int policy()
{
    return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
}

// The real clock runs under a real-time policy where the process may take one (as this test finds out
// for itself), passes it on to no child, and gives it back when it stops.
TEST_F(Model, TheRealClockTakesARealTimePolicyWherePermittedAndGivesItBack)
{
    const int found = policy();
    ASSERT_NE(found, SCHED_FIFO) << "the test runs under a real-time policy already";
    sched_param param, rt;
    sched_getparam(0, &param);
    memset(&rt, 0, sizeof rt);
    rt.sched_priority = 1;
    bool permitted = sched_setscheduler(0, SCHED_FIFO, &rt) == 0;
    ASSERT_EQ(sched_setscheduler(0, found, &param), 0);

    pc_config config;
    config.real_clock = true;
    bring_up(std::move(config));
    EXPECT_EQ(policy(), permitted ? SCHED_FIFO : found);
    pid_t child = fork();
    if (child == 0)
        _exit(policy() == found ? 0 : 1);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child kept the real-time policy";
    shut_down();

    EXPECT_EQ(policy(), found);
    sched_param after;
    sched_getparam(0, &after);
    EXPECT_EQ(after.sched_priority, param.sched_priority);
}

// A process that runs under a real-time policy already keeps it, its priority too, while the real clock
// runs and after it.
TEST_F(Model, TheRealClockLeavesARealTimePolicyItFindsAsItIs)
{
    const int found = sched_getscheduler(0);
    sched_param param, rr;
    sched_getparam(0, &param);
    memset(&rr, 0, sizeof rr);
    rr.sched_priority = 20;
    if (sched_setscheduler(0, SCHED_RR, &rr) != 0)
        GTEST_SKIP() << "SCHED_RR is not permitted here (it needs root or CAP_SYS_NICE): " << strerror(errno);

    pc_config config;
    config.real_clock = true;
    bring_up(std::move(config));
    sched_param during, after;
    sched_getparam(0, &during);
    const int policy_during = sched_getscheduler(0);
    shut_down();
    sched_getparam(0, &after);
    const int policy_after = sched_getscheduler(0);
    sched_setscheduler(0, found, &param);

    EXPECT_EQ(policy_during, SCHED_RR);
    EXPECT_EQ(during.sched_priority, 20);
    EXPECT_EQ(policy_after, SCHED_RR);
    EXPECT_EQ(after.sched_priority, 20);
}

TEST_F(RealClock, TicksInServiceWaitForTheEndOfInterrupt)
{
    setvect(pc, VEC_TIMER, irq_entry(pc, no_eoi_handler, pc));
    program_timer0(pc, 0x00, 0x04);
    halt(pc);
    sleep_ms(20);
    EXPECT_EQ(handled, 1);
    outb(pc, PORT_PIC1_CMD, PIC_EOI);
    int after_eoi = handled;
    EXPECT_EQ(after_eoi, 2);
}

// Whether this process holds the PM QoS latency request's file open.
bool holds_latency_request()
{
    for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(fd.path(), error) == "/dev/cpu_dma_latency")
            return true;
    }
    return false;
}

// The processors are kept out of deep idle while the timer runs fast, where the process may ask for
// that (as the test finds out for itself): not before, not at the standard rate again, not after the
// end with the fast rate still set.
TEST_F(RealClock, HoldsTheLatencyRequestOnlyWhileTheTimerRunsFast)
{
    int fd = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
    const bool permitted = fd >= 0;
    if (fd >= 0)
        close(fd);
    EXPECT_FALSE(holds_latency_request()) << "before the divisor";
    program_timer0(pc, 0x00, 0x04);
    EXPECT_EQ(holds_latency_request(), permitted) << "at the fast rate";
    halt(pc);
    program_timer0(pc, 0x00, 0x00);
    EXPECT_FALSE(holds_latency_request()) << "back at the standard rate";
    program_timer0(pc, 0x00, 0x04);
    EXPECT_EQ(holds_latency_request(), permitted) << "at the fast rate again";
    shut_down();
    EXPECT_FALSE(holds_latency_request()) << "after the end";
}

}
