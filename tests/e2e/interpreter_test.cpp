// The interpreter end to end: unit lists and commands in, console text and decoded words out.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "console_text.h"
#include "harness.h"

namespace {


const char *DEFS = "lamps a1,a2 b3\n"
                   "hall c4\n"
                   "down hall lamps\n"
                   "floor down\n"
                   "empty\n";

// What the transmitter receives for groups sent one by one: a reset, then the word twice.
std::string sent(const std::vector<uint16_t> &words)
{
    std::string s;
    for (uint16_t w : words) {
        char buf[32];
        snprintf(buf, sizeof buf, "%sR %04X %04X", s.empty() ? "" : " ", w, w);
        s += buf;
    }
    return s;
}

// One reset, then each word twice: a "*" group with ON or OFF.
std::string sent_all(uint16_t house_and_function)
{
    static const uint16_t unit_codes[16] = { 0x0000, 0x0010, 0x0008, 0x0018, 0x0040, 0x0050,
                                             0x0048, 0x0058, 0x0400, 0x0410, 0x0408, 0x0418,
                                             0x0440, 0x0450, 0x0448, 0x0458 };
    std::string s = "R";
    for (uint16_t u : unit_codes) {
        char buf[16];
        uint16_t w = house_and_function | u;
        snprintf(buf, sizeof buf, " %04X %04X", w, w);
        s += buf;
    }
    return s;
}

struct Case {
    const char *units;
    const char *command;
    std::string echo;
    std::string events;
    int code = 0;           // 2 where a group, or a piece of the list, is skipped
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << testing::PrintToString(c.units) << " " << testing::PrintToString(c.command);
}

class Interpreter : public ::testing::TestWithParam<Case> {};

TEST_P(Interpreter, EchoesAndSends)
{
    const Case &c = GetParam();
    run_result r = run_kelvane({ { "1", c.units, c.command }, DEFS, {} });
    EXPECT_EQ(r.out, BANNER + USING + c.echo + "\n");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(event_summary(r.tr.decode("COM1")), c.events);
    EXPECT_EQ(r.err.find("kelvane: skipped ") != std::string::npos, c.code == 2) << r.err;
}

const Case kDefinedCases[] = {
    { "a1", "on", echo('A', 1, "ON"), sent({ 0x6000 }) },
    { "A1,b2", "ON", echo('A', 1, "ON") + echo('B', 2, "ON"), sent({ 0x6000, 0x7010 }) },
    { "a1;b2", "on", echo('A', 1, "ON") + echo('B', 2, "ON"), sent({ 0x6000, 0x7010 }) },
    { "a1,,b2", "on", echo('A', 1, "ON") + echo('B', 2, "ON"), sent({ 0x6000, 0x7010 }) },
    { "a1,x,b2", "on", echo('A', 1, "ON") + echo('B', 2, "ON"), sent({ 0x6000, 0x7010 }), 2 },
    { "a1b2", "on", echo('A', 1, "ON"), sent({ 0x6000 }), 2 },
    { "z1,a2", "on", echo('A', 2, "ON"), sent({ 0x6010 }), 2 },
    { "q1", "on", "", "", 2 },
    { "a16", "on", echo('A', 16, "ON"), sent({ 0x6458 }) },
    { "p16", "off", echo('P', 16, "OFF"), sent({ 0x3478 }) },
    { "a9", "on", echo('A', 9, "ON"), sent({ 0x6400 }) },
    { "a12", "on", echo('A', 12, "ON"), sent({ 0x6418 }) },
    { "a0", "on", echo('A', 0, "ON"), "", 2 },
    { "a17", "on", echo('A', 17, "ON"), "", 2 },
    { "a01", "on", echo('A', 1, "ON"), sent({ 0x6000 }) },
    { "m1", "on", echo('M', 1, "ON"), sent({ 0x0000 }) },
    { "b3", "off", echo('B', 3, "OFF"), sent({ 0x7028 }) },
    { "a1", "dim", echo('A', 1, "DIM"), sent({ 0x6098 }) },
    { "a9", "dim", echo('A', 9, "DIM"), sent({ 0x6098 }) },
    { "a17", "dim", echo('A', 17, "DIM"), "", 2 },
    { "a1", "Bright", echo('A', 1, "BRIGHT"), sent({ 0x6088 }) },
    { "a1", "brightness", echo('A', 1, "UKNOWN!"), "", 2 },
    { "a1", "", echo('A', 1, "ON"), sent({ 0x6000 }) },
    { "a1,b2", "foo", echo('A', 1, "UKNOWN!") + echo('B', 2, "UKNOWN!"), "", 2 },
    { "a", "on", echo_no_unit('A'), "", 2 },
    { "ab1", "on", echo_no_unit('A'), "", 2 },
    { "a1,b c1", "on", echo('A', 1, "ON") + echo_no_unit('B'), sent({ 0x6000 }), 2 },
    { "a*b2", "on", echo_all('A', "ON") + echo('B', 2, "ON"), sent_all(0x6000) + " " + sent({ 0x7010 }) },
    { "lamps", "on", echo('A', 1, "ON") + echo('A', 2, "ON") + echo('B', 3, "ON"),
      sent({ 0x6000, 0x6010, 0x7008 }) },
    { "LAMPS", "on", echo('A', 1, "ON") + echo('A', 2, "ON") + echo('B', 3, "ON"),
      sent({ 0x6000, 0x6010, 0x7008 }) },
    { "hall", "off", echo('C', 4, "OFF"), sent({ 0x4038 }) },
    { "down", "on", echo('C', 4, "ON") + echo('A', 1, "ON") + echo('A', 2, "ON") + echo('B', 3, "ON"),
      sent({ 0x4018, 0x6000, 0x6010, 0x7008 }) },
    { "hall lamps", "on",
      echo('C', 4, "ON") + echo('A', 1, "ON") + echo('A', 2, "ON") + echo('B', 3, "ON"),
      sent({ 0x4018, 0x6000, 0x6010, 0x7008 }) },
    { "floor", "on", echo_no_unit('H'), "", 2 },
    { "down ", "on", echo_no_unit('H'), "", 2 },
    { "empty", "on", "", "" },
    // Blanks and tabs: only the space separates tokens; a tab is a character like any other.
    { "  a1   b2  ", "on", echo('A', 1, "ON") + echo('B', 2, "ON"), sent({ 0x6000, 0x7010 }) },
    { "a1\tb2", "on", echo('A', 1, "ON") + echo('B', 2, "ON"), sent({ 0x6000, 0x7010 }) },
    { "\ta1", "off", echo('A', 1, "OFF"), sent({ 0x6020 }) },
    { "   ", "on", "", "" },
    // All units of a house: ON and OFF switch the sixteen units after one reset.
    { "c*", "off", echo_all('C', "OFF"), sent_all(0x4020) },
    { "a*", "dim", echo_all('A', "DIM"), sent({ 0x6098 }) },
    { "a*", "bright", echo_all('A', "BRIGHT"), sent({ 0x6088 }) },
    { "a*", "foo", echo_all('A', "UKNOWN!"), "", 2 },
    // Unit numbers read whole, however long: never folded into a small unit.
    { "a65537", "on", echo('A', "65537", "ON"), "", 2 },
    { "a00016", "on", echo('A', 16, "ON"), sent({ 0x6458 }) },
    { "a000", "on", echo('A', 0, "ON"), "", 2 },
    { "b99999999999999999999", "off", echo('B', "99999999999999999999", "OFF"), "", 2 },
    { "a32768,a2", "on", echo('A', "32768", "ON") + echo('A', 2, "ON"), sent({ 0x6010 }), 2 },
};

INSTANTIATE_TEST_SUITE_P(WithDefinitions, Interpreter, ::testing::ValuesIn(kDefinedCases));

// Several pairs, some of whose groups are skipped: every good group is sent, standard error names each
// skipped piece once, and the exit code is 2; with none skipped it is 0.
struct PairsCase {
    const char *what;
    std::vector<std::string> args;      // after the port
    std::string echo;
    std::string events;
    std::vector<std::string> notes;     // the lines on standard error that begin with "kelvane: skipped"
    int code;
};

void PrintTo(const PairsCase &c, std::ostream *os)
{
    *os << c.what;
}

class Pairs : public ::testing::TestWithParam<PairsCase> {};

TEST_P(Pairs, SendEveryGoodGroupAndNameEachSkippedOne)
{
    const PairsCase &c = GetParam();
    std::vector<std::string> args = { "1" };
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = run_kelvane({ args, DEFS, {} });
    EXPECT_EQ(r.out, BANNER + USING + c.echo + "\n");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(event_summary(r.tr.decode("COM1")), c.events);
    std::vector<std::string> notes;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);)
        if (line.rfind("kelvane: skipped ", 0) == 0)
            notes.push_back(line);
    EXPECT_EQ(notes, c.notes) << r.err;
}

const std::string NO_COMMAND = ": no such command; the commands are on, off, dim and bright";
const std::string NO_UNIT = ": no unit 1 to 16", NO_HOUSE = ": no house letter A to P";

const PairsCase kPairsCases[] = {
    { "none skipped", { "a1", "on", "lamps", "off" },
      echo('A', 1, "ON") + echo('A', 1, "OFF") + echo('A', 2, "OFF") + echo('B', 3, "OFF"),
      sent({ 0x6000, 0x6020, 0x6030, 0x7028 }), {}, 0 },
    { "an unknown name", { "a1", "on", "lamsp", "on", "b2", "off" },
      echo('A', 1, "ON") + echo_no_unit('L') + echo('B', 2, "OFF"), sent({ 0x6000, 0x7030 }),
      { "kelvane: skipped \"lamsp\": no such unit or name" }, 2 },
    { "an unknown command", { "a1", "on", "b2,b3", "of", "c3", "on" },
      echo('A', 1, "ON") + echo('B', 2, "UKNOWN!") + echo('B', 3, "UKNOWN!") + echo('C', 3, "ON"),
      sent({ 0x6000, 0x4008 }),
      { "kelvane: skipped \"b2\" in \"b2,b3\"" + NO_COMMAND, "kelvane: skipped \"b3\" in \"b2,b3\"" + NO_COMMAND }, 2 },
    { "unit 0", { "a1,a0,a2", "on" }, echo('A', 1, "ON") + echo('A', 0, "ON") + echo('A', 2, "ON"),
      sent({ 0x6000, 0x6010 }), { "kelvane: skipped \"a0\" in \"a1,a0,a2\"" + NO_UNIT }, 2 },
    { "unit 17", { "a17", "on", "b2", "on" }, echo('A', 17, "ON") + echo('B', 2, "ON"), sent({ 0x7010 }),
      { "kelvane: skipped \"a17\"" + NO_UNIT }, 2 },
    { "a house letter past P", { "q1,a1 r16", "on" }, echo('A', 1, "ON"), sent({ 0x6000 }),
      { "kelvane: skipped \"q1\" in \"q1,a1\"" + NO_HOUSE, "kelvane: skipped \"r16\"" + NO_HOUSE }, 2 },
    { "a digit taken for a group after a letter taken as a separator", { "a1b2", "on" }, echo('A', 1, "ON"),
      sent({ 0x6000 }), { "kelvane: skipped \"2\" in \"a1b2\"" + NO_HOUSE }, 2 },
    { "the rest of a list after an unknown unit", { "a1,b c1 d2", "on" }, echo('A', 1, "ON") + echo_no_unit('B'),
      sent({ 0x6000 }),
      { "kelvane: skipped \"b\" in \"a1,b\": no such unit or name",
        "kelvane: skipped \"c1\": not read after the unknown unit before it",
        "kelvane: skipped \"d2\": not read after the unknown unit before it" }, 2 },
    { "in a definition's text", { "down", "foo" },
      echo('C', 4, "UKNOWN!") + echo('A', 1, "UKNOWN!") + echo('A', 2, "UKNOWN!") + echo('B', 3, "UKNOWN!"), "",
      { "kelvane: skipped \"c4\"" + NO_COMMAND, "kelvane: skipped \"a1\" in \"a1,a2 b3\"" + NO_COMMAND,
        "kelvane: skipped \"a2\" in \"a1,a2 b3\"" + NO_COMMAND, "kelvane: skipped \"b3\" in \"a1,a2 b3\"" + NO_COMMAND },
      2 },
    { "separators are no groups", { "a1,,b2;\tc3", "on", "empty", "on", "   ", "on" },
      echo('A', 1, "ON") + echo('B', 2, "ON") + echo('C', 3, "ON"), sent({ 0x6000, 0x7010, 0x4008 }), {}, 0 },
};

INSTANTIATE_TEST_SUITE_P(WithDefinitions, Pairs, ::testing::ValuesIn(kPairsCases));

TEST(Interpreter, SixtyFourDefinitionsEachSendTheirOwnGroup)
{
    // Definition k names house k / 16, unit k % 16 + 1: A1 to A16, B1 to B16 and so on to D16.
    std::string file = "* sixty-four names\n", echoes;
    std::vector<std::string> args = { "1" };
    for (int k = 0; k < 64; k++) {
        std::string unit = std::to_string(k % 16 + 1);
        file += "n" + std::to_string(k + 1) + " " + std::string(1, 'a' + k / 16) + unit + "\n";
        args.insert(args.end(), { "N" + std::to_string(k + 1), "off" });
        echoes += echo('A' + k / 16, unit, "OFF");
    }
    run_result r = run_kelvane({ args, file, {} });
    EXPECT_EQ(r.out, BANNER + USING + echoes + "\n");
    EXPECT_EQ(r.code, 0);
    std::vector<uint16_t> got = frame_words(r.tr.decode("COM1"));
    ASSERT_EQ(got.size(), 128u);
    for (int k = 0; k < 64; k++)
        EXPECT_EQ(x10_meaning(got[2 * k]), std::string(1, 'A' + k / 16) + std::to_string(k % 16 + 1) + " OFF") << k;
}

// A definition past the sixty-fourth ends the run with its error, on both outputs, before anything is
// sent; the line counts the comments and blanks too.
TEST(Interpreter, ADefinitionPastTheSixtyFourthEndsTheRun)
{
    std::string file;
    for (int k = 1; k <= 64; k++)
        file += "n" + std::to_string(k) + " a1\n";
    run_result r = run_kelvane({ { "1", "a1", "on" }, file + "* c\n\nn65 b2\n", {} });
    const std::string error = "Error: Too many definitions at line 67; at most 64!";
    EXPECT_EQ(r.out, BANNER + USING + "\n" + error);
    EXPECT_EQ(r.err, "kelvane: " + error + "\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(event_summary(r.tr.decode("COM1")), "");
}

TEST(Interpreter, NamesComeBeforeGroups)
{
    run_result r = run_kelvane({ { "1", "a1", "on" }, "a1 b5\n", {} });
    EXPECT_EQ(r.out, BANNER + USING + echo('B', 5, "ON") + "\n");
    EXPECT_EQ(event_summary(r.tr.decode("COM1")), sent({ 0x7040 }));
}

TEST(Interpreter, EveryHouseAndUnit)
{
    static const uint16_t house_codes[16] = { 0x6000, 0x7000, 0x4000, 0x5000, 0x8000, 0x9000,
                                              0xA000, 0xB000, 0xE000, 0xF000, 0xC000, 0xD000,
                                              0x0000, 0x1000, 0x2000, 0x3000 };
    // Unit k of house k, so that every house letter and every unit number is read once.
    std::string units, echoes;
    std::vector<uint16_t> words;
    for (int k = 0; k < 16; k++) {
        char group[8];
        snprintf(group, sizeof group, "%c%d,", 'a' + k, k + 1);
        units += group;
        echoes += echo('A' + k, k + 1, "OFF");
    }
    run_result r = run_kelvane({ { "1", units, "OFF" }, std::nullopt, {} });
    EXPECT_EQ(r.out, BANNER + echoes + "\n");
    std::vector<uint16_t> got = frame_words(r.tr.decode("COM1"));
    ASSERT_EQ(got.size(), 32u);
    // The words decode back to the groups, by the transmitter model's own reading of the protocol.
    for (int k = 0; k < 16; k++) {
        EXPECT_EQ(got[2 * k] & 0xF000, house_codes[k]);
        EXPECT_EQ(x10_meaning(got[2 * k]), std::string(1, 'A' + k) + std::to_string(k + 1) + " OFF");
        EXPECT_EQ(got[2 * k + 1], got[2 * k]);
    }
}

TEST(Interpreter, EchoReachesTheConsoleBeforeTheTransmission)
{
    // The simulated transmitter reports each frame on standard error; with both on one pipe, the
    // whole echo of a group stands before the first report of its frame.
    run_options o{ { "1", "a1,b2", "on" }, std::nullopt, {} };
    o.merge_stderr = true;
    run_result r = run_kelvane(o);
    size_t a1 = r.out.find(echo('A', 1, "ON")), a1_sent = r.out.find("COM1 (simulated): 0x6000");
    size_t b2 = r.out.find(echo('B', 2, "ON")), b2_sent = r.out.find("COM1 (simulated): 0x7010");
    ASSERT_NE(a1_sent, std::string::npos) << r.out;
    ASSERT_NE(b2_sent, std::string::npos) << r.out;
    EXPECT_LT(a1, a1_sent);
    EXPECT_LT(a1_sent, b2);
    EXPECT_LT(b2, b2_sent);
}

}   // namespace
