// The line driver, Delay and the run called directly, over the PC model on the virtual clock and, for
// ticks held back, on the real one.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pc_fixture.h"
#include "cm17a.h"
#include "command.h"
#include "errors.h"
#include "fasttimr.h"
#include "platform/host/pc/cm17a_model.h"
#include "platform/host/pc/pc_clock.h"
#include "platform/host/pc/pc_model.h"
#include "platform/machine.h"
#include "platform/pc.h"
#include "run.h"

namespace {

const uint8_t OTHER_BITS = UART_MCR_OUT1 | UART_MCR_OUT2 | UART_MCR_LOOP;

uint64_t fast_ticks_ns(uint64_t ticks)
{
    return pit_clocks_to_ns(ticks * 1024);
}

// A stream for an echo that no one reads.
FILE *nowhere()
{
    static FILE *f = fopen("/dev/null", "w");
    return f;
}

uint64_t ticks_now(MACHINE *pc)
{
    uint64_t clocks = (pc_now_ns(pc) * PIT_HZ + 999999999) / 1000000000;
    return clocks / 1024;
}

// The words a run sent, as its sent hook hears of them.
void keep_word(void *words, uint16_t word)
{
    ((std::vector<uint16_t> *)words)->push_back(word);
}

// A run opened on COM1 of the model, its echo nowhere and its words kept in words.
class Driver : public pc_test {
protected:
    void SetUp() override
    {
        bring_up_virtual();
        port = serial_base(pc, 1);
        ASSERT_EQ(port, COM1_BASE);
        run.echo = nowhere();
        run.opaque = &words;
        run.sent = keep_word;
        RunOpen(&run, pc, port);
    }
    void TearDown() override
    {
        RunClose(&run, 0);
        pc_test::TearDown();
    }

    uint16_t port = 0;
    RUN run = {};
    CM17A *tx = &run.tx;
    std::vector<uint16_t> words;

    // How often each line was dropped by the writes since index from.
    void count_drops(size_t from, int *dtr, int *rts) const
    {
        *dtr = *rts = 0;
        for (size_t k = from; k < writes.size(); k++) {
            uint8_t dropped = writes[k].old_mcr & ~writes[k].new_mcr;
            *dtr += (dropped & UART_MCR_DTR) != 0;
            *rts += (dropped & UART_MCR_RTS) != 0;
        }
    }
};

TEST_F(Driver, AllZerosDropRtsOnlyAndAllOnesDtrOnly)
{
    struct {
        const char *what;
        int (*send)(CM17A *);
        int dtr_drops, rts_drops;
    } cases[] = {
        { "Cm17aOut(0x00)", [](CM17A *t) { return Cm17aOut(t, 0x00); }, 0, 8 },
        { "Cm17aOut(0xFF)", [](CM17A *t) { return Cm17aOut(t, 0xFF); }, 8, 0 },
        { "Cm17aOutW(0x0000)", [](CM17A *t) { return Cm17aOutW(t, 0x0000); }, 0, 16 },
        { "Cm17aOutW(0xFFFF)", [](CM17A *t) { return Cm17aOutW(t, 0xFFFF); }, 16, 0 },
    };
    for (const auto &c : cases) {
        outb(pc, port + UART_MCR, OTHER_BITS | UART_MCR_DTR | UART_MCR_RTS);
        size_t from = writes.size();
        EXPECT_EQ(c.send(tx), ERR_NONE) << c.what;
        int dtr, rts;
        count_drops(from, &dtr, &rts);
        EXPECT_EQ(dtr, c.dtr_drops) << c.what;
        EXPECT_EQ(rts, c.rts_drops) << c.what;
        EXPECT_EQ(inb(pc, port + UART_MCR), OTHER_BITS | UART_MCR_DTR | UART_MCR_RTS) << c.what;
    }
}

TEST_F(Driver, EveryChangeIsOneLineAndTheOtherBitsStay)
{
    // From a port with both lines low, as after power-on.
    outb(pc, port + UART_MCR, OTHER_BITS);
    size_t from = writes.size();
    EXPECT_EQ(Cm17aReset(tx), ERR_NONE);
    EXPECT_EQ(Cm17aOut(tx, 0xAD), ERR_NONE);
    EXPECT_EQ(Cm17aOutW(tx, 0xD5AA), ERR_NONE);
    for (size_t k = from; k < writes.size(); k++) {
        uint8_t changed = writes[k].old_mcr ^ writes[k].new_mcr;
        EXPECT_TRUE(changed == UART_MCR_DTR || changed == UART_MCR_RTS) << k;
        EXPECT_EQ(writes[k].new_mcr & OTHER_BITS, OTHER_BITS) << k;
    }
    EXPECT_EQ(inb(pc, port + UART_MCR), OTHER_BITS | UART_MCR_DTR | UART_MCR_RTS);
}

TEST_F(Driver, DelayRoundsUpToWholeTicks)
{
    struct { uint32_t usecs; uint64_t ticks; } cases[] = {
        { 0, 0 }, { 1, 1 }, { 858, 1 }, { 859, 2 }, { 1000, 2 }, { 5000, 6 }, { 1000000, 1166 },
    };
    for (const auto &c : cases) {
        uint64_t start = ticks_now(pc);
        EXPECT_EQ(Delay(&run.clock, c.usecs), ERR_NONE) << c.usecs;
        EXPECT_EQ(ticks_now(pc) - start, c.ticks) << c.usecs;
    }
}

TEST_F(Driver, ResetAndOneWordTakeTheirTicks)
{
    uint64_t start = ticks_now(pc);
    EXPECT_EQ(Cm17aReset(tx), ERR_NONE);
    EXPECT_EQ(ticks_now(pc) - start, 3498u);
    start = ticks_now(pc);
    EXPECT_EQ(Cm17aOut(tx, 0x5A), ERR_NONE);
    EXPECT_EQ(ticks_now(pc) - start, 32u);
    start = ticks_now(pc);
    EXPECT_EQ(Cm17aOutW(tx, 0x1234), ERR_NONE);
    EXPECT_EQ(ticks_now(pc) - start, 64u);
}

// What the transmitter decoded from writes, one event a report.
std::string decoded(const std::vector<line_write> &writes)
{
    cm17a_model transmitter;
    for (const line_write &w : writes)
        transmitter.lines(w.ns, w.new_mcr & UART_MCR_DTR, w.new_mcr & UART_MCR_RTS);
    transmitter.finish(writes.empty() ? 0 : writes.back().ns + 1000000000);
    std::string seen;
    for (const cm17a_event &e : transmitter.take_events())
        seen += (seen.empty() ? "" : "; ") + (e.kind == cm17a_event::RESET ? std::string("reset") : describe(e));
    return seen;
}

// The notes of a run, as the run's note hook gets them.
std::vector<std::string> notes;

void keep_note(void *, const char *format, va_list args)
{
    char text[200];
    vsnprintf(text, sizeof text, format, args);
    notes.push_back(text);
}

// A run through the interpreter with its echo to a stream of the caller's and its notes to the
// caller: with a reset before each group, or after one reset before them all, as a service that keeps
// the transmitter powered sends, whose lines may have rested since (then only the run's first frame
// goes without its pause of 6 ticks); the words sent and the pieces skipped come back in the run.
TEST_F(Driver, ARunGivesBackItsEchoWordsAndSkippedPieces)
{
    const char *one_reset = "reset; 0x6000 A1 ON; 0x6000 A1 ON; 0x7018 B4 ON; 0x7018 B4 ON; 0x6098 A DIM; 0x6098 A DIM";
    struct {
        const char *what;
        int reset, rested;
        const char *decoded;
        uint64_t ticks;         // of the run, after the reset before it
    } cases[] = {
        { "a reset before each group", 1, 0, "reset; 0x6000 A1 ON; 0x6000 A1 ON; reset; 0x7018 B4 ON; 0x7018 B4 ON; "
                                             "reset; 0x6098 A DIM; 0x6098 A DIM", 3 * 3830 },
        { "one reset before them all", 0, 0, one_reset, 3 * 332 },
        { "one reset before them all, the lines rested since", 0, 1, one_reset, 3 * 332 - 6 },
    };
    HOUSEDEFS defs = {};
    FILE *f = tmpfile();
    fputs("porch a1 q7 b0,b4\n", f);
    rewind(f);
    ASSERT_EQ(ReadHouseDefs(&defs, f, nullptr), ERR_NONE);
    fclose(f);
    for (const auto &c : cases) {
        writes.clear();
        notes.clear();
        words.clear();
        outb(pc, port + UART_MCR, 0);
        if (!c.reset) {
            ASSERT_EQ(Cm17aReset(tx), ERR_NONE);
        }
        char *text = nullptr;
        size_t length = 0;
        FILE *echo = open_memstream(&text, &length);
        run.echo = echo;
        run.reset = c.reset;
        run.note = keep_note;
        run.rested = c.rested;
        run.nwords = run.skipped = 0;
        uint64_t start = ticks_now(pc);
        EXPECT_EQ(DoCommand(&defs, "PORCH", "on", &run), ERR_NONE) << c.what;
        EXPECT_EQ(DoCommand(&defs, "a5", "dim", &run), ERR_NONE) << c.what;
        EXPECT_EQ(ticks_now(pc) - start, c.ticks) << c.what;
        fclose(echo);
        EXPECT_EQ(std::string(text, length), "\nHouse A, unit 1,  ON\nHouse B, unit 0,  ON\nHouse B, unit 4,  ON"
                                             "\nHouse A, unit 5,  DIM") << c.what;
        free(text);
        EXPECT_EQ(decoded(writes), c.decoded) << c.what;
        EXPECT_EQ(run.nwords, 3) << c.what;
        EXPECT_EQ(words, (std::vector<uint16_t>{ 0x6000, 0x7018, 0x6098 })) << c.what;
        EXPECT_EQ(run.skipped, 2) << c.what;
        EXPECT_EQ(notes, (std::vector<std::string>{ "skipped \"q7\": no house letter A to P",
                                                    "skipped \"b0\" in \"b0,b4\": no unit 1 to 16" }))
            << c.what;
    }
}

using DriverBreak = pc_test;

// A lost device, or a break, while a run sends ends it at the wait after the line change it came at: at
// most the other line of the same step is written after it, no later tick passes, and only the words
// whose two frames were both sent are among those sent; the run says which of the two ended it. A group
// is 164 line changes: the reset's four and two for each bit of its two frames.
TEST_F(DriverBreak, ALostDeviceOrABreakEndsARunAtOnce)
{
    struct {
        const char *what;
        size_t at;
        int words;
    } cases[] = {
        { "in the first power-off", 0, 0 },
        { "in the power-up", 2, 0 },
        { "in the first frame", 4 + 10, 0 },
        { "in the second frame", 4 + 80 + 33, 0 },
        { "in the last bit of the second frame", 163, 0 },
        { "in the second group's reset", 164 + 1, 1 },
        { "in the second group's frame", 164 + 4 + 50, 1 },
    };
    for (bool lost : { true, false }) {
        for (const auto &c : cases) {
            writes.clear();
            pc_config config;
            // A port found with its lines up whose lines are lost as the line change numbered c.at is
            // written, as a device unplugged there; or one whose writer asks for a break there.
            struct breaking_line : recording_line {
                breaking_line(std::vector<line_write> *log, size_t at, MACHINE **pc)
                    : recording_line(log, UART_MCR_DTR | UART_MCR_RTS), at_(at), pc_(pc) {}
                bool write(uint64_t ns, uint8_t old_mcr, uint8_t new_mcr) override
                {
                    if (n_++ == at_)
                        pc_request_break(*pc_);
                    return recording_line::write(ns, old_mcr, new_mcr);
                }
                size_t at_, n_ = 0;
                MACHINE **pc_;
            };
            if (lost)
                config.com[0] = std::make_unique<recording_line>(&writes, UART_MCR_DTR | UART_MCR_RTS, c.at);
            else
                config.com[0] = std::make_unique<breaking_line>(&writes, c.at, &pc);
            bring_up(std::move(config));
            HOUSEDEFS none = {};
            RUN run = {};
            run.echo = nowhere();
            run.reset = 1;
            RunOpen(&run, pc, serial_base(pc, 1));
            EXPECT_EQ(DoCommand(&none, "a1 a2", "on", &run), lost ? ERR_LOST : ERR_BREAK) << c.what;
            uint64_t end = pc_now_ns(pc);
            RunClose(&run, 0);
            shut_down();
            ASSERT_GT(writes.size(), c.at) << c.what;
            EXPECT_LE(writes.size(), c.at + 2) << c.what;
            EXPECT_LE(end - writes[c.at].ns, fast_ticks_ns(1) + 1) << c.what;     // 1 ns of rounding
            EXPECT_EQ(run.nwords, c.words) << c.what;
        }
    }
}

// A caller that asks a run to stop gets it stopped before the next command word: the word in flight
// goes out whole, both its frames, and the lines stay in standby.
int stop_asked_after;       // the words a run may begin before stopping says stop

int stop_after_words(void *)
{
    return stop_asked_after-- <= 0;
}

TEST_F(Driver, ARunAskedToStopEndsBeforeTheNextWord)
{
    HOUSEDEFS none = {};
    for (int count : { 0, 1, 3, 4 }) {
        outb(pc, port + UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
        writes.clear();
        stop_asked_after = count;
        run.stopping = stop_after_words;
        run.nwords = 0;
        EXPECT_EQ(DoCommand(&none, "a1 a2 a3 a4", "on", &run), count < 4 ? ERR_BREAK : ERR_NONE) << count;
        EXPECT_EQ(run.nwords, count);
        EXPECT_EQ(writes.size(), (size_t)count * 2 * 80) << count;
        EXPECT_TRUE(writes.empty() || writes.back().new_mcr == (UART_MCR_DTR | UART_MCR_RTS)) << count;
    }
}

// The interpreter checks the length of a unit list itself; the run checks each unit list for its
// command and cuts the command to 9 characters; a run without a transmitter sends nothing, but tells of
// each word it would send.
TEST_F(Driver, ARunChecksItsPairsAndRefusesAUnitListTooLong)
{
    HOUSEDEFS none = {};
    EXPECT_EQ(DoCommand(&none, std::string(UNITSLEN, 'a').c_str(), "on", &run), ERR_TOOLONG);
    char a16[] = "a16", on[] = "on", off_long[] = "offfffffffff", b2[] = "b2", c3[] = "c3";
    char *const args[] = { a16, on, b2, off_long, c3 };
    EXPECT_EQ(RunArgs(&run, &none, 2, args), ERR_NONE);
    EXPECT_EQ(RunArgs(&run, &none, 5, args), ERR_MISSING);
    EXPECT_EQ(words, (std::vector<uint16_t>{ 0x6458, 0x6458 }));
    EXPECT_EQ(run.skipped, 1);      // "offfffffffff" cut to "offffffff", no command
    size_t sent = writes.size();
    RUN listing = {};
    std::vector<uint16_t> listed;
    listing.opaque = &listed;
    listing.sent = keep_word;
    for (const char *units : { "a*", "b*", "c*", "d*", "e*" })
        ASSERT_EQ(DoCommand(&none, units, "off", &listing), ERR_NONE);
    EXPECT_EQ(writes.size(), sent);
    EXPECT_EQ(listing.nwords, 80);
    ASSERT_EQ(listed.size(), 80u);
    EXPECT_EQ(listed[0], 0x6020);
    EXPECT_EQ(listed[63], 0x5478);     // D16 OFF, the 64th
}

// Two machines in one process, each with its transmitter (one on COM1, one on COM2) and its own clock,
// driven at once from two threads: each transmitter decodes its own words and nothing of the other's,
// in the ticks of its own run.
TEST(TwoMachines, RunSideBySideWithoutCrossing)
{
    struct side {
        int com;
        const char *units, *command;
        std::string decoded;
        std::vector<line_write> writes;
        uint64_t ticks;
        int err;
    } sides[2] = { { 1, "a1 b2", "on", "reset; 0x6000 A1 ON; 0x6000 A1 ON; reset; 0x7010 B2 ON; 0x7010 B2 ON", {}, 0, -1 },
                   { 2, "p16", "off", "reset; 0x3478 P16 OFF; 0x3478 P16 OFF", {}, 0, -1 } };
    std::string errors[2];
    MACHINE *pcs[2];
    for (int k = 0; k < 2; k++) {
        pc_config config;
        config.com[sides[k].com - 1] = std::make_unique<recording_line>(&sides[k].writes);
        pcs[k] = pc_bring_up(std::move(config), &errors[k]);
        ASSERT_TRUE(pcs[k]) << errors[k];
    }
    std::thread threads[2];
    for (int k = 0; k < 2; k++) {
        threads[k] = std::thread([&, k] {
            side &s = sides[k];
            HOUSEDEFS none = {};
            RUN run = {};
            run.reset = 1;
            RunOpen(&run, pcs[k], serial_base(pcs[k], s.com));
            uint64_t start = ticks_now(pcs[k]);
            s.err = DoCommand(&none, s.units, s.command, &run);
            s.ticks = ticks_now(pcs[k]) - start;
            RunClose(&run, 1);
        });
    }
    for (int k = 0; k < 2; k++) {
        threads[k].join();
        pc_shut_down(pcs[k]);
        EXPECT_EQ(sides[k].err, ERR_NONE) << "COM" << sides[k].com;
        EXPECT_EQ(decoded(sides[k].writes), sides[k].decoded) << "COM" << sides[k].com;
    }
    EXPECT_EQ(sides[0].ticks, 2u * 3830);
    EXPECT_EQ(sides[1].ticks, 3830u);
}

// A port found with its lines up, whose line changes take 60 ms at the writes given, as the ioctl of a
// stalling device does: the model holds the tick back for the whole of a port access.
class stalling_line : public recording_line {
public:
    stalling_line(std::vector<line_write> *log, std::set<size_t> stalls)
        : recording_line(log, UART_MCR_DTR | UART_MCR_RTS), stalls_(stalls)
    {
    }

    bool write(uint64_t ns, uint8_t old_mcr, uint8_t new_mcr) override
    {
        if (stalls_.count(n_++)) {
            timespec stall = { 0, 60000000 };
            while (nanosleep(&stall, &stall) != 0) {
            }
        }
        return recording_line::write(ns, old_mcr, new_mcr);
    }

private:
    std::set<size_t> stalls_;
    size_t n_ = 0;
};

// A group on the real clock, with the ticks held back at the start of its power-off, of its power-up
// standby and in each frame (a group is 164 line changes: the reset's four and two for each bit). The
// ticks held back are lost, not caught up on later: the transmitter still gets the frames, no state
// under its least, the whole power-up standby the program means and the power-off (a wait may end a
// period short when the tick it began after came late), and the group gets longer by the stalls.
TEST(DriverOnTheRealClock, TicksHeldBackForAWhileShortenNoWait)
{
    std::vector<line_write> writes;
    pc_config config;
    config.real_clock = true;
    const std::set<size_t> stalls = { 1, 3, 4 + 40, 4 + 80 + 40 };
    config.com[0] = std::make_unique<stalling_line>(&writes, stalls);
    std::string error;
    MACHINE *pc = pc_bring_up(std::move(config), &error);
    ASSERT_TRUE(pc) << error;
    HOUSEDEFS none = {};
    RUN run = {};
    run.echo = nowhere();
    run.reset = 1;
    RunOpen(&run, pc, serial_base(pc, 1));
    EXPECT_EQ(DoCommand(&none, "a1", "on", &run), ERR_NONE);
    RunClose(&run, 0);
    pc_shut_down(pc);

    cm17a_model transmitter({ cm17a_strict.min_state_ns, fast_ticks_ns(2332) }, true, true);
    for (const line_write &w : writes)
        transmitter.lines(w.ns, w.new_mcr & UART_MCR_DTR, w.new_mcr & UART_MCR_RTS);
    ASSERT_FALSE(writes.empty());
    transmitter.finish(writes.back().ns);
    std::string seen;
    for (const cm17a_event &e : transmitter.take_events()) {
        seen += (seen.empty() ? "" : "; ") + (e.kind == cm17a_event::RESET ? "reset" : describe(e));
        if (e.kind == cm17a_event::RESET) {
            EXPECT_GE(e.off_ns + fast_ticks_ns(1), fast_ticks_ns(1166)) << "the power-off before " << e.ns;
        }
    }
    EXPECT_EQ(seen, "reset; 0x6000 A1 ON; 0x6000 A1 ON");
    // From the power-off to the last line change, the raise before the last standby: the group's ticks
    // but that standby's two, and each stall but the tick that it leaves latched (all but two of its
    // periods, and a third to spare).
    EXPECT_GE(writes.back().ns - writes[1].ns, fast_ticks_ns(3830 - 3) + stalls.size() * (60000000 - fast_ticks_ns(3)));
}

}   // namespace
