// The interpreter end to end: unit lists and commands in, console text and decoded words out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string BANNER = "\nkelvane version 1.3";
const std::string USING = "\nUsing house definitions file house.def.";

const char *DEFS = "lamps a1,a2 b3\n"
                   "hall c4\n"
                   "down hall lamps\n"
                   "floor down\n"
                   "empty\n";

// The echo of one group: house letter, unit piece, command piece.
std::string G(char house, const char *unit, const char *cmd)
{
    return std::string("\nHouse ") + house + ", unit " + unit + ",  " + cmd;
}

std::string ALL(char house, const char *cmd)
{
    return std::string("\nHouse ") + house + ", all units,  " + cmd;
}

std::string NOUNIT(char house)
{
    return std::string("\nHouse ") + house + ", \nUnknown unit name!";
}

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
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(event_summary(r.tr.decode("COM1")), c.events);
}

const Case kDefinedCases[] = {
    { "a1", "on", G('A', "1", "ON"), sent({ 0x6000 }) },
    { "A1,b2", "ON", G('A', "1", "ON") + G('B', "2", "ON"), sent({ 0x6000, 0x7010 }) },
    { "a1;b2", "on", G('A', "1", "ON") + G('B', "2", "ON"), sent({ 0x6000, 0x7010 }) },
    { "a1,,b2", "on", G('A', "1", "ON") + G('B', "2", "ON"), sent({ 0x6000, 0x7010 }) },
    { "a1,x,b2", "on", G('A', "1", "ON") + G('B', "2", "ON"), sent({ 0x6000, 0x7010 }) },
    { "a1b2", "on", G('A', "1", "ON"), sent({ 0x6000 }) },
    { "z1,a2", "on", G('A', "2", "ON"), sent({ 0x6010 }) },
    { "q1", "on", "", "" },
    { "a16", "on", G('A', "16", "ON"), sent({ 0x6458 }) },
    { "p16", "off", G('P', "16", "OFF"), sent({ 0x3478 }) },
    { "a9", "on", G('A', "9", "ON"), sent({ 0x6400 }) },
    { "a12", "on", G('A', "12", "ON"), sent({ 0x6418 }) },
    { "a0", "on", G('A', "0", "ON"), "" },
    { "a17", "on", G('A', "17", "ON"), "" },
    { "a01", "on", G('A', "1", "ON"), sent({ 0x6000 }) },
    { "m1", "on", G('M', "1", "ON"), sent({ 0x0000 }) },
    { "b3", "off", G('B', "3", "OFF"), sent({ 0x7028 }) },
    { "a1", "dim", G('A', "1", "DIM"), sent({ 0x6098 }) },
    { "a9", "dim", G('A', "9", "DIM"), sent({ 0x6098 }) },
    { "a17", "dim", G('A', "17", "DIM"), "" },
    { "a1", "Bright", G('A', "1", "BRIGHT"), sent({ 0x6088 }) },
    { "a1", "brightness", G('A', "1", "UKNOWN!"), "" },
    { "a1", "", G('A', "1", "ON"), sent({ 0x6000 }) },
    { "a1,b2", "foo", G('A', "1", "UKNOWN!") + G('B', "2", "UKNOWN!"), "" },
    { "a", "on", NOUNIT('A'), "" },
    { "ab1", "on", NOUNIT('A'), "" },
    { "a1,b c1", "on", G('A', "1", "ON") + NOUNIT('B'), sent({ 0x6000 }) },
    { "a*b2", "on", ALL('A', "ON") + G('B', "2", "ON"), sent_all(0x6000) + " " + sent({ 0x7010 }) },
    { "lamps", "on", G('A', "1", "ON") + G('A', "2", "ON") + G('B', "3", "ON"),
      sent({ 0x6000, 0x6010, 0x7008 }) },
    { "LAMPS", "on", G('A', "1", "ON") + G('A', "2", "ON") + G('B', "3", "ON"),
      sent({ 0x6000, 0x6010, 0x7008 }) },
    { "hall", "off", G('C', "4", "OFF"), sent({ 0x4038 }) },
    { "down", "on", G('C', "4", "ON") + G('A', "1", "ON") + G('A', "2", "ON") + G('B', "3", "ON"),
      sent({ 0x4018, 0x6000, 0x6010, 0x7008 }) },
    { "hall lamps", "on",
      G('C', "4", "ON") + G('A', "1", "ON") + G('A', "2", "ON") + G('B', "3", "ON"),
      sent({ 0x4018, 0x6000, 0x6010, 0x7008 }) },
    { "floor", "on", NOUNIT('H'), "" },
    { "down ", "on", NOUNIT('H'), "" },
    { "empty", "on", "", "" },
    // Blanks and tabs: only the space separates tokens; a tab is a character like any other.
    { "  a1   b2  ", "on", G('A', "1", "ON") + G('B', "2", "ON"), sent({ 0x6000, 0x7010 }) },
    { "a1\tb2", "on", G('A', "1", "ON") + G('B', "2", "ON"), sent({ 0x6000, 0x7010 }) },
    { "\ta1", "off", G('A', "1", "OFF"), sent({ 0x6020 }) },
    { "   ", "on", "", "" },
    // All units of a house: ON and OFF switch the sixteen units after one reset.
    { "c*", "off", ALL('C', "OFF"), sent_all(0x4020) },
    { "a*", "dim", ALL('A', "DIM"), sent({ 0x6098 }) },
    { "a*", "bright", ALL('A', "BRIGHT"), sent({ 0x6088 }) },
    { "a*", "foo", ALL('A', "UKNOWN!"), "" },
    // Unit numbers read whole, however long: never folded into a small unit.
    { "a65537", "on", G('A', "65537", "ON"), "" },
    { "a00016", "on", G('A', "16", "ON"), sent({ 0x6458 }) },
    { "a000", "on", G('A', "0", "ON"), "" },
    { "b99999999999999999999", "off", G('B', "99999999999999999999", "OFF"), "" },
    { "a32768,a2", "on", G('A', "32768", "ON") + G('A', "2", "ON"), sent({ 0x6010 }) },
};

INSTANTIATE_TEST_SUITE_P(WithDefinitions, Interpreter, ::testing::ValuesIn(kDefinedCases));

TEST(Interpreter, NamesComeBeforeGroups)
{
    run_result r = run_kelvane({ { "1", "a1", "on" }, "a1 b5\n", {} });
    EXPECT_EQ(r.out, BANNER + USING + G('B', "5", "ON") + "\n");
    EXPECT_EQ(event_summary(r.tr.decode("COM1")), sent({ 0x7040 }));
}

TEST(Interpreter, EveryHouseAndUnit)
{
    static const uint16_t house_codes[16] = { 0x6000, 0x7000, 0x4000, 0x5000, 0x8000, 0x9000,
                                              0xA000, 0xB000, 0xE000, 0xF000, 0xC000, 0xD000,
                                              0x0000, 0x1000, 0x2000, 0x3000 };
    // Unit k of house k, so that every house letter and every unit number is read once.
    std::string units, echo;
    std::vector<uint16_t> words;
    for (int k = 0; k < 16; k++) {
        char group[8];
        snprintf(group, sizeof group, "%c%d,", 'a' + k, k + 1);
        units += group;
        echo += G('A' + k, std::to_string(k + 1).c_str(), "OFF");
    }
    run_result r = run_kelvane({ { "1", units, "OFF" }, std::nullopt, {} });
    EXPECT_EQ(r.out, BANNER + echo + "\n");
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
    size_t a1 = r.out.find(G('A', "1", "ON")), a1_sent = r.out.find("COM1 (simulated): 0x6000");
    size_t b2 = r.out.find(G('B', "2", "ON")), b2_sent = r.out.find("COM1 (simulated): 0x7010");
    ASSERT_NE(a1_sent, std::string::npos) << r.out;
    ASSERT_NE(b2_sent, std::string::npos) << r.out;
    EXPECT_LT(a1, a1_sent);
    EXPECT_LT(a1_sent, b2);
    EXPECT_LT(b2, b2_sent);
}

}   // namespace
