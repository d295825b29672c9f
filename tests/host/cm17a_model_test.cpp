// The transmitter model: line-state sequences and what it decodes from them, the meaning of command
// words, and the simulated port's report.
#include <functional>

#include "pc_fixture.h"
#include "platform/host/pc/cm17a_model.h"
#include "platform/host/pc/sim_line.h"
#include "platform/pc.h"

namespace {

// 1024 timer clocks at 1193182 Hz, rounded down: 1024 / 1193182 s = 858209 ns.
const uint64_t TICK_NS = 858209;            // one tick of the fast clock
// That is about 1.716 ms, well over the 0.5 ms below which the model reports a violation, so bits
// with the default timing add no event of their own.
const uint64_t STATE_NS = 2 * TICK_NS;      // a bit state or a standby as the program sends them
const uint64_t MS = 1000000;
const uint64_t SEC = 1000 * MS;

// Changes of the lines with the time moved on between them, as a program sends them.
class line_script {
public:
    explicit line_script(std::function<void(uint64_t, bool, bool)> sink) : sink_(std::move(sink)) {}

    // Moves no time: two calls without a wait between them reach the sink with the same time.
    void set(bool dtr, bool rts) { sink_(now, dtr, rts); }
    void wait(uint64_t ns) { now += ns; }

    // Off for a second, then both lines raised, DTR first, and the standby the program gives them.
    void reset()
    {
        set(false, false);
        // The model measures this wait, and the cases expect it back as "power off 1.000 s".
        wait(SEC);
        set(true, false);
        set(true, true);
        // 2332 ticks are the fast clock's wait of 2 s and 6 ticks its wait of 5 ms. Together they
        // come to about 2.006 s, past the 1.990 s of standby that the model wants before the first
        // bit.
        wait(2332 * TICK_NS + 6 * TICK_NS);
    }

    // One bit: DTR dropped for a 1, RTS for a 0, then both raised; a bit without standby goes
    // straight into the next one.
    void bit(bool one, uint64_t state_ns = STATE_NS, uint64_t standby_ns = STATE_NS, bool standby = true)
    {
        set(!one, one);
        wait(state_ns);
        // The lines stay in this bit's state, so the next bit changes them directly only if its
        // value differs. The case that uses this flaws bit 1 of 0xD5..., a 1 followed by a 0;
        // after bit 0 comes another 1, and the lines would not change at all.
        if (!standby)
            return;
        set(true, true);
        wait(standby_ns);
    }

    // The bits from the most significant, the one numbered flawed sent with the given timing.
    void bits(uint64_t value, int n, int flawed = -1, uint64_t state_ns = STATE_NS, uint64_t standby_ns = STATE_NS,
              bool standby = true)
    {
        for (int k = 0; k < n; k++) {
            // Bit k counts from the most significant of the n, so k = 0 with n = 40 reads bit 39.
            // The default flawed of -1 matches no k.
            bool one = value >> (n - 1 - k) & 1;
            if (k == flawed)
                bit(one, state_ns, standby_ns, standby);
            else
                bit(one);
        }
    }

    void frame(uint16_t word, uint16_t header = 0xD5AA, uint8_t footer = 0xAD)
    {
        // The header takes bits 39 to 24, the word 23 to 8 and the footer 7 to 0. The casts come
        // before the shifts because a 16-bit header moved up by 24 does not fit in an int.
        bits((uint64_t)header << 24 | (uint64_t)word << 8 | footer, 40);
    }

    uint64_t now = 0;

private:
    std::function<void(uint64_t, bool, bool)> sink_;
};

// The same 40 bits as frame(0x6000) sends, as one value for bits(), so that a single bit can get
// its own timing. Shifted right by 20 it leaves the first 20 bits: the header and the top four of
// the word.
const uint64_t A1_ON_FRAME = 0xD5AA6000AD;

struct decode_case {
    const char *name;
    std::function<void(line_script &)> send;
    std::vector<std::string> events;
};

TEST(Cm17aModel, DecodesLineSequencesIntoFramesResetsAndViolations)
{
    // A timing violation comes as an event before the frame, which is still decoded; a wrong
    // header or footer gives a violation in place of the frame.
    const decode_case cases[] = {
        { "a frame after the power-up standby",
          [](line_script &s) { s.reset(); s.frame(0x6000); },
          { "reset, power off 1.000 s", "0x6000 A1 ON" } },
        { "two frames and a reset between groups",
          [](line_script &s) { s.reset(); s.frame(0x3478); s.wait(5 * MS); s.frame(0x3478); s.reset(); s.frame(0xB098); },
          { "reset, power off 1.000 s", "0x3478 P16 OFF", "0x3478 P16 OFF", "reset, power off 1.000 s", "0xB098 H DIM" } },
        { "a wrong header",
          [](line_script &s) { s.reset(); s.frame(0x6000, 0xD5AB); },
          { "reset, power off 1.000 s", "violation: frame 0xD5AB 0x6000 0xAD with a wrong header" } },
        { "a wrong footer",
          [](line_script &s) { s.reset(); s.frame(0x6000, 0xD5AA, 0xAC); },
          { "reset, power off 1.000 s", "violation: frame 0xD5AA 0x6000 0xAC with a wrong footer" } },
        { "a bit state shorter than 0.5 ms still counts",
          [](line_script &s) { s.reset(); s.bits(A1_ON_FRAME, 40, 3, 312 * 1000); },
          { "reset, power off 1.000 s", "violation: bit state of 0.312 ms, shorter than 0.5 ms", "0x6000 A1 ON" } },
        { "a standby shorter than 0.5 ms",
          [](line_script &s) { s.reset(); s.bits(A1_ON_FRAME, 40, 5, STATE_NS, 499 * 1000); },
          { "reset, power off 1.000 s", "violation: standby of 0.499 ms, shorter than 0.5 ms", "0x6000 A1 ON" } },
        { "bit states of exactly 0.5 ms",
          [](line_script &s) { s.reset(); s.bits(A1_ON_FRAME, 40, 7, MS / 2, MS / 2); },
          { "reset, power off 1.000 s", "0x6000 A1 ON" } },
        { "one bit state straight into the other",
          [](line_script &s) { s.reset(); s.bits(A1_ON_FRAME, 40, 1, STATE_NS, 0, false); },
          { "reset, power off 1.000 s", "violation: bit state changed straight into the other, without a standby",
            "0x6000 A1 ON" } },
        { "bits before the power-up standby, then a frame after it",
          [](line_script &s) {
              // Both lines rise at time 0 with no time off before, hence the reset with 0.000 s.
              // The second that follows is too short a standby, so the whole first frame yields
              // one violation and no word.
              s.set(true, true);
              s.wait(SEC);
              s.frame(0x6000);
              // With the last bit's own standby of 1.716 ms the lines have been up for about 1.992
              // s since that bit, enough even when counted from there.
              s.wait(1990 * MS);
              s.frame(0x6000);
          },
          { "reset, power off 0.000 s", "violation: bit after a standby of 1.000 s, before the 1.990 s it needs after power-up",
            "0x6000 A1 ON" } },
        { "the way into power-off and back is no bit",
          [](line_script &s) {
              s.reset();
              s.frame(0x6000);
              // DTR falls before RTS with no time between, which for an instant looks like the
              // start of a 1. The model must take it neither for a bit nor for one that is too
              // short.
              s.set(false, true);
              s.set(false, false);
              s.wait(SEC);
              // On the way back RTS rises first, the opposite of reset(), and passes through the
              // same state as a 1.
              s.set(false, true);
              s.set(true, true);
              s.wait(2 * SEC);
              s.frame(0x6020);
          },
          { "reset, power off 1.000 s", "0x6000 A1 ON", "reset, power off 1.000 s", "0x6020 A1 OFF" } },
        { "a frame cut short by power-off",
          [](line_script &s) { s.reset(); s.bits(A1_ON_FRAME >> 20, 20); s.reset(); s.frame(0x6000); },
          { "reset, power off 1.000 s", "violation: frame cut short by power-off after 20 bits",
            "reset, power off 1.000 s", "0x6000 A1 ON" } },
        { "a frame cut short by the end",
          [](line_script &s) { s.reset(); s.bits(A1_ON_FRAME >> 20, 20); },
          { "reset, power off 1.000 s", "violation: frame cut short after 20 bits" } },
    };
    for (const auto &c : cases) {
        cm17a_model model;
        line_script script([&](uint64_t ns, bool dtr, bool rts) { model.lines(ns, dtr, rts); });
        c.send(script);
        // Only finish() tells the model that no more changes come; the last case gets its "cut
        // short after 20 bits" from it.
        model.finish(script.now);
        std::vector<std::string> events;
        for (const cm17a_event &e : model.take_events())
            events.push_back(describe(e));
        EXPECT_EQ(events, c.events) << c.name;
    }
}

TEST(Cm17aModel, GivesEachEventItsTimeAndWord)
{
    cm17a_model model;
    line_script script([&](uint64_t ns, bool dtr, bool rts) { model.lines(ns, dtr, rts); });
    script.reset();
    script.frame(0x6000);
    std::vector<cm17a_event> events = model.take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, cm17a_event::RESET);
    // A reset is timed at the return of power: the lines were off from 0 to 1 s, so its time and
    // its off time are equal here.
    EXPECT_EQ(events[0].ns, SEC);
    EXPECT_EQ(events[0].off_ns, SEC);
    EXPECT_EQ(events[1].kind, cm17a_event::FRAME);
    EXPECT_EQ(events[1].word, 0x6000);
    EXPECT_EQ(events[1].ns, script.now - STATE_NS);     // the end of the last bit state
    // Taking the events also empties the model's list.
    EXPECT_TRUE(model.take_events().empty());
}

TEST(Cm17aModel, ATransmitterFoundPoweredTakesBitsAtOnce)
{
    // Started this way, the model reports no reset and accepts a frame after 5 ms, without the
    // 1.990 s standby.
    cm17a_model model(cm17a_strict, true, true);
    line_script script([&](uint64_t ns, bool dtr, bool rts) { model.lines(ns, dtr, rts); });
    script.wait(5 * MS);
    script.frame(0x6000);
    std::vector<cm17a_event> events = model.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(describe(events[0]), "0x6000 A1 ON");
}

TEST(Cm17aModel, X10MeaningReadsHouseUnitAndFunction)
{
    // The top four bits give the house, not in letter order: 6 is A, 7 is B, 4 is C. To unit 1 the
    // bits 0x10, 0x08, 0x40 and 0x400 add 1, 2, 4 and 8, so 0x3458 is P with 1 + 15 = 16. Bit 0x20
    // turns ON into OFF. DIM and BRIGHT carry no unit, so 0x6498, a DIM with a unit bit, is
    // unknown.
    const struct {
        uint16_t word;
        const char *meaning;
    } cases[] = {
        { 0x6000, "A1 ON" },    { 0x6020, "A1 OFF" },   { 0x7010, "B2 ON" },     { 0x4008, "C3 ON" },
        { 0x5040, "D5 ON" },    { 0x8400, "E9 ON" },    { 0x3458, "P16 ON" },    { 0x3478, "P16 OFF" },
        { 0x0000, "M1 ON" },    { 0xE418, "I12 ON" },   { 0xB098, "H DIM" },     { 0xB088, "H BRIGHT" },
        { 0x6098, "A DIM" },    { 0xD088, "L BRIGHT" }, { 0x6800, "unknown" },   { 0x6200, "unknown" },
        { 0x6100, "unknown" },  { 0x6004, "unknown" },  { 0x6002, "unknown" },   { 0x6001, "unknown" },
        { 0x6080, "unknown" },  { 0x6498, "unknown" },  { 0x60A8, "unknown" },   { 0x6090, "unknown" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(x10_meaning(c.word), c.meaning) << std::hex << c.word;
}

TEST(Cm17aModel, TheSimulatedPortSaysSoThenReportsFramesAndViolationsButNotResets)
{
    struct said {
        std::string text;           // the lines, each after a newline
        size_t notices = 0;
        // Static, so that it can serve as a plain callback; the object comes back through opaque.
        static void line(void *opaque, say_priority priority, const char *text)
        {
            said *s = (said *)opaque;
            s->text += std::string(text) + "\n";
            s->notices += priority == SAY_NOTICE;
        }
    } out;
    // The line keeps a pointer to out, which is declared first and so outlives it.
    std::unique_ptr<line_endpoint> line = make_sim_line(2, { said::line, &out });
    uint8_t mcr = 0;
    line_script script([&](uint64_t ns, bool dtr, bool rts) {
        uint8_t next = (dtr ? UART_MCR_DTR : 0) | (rts ? UART_MCR_RTS : 0);
        line->write(ns, mcr, next);
        // Updated after the write, because each write passes the old register value along with the
        // new one.
        mcr = next;
    });
    script.reset();
    script.frame(0x6000);
    // Only a header's worth of bits, left open so that finish() has a cut frame to report.
    script.bits(0xD5AA, 16);
    line->finish(script.now);
    EXPECT_EQ(out.text, std::string(program_invocation_short_name) + ": COM2 holds a simulated transmitter, so nothing is sent. Name the transmitter's "
                        "device with -d DEVICE, KELVANE_COM2=DEVICE or a line COM2 = DEVICE in kelvane.conf.\n"
                        "COM2 (simulated): 0x6000 A1 ON\n"
                        "COM2 (simulated): violation: frame cut short after 16 bits\n");
    // The opening message, the frame and the violation, one notice each.
    EXPECT_EQ(out.notices, 3u) << "what the simulated transmitter shows of the run";
}

}
