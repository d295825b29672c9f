// Every way out of the program: its console text, its exit code, and what it leaves on the port and
// the timer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include "child_support.h"
#include "console_text.h"
#include "harness.h"
#include "house_def.h"

namespace {

const std::string USAGE = "\nUsage: kelvane  <port>  <commands>"
                          "\nwhere <port> is 1 for COM1 or 2 for COM2 and"
                          "\n<commands> is one or more x10 commands separated by spaces."
                          "\nLegal x10 commands are strings of the form:  hu cmd"
                          "\nwhere h is the house code (a-p), u is the unit code (1-16),"
                          "\nand cmd is a command string such as on, off, dim, or bright."
                          "\n";
const std::string MISSING = "\nError: Missing ON/OFF argument!.";

const std::string GOOD_DEFS = "porch a1\n";

// Definitions n1 to n<count>, each of house A: n1 a1, ..., n16 a16, n17 a1, ...
const std::string DUPLICATE_DEFS = "porch a1\nhall b2\nPorch a3\n";

// What a way out leaves behind on COM1 and on the timer.
enum Leaves {
    UNTOUCHED,      // neither the lines nor the timer ever changed
    CLOCK_ONLY,     // the fast clock started and was put back; the lines never changed
    LEFT_RAISED,    // the lines as the last transmission left them (both raised); the timer put back
    WRITTEN_BACK,   // the lines written back to what they were (both low); the timer put back
};

struct Case {
    const char *what;
    std::vector<std::string> args;
    std::optional<std::string> housedef;
    std::map<std::string, std::string> env;
    std::string out;
    int code;
    Leaves leaves;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.what;
}

class WaysOut : public ::testing::TestWithParam<Case> {};

TEST_P(WaysOut, LeaveTheMachineAsTheyShould)
{
    const Case &c = GetParam();
    run_result r = run_kelvane({ c.args, c.housedef, c.env });
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.code, c.code);
    // An error's text, which ends the console's, reaches standard error too, once, on a line of its own
    // beside the simulated transmitter's reports.
    size_t error = r.out.rfind("\nError: ");
    if (error == std::string::npos) {
        EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
    } else {
        std::string line = "\nkelvane: " + r.out.substr(error + 1) + "\n";
        size_t at = ("\n" + r.err).find(line);
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(("\n" + r.err).find(line, at + 1), std::string::npos) << r.err;
    }
    ASSERT_TRUE(r.tr.has("PC.PIT0")) << r.vcd;

    const trace &t = r.tr;
    bool lines_changed = t.count("COM1.DTR") + t.count("COM1.RTS") > 0;
    bool clock_changed = t.count("PC.PIT0") > 0 || t.count("PC.INT08") > 0;
    EXPECT_EQ(lines_changed, c.leaves == LEFT_RAISED || c.leaves == WRITTEN_BACK);
    EXPECT_EQ(clock_changed, c.leaves != UNTOUCHED);
    // Whatever happened, the timer ends at the standard rate with the BIOS handler on vector 8.
    EXPECT_EQ(t.last("PC.PIT0"), 0u);
    EXPECT_EQ(t.last("PC.INT08"), 0u);
    if (c.leaves == LEFT_RAISED || c.leaves == WRITTEN_BACK) {
        uint32_t level = c.leaves == LEFT_RAISED ? 1 : 0;
        EXPECT_EQ(t.last("COM1.DTR"), level);
        EXPECT_EQ(t.last("COM1.RTS"), level);
    }
}

const std::map<std::string, std::string> NO_COM1 = { { "KELVANE_COM1", "none" } };
const std::map<std::string, std::string> NO_COM2 = { { "KELVANE_COM2", "none" } };

const Case kCases[] = {
    { "no arguments", {}, DUPLICATE_DEFS, {}, BANNER + USAGE, 0, UNTOUCHED },
    { "port 0", { "0", "a1", "on" }, GOOD_DEFS, {}, BANNER + BAD_PORT, 1, UNTOUCHED },
    { "port 3", { "3" }, GOOD_DEFS, {}, BANNER + BAD_PORT, 1, UNTOUCHED },
    { "port 12", { "12" }, GOOD_DEFS, {}, BANNER + BAD_PORT, 1, UNTOUCHED },
    { "port 1x", { "1x" }, GOOD_DEFS, {}, BANNER + BAD_PORT, 1, UNTOUCHED },
    { "empty port", { "" }, DUPLICATE_DEFS, {}, BANNER + BAD_PORT, 1, UNTOUCHED },
    { "only the port", { "1" }, GOOD_DEFS, {}, BANNER + USING + "\n", 0, CLOCK_ONLY },
    { "only the port, no file", { "1" }, std::nullopt, {}, BANNER + "\n", 0, CLOCK_ONLY },
    { "COM2 absent", { "2", "a1", "on" }, GOOD_DEFS, NO_COM2,
      BANNER + USING + "\nError: COM2 (at 0) not available.", 1, UNTOUCHED },
    { "COM1 absent", { "1", "a1", "on" }, std::nullopt, NO_COM1,
      BANNER + "\nError: COM1 (at 0) not available.", 1, UNTOUCHED },
    { "duplicate before the absent port", { "1", "a1", "on" }, DUPLICATE_DEFS, NO_COM1,
      BANNER + USING + "\nError: Duplicate definition Porch at line 3.", 1, UNTOUCHED },
    { "missing command after a sent pair", { "1", "a1", "on", "b2" }, std::nullopt, {},
      BANNER + A1_ON + MISSING, 1, LEFT_RAISED },
    { "missing command first", { "1", "a1" }, std::nullopt, {}, BANNER + MISSING, 1, CLOCK_ONLY },
    { "normal end", { "1", "a1", "on" }, std::nullopt, {}, BANNER + A1_ON + "\n", 0, WRITTEN_BACK },
    { "normal end with nothing sent", { "1", "empty", "on" }, std::string("empty\n"), {}, BANNER + USING + "\n", 0,
      CLOCK_ONLY },
    { "normal end with a group skipped", { "1", "q1", "on" }, std::nullopt, {}, BANNER + "\n", 2, CLOCK_ONLY },
    { "normal end with groups skipped and sent", { "1", "a1,a17", "on", "b2", "of" }, std::nullopt, {},
      BANNER + A1_ON + echo('A', 17, "ON") + echo('B', 2, "UKNOWN!") + "\n", 2, WRITTEN_BACK },
    { "unit list of 100 characters", { "1", "a1", "on", std::string(98, ' ') + "a1", "on" }, std::nullopt, {},
      BANNER + A1_ON + "\nError: Unit list too long; at most 99 characters!", 1, LEFT_RAISED },
    { "unit list of 99 characters", { "1", std::string(97, ' ') + "a1", "on" }, std::nullopt, {},
      BANNER + A1_ON + "\n", 0, WRITTEN_BACK },
    { "last unit list of 100 characters, without its command", { "1", "a1", "on", std::string(98, ' ') + "a1" },
      std::nullopt, {}, BANNER + A1_ON + "\nError: Unit list too long; at most 99 characters!", 1, LEFT_RAISED },
    { "name of 40 characters", { "1", "a1", "on" }, std::string("ok a1\n\n\n* x\n   \n") + std::string(40, 'n') + " a1\n", {},
      BANNER + USING + "\nError: Name too long at line 6; at most 39 characters!", 1, UNTOUCHED },
    { "64 definitions", { "1", "n64", "on" }, definitions(64), {}, BANNER + USING + echo('A', 16, "ON") + "\n", 0,
      WRITTEN_BACK },
    { "65 definitions", { "1", "n1", "on" }, "* one too many\n" + definitions(65), {},
      BANNER + USING + "\nError: Too many definitions at line 66; at most 64!", 1, UNTOUCHED },
    { "65 definitions, the last a repeat", { "1", "n1", "on" }, definitions(64) + "N1 b1\n", {},
      BANNER + USING + "\nError: Too many definitions at line 65; at most 64!", 1, UNTOUCHED },
    { "name of 39 characters", { "1", std::string(39, 'N'), "on" }, std::string(39, 'n') + " a1\n", {},
      BANNER + USING + A1_ON + "\n", 0, WRITTEN_BACK },
};

INSTANTIATE_TEST_SUITE_P(Program, WaysOut, ::testing::ValuesIn(kCases));

// Where standard output and standard error go, as scripts, cron and terminals give them: on two
// pipes every error is on both; where both are one file (a pipe for 2>&1, a terminal) each message
// stands there once, a note on a line of its own; a terminal's output ends with a newline; a file
// gets what a pipe gets.
struct stream_case {
    const char *what;
    decltype(run_options::stdout_to) stdout_to;
    bool merge;                     // standard error on standard output's pipe
    std::vector<std::string> args;
    std::string out;                // what standard output holds; a terminal's without its CRs
    std::string err;                // what standard error holds, where it is a pipe of its own
    int code;
};

void PrintTo(const stream_case &c, std::ostream *os)
{
    *os << c.what;
}

class Streams : public ::testing::TestWithParam<stream_case> {};

TEST_P(Streams, HoldEachMessageOnceAndEveryError)
{
    const stream_case &c = GetParam();
    run_options o{ c.args, std::nullopt, {} };
    o.stdout_to = c.stdout_to;
    o.merge_stderr = c.merge;
    run_result r = run_kelvane(o);
    std::string out = r.out;
    if (c.stdout_to == run_options::OUT_TERMINAL)
        out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    EXPECT_EQ(out, c.out);
    if (!c.merge && c.stdout_to != run_options::OUT_TERMINAL) {
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.code, c.code);
}

const std::string A17_ON = echo('A', 17, "ON");
const std::string A17_SKIPPED = "kelvane: skipped \"a17\": no unit 1 to 16";
const std::string BAD_PORT_COPY = "kelvane: Error: Bad COM port argument; must be 1 or 2!\n";
const auto PIPE = run_options::OUT_PIPE, FILE_OUT = run_options::OUT_FILE, TERMINAL = run_options::OUT_TERMINAL;

const stream_case kStreamCases[] = {
    { "an error on two pipes", PIPE, false, { "3" }, BANNER + BAD_PORT, BAD_PORT_COPY, 1 },
    { "an error on one pipe", PIPE, true, { "3" }, BANNER + BAD_PORT, "", 1 },
    { "an error into a file", FILE_OUT, false, { "3" }, BANNER + BAD_PORT, BAD_PORT_COPY, 1 },
    { "an error on a terminal", TERMINAL, false, { "3" }, BANNER + BAD_PORT + "\n", "", 1 },
    { "an option's error on a terminal", TERMINAL, false, { "--bogus" },
      BANNER + "\nError: Unknown option --bogus; kelvane -h lists the options!\n", "", 1 },
    { "a skipped group on two pipes", PIPE, false, { "1", "a17", "on" }, BANNER + A17_ON + "\n", A17_SKIPPED + "\n", 2 },
    { "a skipped group on one pipe", PIPE, true, { "1", "a17", "on" }, BANNER + A17_ON + "\n" + A17_SKIPPED + "\n", "",
      2 },
    { "a skipped group into a file", FILE_OUT, false, { "1", "a17", "on" }, BANNER + A17_ON + "\n", A17_SKIPPED + "\n",
      2 },
    { "a skipped group on a terminal", TERMINAL, false, { "1", "a17", "on" }, BANNER + A17_ON + "\n" + A17_SKIPPED + "\n",
      "", 2 },
    { "the normal end on a terminal", TERMINAL, false, { "1" }, BANNER + "\n", "", 0 },
    { "the usage text on a terminal", TERMINAL, false, {}, BANNER + USAGE, "", 0 },
};

INSTANTIATE_TEST_SUITE_P(Program, Streams, ::testing::ValuesIn(kStreamCases));

// A dry run prints what the run would, reports what it would send to the device, which it never opens,
// and ends as the run would; it runs on the virtual clock, so its trace is tick for tick the
// simulated run's.
TEST(WaysOut, DryRunSendsNothingAndOpensNoDevice)
{
    const std::map<std::string, std::string> REAL_CLOCK = { { "KELVANE_CLOCK", "real" } };
    // A device that a run could not open: it may not be read or written.
    auto locked_device = [](const std::string &folder) {
        write_file(folder + "/tty", "");
        ASSERT_EQ(chmod((folder + "/tty").c_str(), 0), 0);
    };
    struct {
        std::vector<std::string> args;  // after the options and -d, which name the device
        std::string out;
        int code;
    } cases[] = {
        { { "1", "a1", "on" }, BANNER + A1_ON + "\n", 0 },
        { { "1", "a1,a17", "on", "b2", "of" },
          BANNER + A1_ON + echo('A', 17, "ON") + echo('B', 2, "UKNOWN!") + "\n", 2 },
        { { "1", "a1", "on", "b2" }, BANNER + A1_ON + MISSING, 1 },
        { { "3", "a1", "on" }, BANNER + BAD_PORT, 1 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        run_options o{ { "--dry-run", "-d", "DEVICE" }, std::nullopt, REAL_CLOCK };
        o.args.insert(o.args.end(), c.args.begin(), c.args.end());
        o.prepare = [&](const std::string &folder) {
            locked_device(folder);
            o.args[2] = folder + "/tty";        // a path below the folder, which the run then takes
        };
        run_result r = run_kelvane(o);
        run_result simulated = run_kelvane({ c.args, std::nullopt, {} });
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(simulated.out, c.out);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(simulated.code, c.code);
        EXPECT_EQ(r.vcd, simulated.vcd) << "not the virtual clock";
        EXPECT_EQ(r.err.find("Permission denied"), std::string::npos) << r.err;
        std::string device = r.folder + "/tty";
        std::string reports;
        for (uint16_t w : frame_words(r.tr.decode("COM1")))
            reports += "COM1 (dry run of " + device + "): " + (w == 0x6000 ? "0x6000 A1 ON" : "?") + "\n";
        if (!reports.empty())
            reports = "kelvane: a dry run: nothing is sent, and " + device + " behind COM1 is not opened.\n" + reports;
        EXPECT_EQ(r.err.substr(0, reports.size()), reports);
        EXPECT_EQ(simulated.err.find("dry run"), std::string::npos);
    }
}

TEST(WaysOut, UnreadableDefinitionsFile)
{
    run_options o{ { "1", "a1", "on" }, std::nullopt, {} };
    o.housedef_folder = true;
    run_result r = run_kelvane(o);
    EXPECT_EQ(r.out, BANNER + USING + "\nError: Cannot read house definitions file house.def.");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.tr.count("PC.PIT0") + r.tr.count("COM1.DTR") + r.tr.count("COM1.RTS"), 0u);
}

TEST(WaysOut, DuplicateLineNumbersCountEveryRead)
{
    // Comment, blank and space-only lines count, and a line of 120 characters counts twice.
    const std::string file = "porch a1\nn " + std::string(118, 'y') + "\n* note\n\n   \nPORCH a4\n";
    run_result r = run_kelvane({ { "1", "a1", "on" }, file, {} });
    EXPECT_EQ(r.out, BANNER + USING + "\nError: Duplicate definition PORCH at line 7.");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.tr.count("PC.PIT0") + r.tr.count("COM1.DTR") + r.tr.count("COM1.RTS"), 0u);
}

TEST(WaysOut, SecondPortDrivesItsOwnLines)
{
    run_result r = run_kelvane({ { "2", "b2", "off" }, std::nullopt, {} });
    EXPECT_EQ(r.out, BANNER + echo('B', 2, "OFF") + "\n");
    EXPECT_EQ(event_summary(r.tr.decode("COM2")), "R 7030 7030");
    EXPECT_EQ(r.tr.count("COM1.DTR") + r.tr.count("COM1.RTS"), 0u);
}

}   // namespace
