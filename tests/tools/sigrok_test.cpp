// The sigrok decoder cm17a, run by sigrok-cli on traces, reports what the transmitter model reports:
// the resets, the frames with their meaning, and every break of the protocol's timing or framing; and
// its copy of the command table holds every word's meaning to the table's.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_support.h"
#include "harness.h"
#include "platform/host/pc/cm17a_model.h"
#include "platform/host/pc/vcd_trace.h"
#include "x10.h"

namespace {

// Whether the shell finds sigrok-cli. Each test that feeds a trace to the decoder asks this first
// and skips itself when the answer is no, so that a machine without the package does not count as
// a failure.
bool have_sigrok_cli()
{
    return system("command -v sigrok-cli >/dev/null 2>&1") == 0;
}

// What the decoder shows in the given rows for a port's lines in the trace, one annotation a line.
// The trace's 1 ns steps are read as microseconds: a run of seconds stays a few million samples.
std::vector<std::string> sigrok_decode(const std::string &vcd, const std::string &port,
                                       const std::string &rows = "commands:violations")
{
    // mkstemp writes the name it chose over the X's, so this must be a writable array; afterwards
    // it holds the path that is written, passed to sigrok-cli and removed.
    char path[] = "/tmp/kelvane-sigrok-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    // Only the name is needed from here on: write_file and sigrok-cli both take the path.
    close(fd);
    write_file(path, vcd);
    std::string command = std::string("SIGROKDECODE_DIR='") + DECODERS_DIR + "' sigrok-cli -I vcd:downsample=1000 -i " +
                          path + " -P cm17a:dtr=" + port + "_DTR:rts=" + port + "_RTS -A cm17a=" + rows;
    FILE *out = popen(command.c_str(), "r");
    std::vector<std::string> lines;
    char line[512];
    while (out && fgets(line, sizeof line, out)) {
        std::string text = line;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        // The name of the decoder instance, which sigrok-cli puts before each annotation.
        const std::string prefix = "cm17a-1: ";
        EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
        // Cuts at the first ": " only, so a later one within the annotation stays for summary() to
        // split on.
        lines.push_back(text.substr(text.find(": ") + 2));
    }
    // pclose waits for sigrok-cli and gives its exit status, so output from a run that failed does
    // not pass as a good decode. The check does not end the function, and the file is still
    // removed below.
    EXPECT_TRUE(out && pclose(out) == 0) << command;
    unlink(path);
    return lines;
}

// The same as the transmitter model reads it from the trace.
std::vector<std::string> model_decode(const trace &tr, const std::string &port)
{
    std::vector<std::string> lines;
    for (const cm17a_event &e : tr.decode(port))
        lines.push_back(describe(e));
    return lines;
}

// Shortens decoded lines to one string that a table row can hold: R for a reset, the four hex
// digits for a word, and V(...) for the rest with the text after the first ": ". A reset followed
// by "0x6000 A1 ON" gives "R 6000". The meaning of a word is dropped here, which is why the tests
// also compare the full lines with the model's.
std::string summary(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines) {
        s += s.empty() ? "" : " ";
        if (l.compare(0, 6, "reset,") == 0)
            s += "R";
        else if (l.compare(0, 2, "0x") == 0)
            s += l.substr(2, 4);
        else
            s += "V(" + l.substr(l.find(": ") + 2) + ")";
    }
    return s;
}

// One run of the program: its arguments, the port whose lines are decoded, and the events expected
// there in the form summary() gives.
struct run_case {
    std::vector<std::string> args;
    const char *port;
    const char *events;
};

// GoogleTest finds this by the type of its argument and uses it to show the parameter of a failing
// case; without it the struct would be printed as raw bytes.
void PrintTo(const run_case &c, std::ostream *os)
{
    for (const std::string &a : c.args)
        *os << a << " ";
    *os << "read on " << c.port;
}

class DecoderOnRuns : public ::testing::TestWithParam<run_case> {};

TEST_P(DecoderOnRuns, FindsTheWordsTheTransmitterReceived)
{
    if (!have_sigrok_cli())
        GTEST_SKIP() << "sigrok-cli is not installed (Debian package sigrok-cli)";
    const run_case &c = GetParam();
    // The second member defines the group that the "lamps" row switches: a1, a2 and b3, thus the
    // words 6000, 6010 and 7008.
    run_result r = run_kelvane({ c.args, "lamps a1,a2 b3\n", {} });
    ASSERT_TRUE(r.code == 0 || r.code == 2) << r.out << r.err;     // 2: a group was skipped
    std::vector<std::string> decoded = sigrok_decode(r.vcd, c.port);
    // The two checks cover different mistakes: the written-out words catch an error that decoder
    // and model share, and the comparison with the model catches a difference in the full text,
    // such as a word's meaning.
    EXPECT_EQ(summary(decoded), c.events);
    EXPECT_EQ(decoded, model_decode(r.tr, c.port));
}

// Each address gets a reset and its frame twice. The words add up from their parts: P16 OFF is
// 0x3000 for house P, 0x0458 for unit 16 and 0x0020 for off, which makes 0x3478. The M1 ON row
// shows that a word of all zeros is a command like the others.
const run_case RUNS[] = {
    { { "1", "a1", "on" }, "COM1", "R 6000 6000" },
    { { "1", "A1,b2", "ON" }, "COM1", "R 6000 6000 R 7010 7010" },
    { { "1", "p16", "off" }, "COM1", "R 3478 3478" },
    { { "1", "m1", "on" }, "COM1", "R 0000 0000" },
    { { "1", "a1", "dim" }, "COM1", "R 6098 6098" },
    { { "1", "a1", "Bright" }, "COM1", "R 6088 6088" },
    { { "1", "lamps", "on", "a1", "foo" }, "COM1", "R 6000 6000 R 6010 6010 R 7008 7008" },
    { { "1", "c*", "off" }, "COM1",
      "R 4020 4020 4030 4030 4028 4028 4038 4038 4060 4060 4070 4070 4068 4068 4078 4078 "
      "4420 4420 4430 4430 4428 4428 4438 4438 4460 4460 4470 4470 4468 4468 4478 4478" },
    { { "2", "a16", "on" }, "COM2", "R 6458 6458" },
    { { "2", "a16", "on" }, "COM1", "" },
};

INSTANTIATE_TEST_SUITE_P(Words, DecoderOnRuns, ::testing::ValuesIn(RUNS));

TEST(DecoderFields, ShowEachFramesBitsHeaderWordAndFooter)
{
    if (!have_sigrok_cli())
        GTEST_SKIP() << "sigrok-cli is not installed (Debian package sigrok-cli)";
    run_result r = run_kelvane({ { "1", "b3", "off" }, std::nullopt, {} });
    std::vector<std::string> fields = sigrok_decode(r.vcd, "COM1", "fields");
    const std::vector<std::string> frame = { "Header 0xD5AA", "Word 0x7028", "Footer 0xAD" };
    // The frame is expected twice because the program sends it twice. The second copy comes from
    // frame, since a vector must not insert a range of its own elements into itself.
    std::vector<std::string> twice = frame;
    twice.insert(twice.end(), frame.begin(), frame.end());
    EXPECT_EQ(fields, twice);
    std::string bits;
    for (const std::string &b : sigrok_decode(r.vcd, "COM1", "bits"))
        bits += b;
    // Header 0xD5AA, word 0x7028 and footer 0xAD in binary, most significant bit first; the
    // compiler joins the three literals into 40 bits.
    const std::string sent = "1101010110101010" "0111000000101000" "10101101";
    EXPECT_EQ(bits, sent + sent);
}

// A recording of COM1's lines written with the program's own trace writer, in whole microseconds,
// from the lines as it starts with.
class recording {
public:
    recording(bool dtr, bool rts) : dtr_(dtr), rts_(rts)
    {
        // The stream grows the buffer as it is written; text_ and size_ are up to date only after
        // a flush or close.
        file_ = open_memstream(&text_, &size_);
        // Only the first port, COM1, is present; the other elements are false.
        const bool present[COM_PORTS] = { true };
        uint32_t initial[TRACE_WIRES] = {};
        initial[line_wire(0, false)] = dtr;
        initial[line_wire(0, true)] = rts;
        trace_ = new vcd_trace(file_);
        trace_->begin(present, initial);
    }
    ~recording()
    {
        // The writer goes first, as its stream writes into the buffer; the buffer itself is the
        // caller's to free.
        delete trace_;
        free(text_);
    }
    // The lines as one write of the modem control register sets them at us.
    void lines(uint64_t us, bool dtr, bool rts)
    {
        // Moves the clock to us, so a time that the next call works out from now_ counts from this
        // change. Only a line that differs from its last state is written, and two that differ get
        // the same time.
        now_ = us;
        if (dtr != dtr_)
            trace_->change(us * 1000, line_wire(0, false), dtr);
        if (rts != rts_)
            trace_->change(us * 1000, line_wire(0, true), rts);
        dtr_ = dtr;
        rts_ = rts;
    }
    // A reset: both lines down for a second, then up for the given standby.
    void reset(uint64_t standby_us = 2000000)
    {
        lines(now_ + 1000, false, false);
        // The clock stands at the first drop by now, so the lines rise a second after it, and the
        // standby counts from that rise. From time 0 with the default standby: down at 1,000 us,
        // up at 1,001,000 us, next bit at 3,001,000 us.
        lines(now_ + 1000000, true, true);
        now_ += standby_us;
    }
    // The bits of value, most significant first, each a line dropped for state_us, then standby.
    void bits(uint64_t value, int count, uint64_t state_us = 1716, uint64_t standby_us = 1716)
    {
        for (int b = count - 1; b >= 0; b--) {
            // A 1 drops DTR and keeps RTS up; a 0 does the reverse. The low count bits are sent,
            // so value 5 with count 3 gives 1, 0, 1.
            bool one = value >> b & 1;
            lines(now_, !one, one);
            lines(now_ + state_us, true, true);
            // The standby only moves the clock; it shows in the trace once a later change or the
            // end of the recording follows.
            now_ += standby_us;
        }
    }
    // 40 bits of 3,432 us each, thus 137,280 us for a frame.
    void frame(uint16_t header, uint16_t word, uint8_t footer)
    {
        bits(header, 16);
        bits(word, 16);
        bits(footer, 8);
    }
    void wait(uint64_t us) { now_ += us; }
    uint64_t now() const { return now_; }
    std::string finish(uint64_t end_us)
    {
        trace_->end(end_us * 1000);
        // Must come before the text is read, so that all that was written has reached the buffer.
        trace_->close();
        file_ = nullptr;
        return std::string(text_, size_);
    }

private:
    FILE *file_;
    char *text_ = nullptr;
    size_t size_ = 0;
    vcd_trace *trace_;
    // Microseconds; where the next bit or reset starts.
    uint64_t now_ = 0;
    bool dtr_, rts_;
};

// record is a plain function pointer, so the lambdas in the table cannot capture anything. Rows
// that leave out dtr and rts start with the transmitter unpowered.
struct line_case {
    const char *name;
    void (*record)(recording &);
    const char *events;
    bool dtr = false, rts = false;  // the lines as the recording starts
};

const line_case LINES[] = {
    { "good_frames", [](recording &r) { r.reset(); r.frame(0xD5AA, 0x6000, 0xAD); r.frame(0xD5AA, 0x7010, 0xAD); },
      "R 6000 7010" },
    { "word_of_no_command", [](recording &r) { r.reset(); r.frame(0xD5AA, 0x6001, 0xAD); }, "R 6001" },
    { "wrong_header", [](recording &r) { r.reset(); r.frame(0xD5AB, 0x6000, 0xAD); },
      "R V(frame 0xD5AB 0x6000 0xAD with a wrong header)" },
    { "wrong_footer", [](recording &r) { r.reset(); r.frame(0xD5AA, 0x6000, 0xAE); },
      "R V(frame 0xD5AA 0x6000 0xAE with a wrong footer)" },
    { "wrong_header_and_footer", [](recording &r) { r.reset(); r.frame(0x1234, 0x6000, 0x00); },
      "R V(frame 0x1234 0x6000 0x00 with a wrong header and footer)" },
    { "short_bit_state", [](recording &r) {
          r.reset();
          r.bits(0xD5AA, 16);
          // The first 15 bits of the word go out at normal length, and its last bit, a 0, is sent
          // alone with the short state. The expected 6000 shows that the bit is reported and still
          // counted.
          r.bits(0x6000 >> 1, 15);
          r.bits(0, 1, 312);
          r.bits(0xAD, 8);
      },
      "R V(bit state of 0.312 ms, shorter than 0.5 ms) 6000" },
    { "short_standby", [](recording &r) {
          r.reset();
          // The same split in the header: its last bit, a 0, is followed by a standby 1 us below
          // the limit.
          r.bits(0xD5AA >> 1, 15);
          r.bits(0, 1, 1716, 499);
          r.bits(0x6000, 16);
          r.bits(0xAD, 8);
      },
      "R V(standby of 0.499 ms, shorter than 0.5 ms) 6000" },
    { "bit_straight_into_the_other", [](recording &r) {
          r.reset();
          // 14 bits of the header; its last two, 1 and 0, are made by hand below, with no moment
          // of both lines up between them.
          r.bits(0xD5AA >> 2, 14);
          r.lines(r.now(), false, true);          // a 1, then straight into a 0
          r.lines(r.now() + 1716, true, false);
          r.lines(r.now() + 1716, true, true);
          r.wait(1716);
          r.bits(0x6000, 16);
          r.bits(0xAD, 8);
      },
      "R V(bit state changed straight into the other, without a standby) 6000" },
    { "bits_before_the_power_up_standby", [](recording &r) {
          // One second of standby is too short, and the whole frame after it yields a single
          // violation and no word.
          r.reset(1000000);
          r.frame(0xD5AA, 0x6000, 0xAD);
      },
      "R V(bit after a standby of 1.000 s, before the 1.990 s it needs after power-up)" },
    { "frame_cut_short_by_power_off", [](recording &r) {
          r.reset();
          r.bits(0xD5AA, 16);
          r.bits(0x60, 8);
          // The power-off comes after 16 + 8 bits. The full frame after the new reset must be read
          // from its first bit, with nothing left over from the 24.
          r.reset();
          r.frame(0xD5AA, 0x6000, 0xAD);
      },
      "R V(frame cut short by power-off after 24 bits) R 6000" },
    { "frame_cut_short_at_the_end", [](recording &r) { r.reset(); r.bits(0xD5AA, 16); r.bits(0x60, 8); },
      "R V(frame cut short after 24 bits)" },
    // The shortest bit state and standby the transmitter takes, and the shortest power-up standby.
    { "bit_state_of_exactly_0.5_ms", [](recording &r) {
          r.reset();
          r.bits(0xD5AA, 16);
          r.bits(0x6000 >> 1, 15);
          r.bits(0, 1, 500);
          r.bits(0xAD, 8);
      },
      "R 6000" },
    { "standby_of_exactly_0.5_ms", [](recording &r) {
          r.reset();
          r.bits(0xD5AA >> 1, 15);
          r.bits(0, 1, 1716, 500);
          r.bits(0x6000, 16);
          r.bits(0xAD, 8);
      },
      "R 6000" },
    { "power_up_standby_of_exactly_1.990_s", [](recording &r) { r.reset(1990000); r.frame(0xD5AA, 0x6000, 0xAD); },
      "R 6000" },
    // A transmitter found powered counts as powered up long ago, also in the middle of a bit.
    { "starts_with_both_lines_up", [](recording &r) { r.wait(1716); r.frame(0xD5AA, 0x6000, 0xAD); }, "6000",
      true, true },
    { "starts_with_dtr_up_in_a_bit", [](recording &r) {
          // DTR up with RTS down is the state of a 0 already under way. Its end must not count as
          // a bit, or the 40 bits that follow would be shifted by one.
          r.wait(1716);
          r.lines(r.now(), true, true);
          r.wait(1716);
          r.frame(0xD5AA, 0x7010, 0xAD);
      },
      "7010", true, false },
    { "starts_with_rts_up_in_a_bit", [](recording &r) {
          // The mirror case: RTS up with DTR down is a 1 under way, and it is not counted either.
          r.wait(1716);
          r.lines(r.now(), true, true);
          r.wait(1716);
          r.frame(0xD5AA, 0x3478, 0xAD);
      },
      "3478", false, true },
};

TEST(DecoderOnLines, ReportsWhatTheTransmitterModelReports)
{
    if (!have_sigrok_cli())
        GTEST_SKIP() << "sigrok-cli is not installed (Debian package sigrok-cli)";
    for (const line_case &c : LINES) {
        SCOPED_TRACE(c.name);
        recording rec(c.dtr, c.rts);
        c.record(rec);
        // The recording runs 10 ms past the last standby, so the final bit is complete in it.
        std::string vcd = rec.finish(rec.now() + 10000);
        std::vector<std::string> decoded = sigrok_decode(vcd, "COM1");
        EXPECT_EQ(summary(decoded), c.events);
        EXPECT_EQ(decoded, model_decode(parse_vcd(vcd), "COM1"));
    }
}

TEST(DecoderOnLines, NamesEveryHouseCode)
{
    if (!have_sigrok_cli())
        GTEST_SKIP() << "sigrok-cli is not installed (Debian package sigrok-cli)";
    // The house codes of A to P, and a unit of each with both commands.
    const uint16_t codes[16] = { 0x6, 0x7, 0x4, 0x5, 0x8, 0x9, 0xA, 0xB, 0xE, 0xF, 0xC, 0xD, 0x0, 0x1, 0x2, 0x3 };
    recording rec(false, false);
    rec.reset();
    std::vector<std::string> expected;
    for (int h = 0; h < 16; h++) {
        char line[40];
        // Even houses get ON and odd ones OFF, all for unit 1: h = 1 gives 0x7000 | 0x0020 =
        // 0x7020, expected as "0x7020 B1 OFF".
        uint16_t word = codes[h] << 12 | (h % 2 ? 0x0020 : 0x0000);
        snprintf(line, sizeof line, "0x%04X %c1 %s", word, 'A' + h, h % 2 ? "OFF" : "ON");
        expected.push_back(line);
        rec.frame(0xD5AA, word, 0xAD);
    }
    std::string vcd = rec.finish(rec.now() + 10000);
    std::vector<std::string> decoded = sigrok_decode(vcd, "COM1", "commands");
    // Erasing the first element of an empty vector is undefined, so an empty result has to stop
    // the test here.
    ASSERT_FALSE(decoded.empty());
    decoded.erase(decoded.begin());         // the reset
    EXPECT_EQ(decoded, expected);
}

// The decoder's own copy of the command table gives every one of the 65,536 words the meaning that
// the command table of x10.h gives it, within the frame's header and footer of x10.h.
TEST(DecoderTable, EveryWordMeansWhatTheCommandTableSays)
{
    if (system("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not installed";
    std::string command = std::string("python3 -c \"import sys, types; "
                                      "sys.modules['sigrokdecode'] = types.SimpleNamespace(Decoder=object); "
                                      "sys.path.insert(0, '") + DECODERS_DIR + "/cm17a'); import pd; "
                          "print(pd.FRAME_HEADER, pd.FRAME_FOOTER, pd.FRAME_BITS); "
                          "[print(pd.x10_meaning(w)) for w in range(65536)]\"";
    FILE *out = popen(command.c_str(), "r");
    ASSERT_TRUE(out) << command;
    std::vector<std::string> lines;
    char line[64];
    while (fgets(line, sizeof line, out)) {
        lines.push_back(line);
        // Drops the newline. A line too long for the buffer would arrive in pieces and fail the
        // count below.
        lines.back().pop_back();
    }
    ASSERT_EQ(pclose(out), 0) << command;
    ASSERT_EQ(lines.size(), 1u + 65536);
    EXPECT_EQ(lines[0], std::to_string(FRAME_HEADER) + " " + std::to_string(FRAME_FOOTER) + " " +
                        std::to_string(FRAME_BITS));
    // Stops after ten differences, since one wrong bit in the table could make thousands of words
    // differ.
    int differ = 0;
    for (unsigned w = 0; w < 65536 && differ < 10; w++)
        if (lines[1 + w] != x10_meaning((uint16_t)w)) {
            ADD_FAILURE() << std::hex << "0x" << w << ": the decoder gives " << lines[1 + w]
                          << ", the command table " << x10_meaning((uint16_t)w);
            differ++;
        }
}

}   // namespace
