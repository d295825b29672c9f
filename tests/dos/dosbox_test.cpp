// KELVANE.COM on an emulated PC: one DOSBox session runs every case, with cm17a-monitor on COM1 and
// no COM2, and each case must give what the host build gives for the same arguments and house.def:
// the console text (but for CR LF), the exit code and the words sent. Around the cases PCSTATE.COM
// shows that the machine is left as it was: vector 8, the timer's rate, a clock that kept time.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../e2e/harness.h"
#include "child.h"

namespace {

const char LAMPS_DEF[] = "* the lamps and the porch\r\nlamps a1,a2\r\n\r\nporch b3\r\n";
const char DUPLICATE_DEF[] = "lamps a1\r\nporch b3\r\nLAMPS a2\r\n";

struct dos_case {
    std::vector<std::string> args;
    const char *housedef;       // HOUSE.DEF in the current folder, or none
    const char *otherdef = nullptr;     // OTHER.DEF beside it, or none
    const char *dos_out = nullptr;      // what only the DOS build prints after the banner; none: as the host
};

// The DOS build's help after its usage text, and its refusal of -d.
const char DOS_HELP[] = "\n"
                        "\nOptions, before <port>:"
                        "\n  -h, --help, /?     this text"
                        "\n  -V, --version      the name and the version"
                        "\n  -f, --file FILE    the house definitions file, instead of house.def"
                        "\n  --                 the end of the options"
                        "\n";
const char DOS_NO_DEVICE[] =
    "\nError: DOS drives COM1 and COM2 itself and has no option -d; kelvane -h lists the options!";

const dos_case CASES[] = {
    { {}, nullptr },                                            // the usage text
    { { "3", "a1", "on" }, LAMPS_DEF },                         // a bad port, before house.def
    { { "", "a1", "on" }, nullptr },                            // an empty port argument
    { { "2", "a1", "on" }, LAMPS_DEF },                         // no COM2 on this PC
    { { "2", "a1", "on" }, DUPLICATE_DEF },                     // a duplicate ends it before the port
    { { "1" }, LAMPS_DEF },                                     // the clock started and stopped
    { { "1", "LAMPS", "on", "b17", "off" }, LAMPS_DEF },        // a name of two groups; a bad group
    { { "1", "c3 d", "bright" }, nullptr },                     // a blank in a list; a house alone
    { { "1", "a1", "brightness", "g\"7\"", "on" }, nullptr },   // a command cut to 9; quotes
    { { "1", "e5", "off", "f6" }, nullptr },                    // the command missing after a pair
    { { "-V", "1", "a1", "on" }, nullptr },                     // the version alone
    { { "--bogus", "1", "a1", "on" }, LAMPS_DEF },              // an unknown option, before house.def
    { { "--file" }, nullptr },                                  // an option without its value
    { { "-f", "OTHER.DEF", "--", "1", "porch", "on" }, LAMPS_DEF, "porch c4\r\n" },     // -f, then --
    { { "--file=MISSING.DEF", "1" }, LAMPS_DEF },               // a file named that is not there
    { { "-h", "1" }, nullptr, nullptr, DOS_HELP },              // the help: the usage text and the options
    { { "/?" }, nullptr, nullptr, DOS_HELP },
    { { "-d", "COM1", "1", "a1", "on" }, nullptr, nullptr, DOS_NO_DEVICE },
};

const int DOSBOX_TIMEOUT_MS = 90000;
const int FAST_DIVISOR = 1024;
const int CENTISECONDS_PER_DAY = 24 * 60 * 60 * 100;

std::string find_program(const std::string &name)
{
    const char *path = getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string file = dir + "/" + name;
        if (!dir.empty() && access(file.c_str(), X_OK) == 0)
            return file;
    }
    return "";
}

// The arguments as they are typed at the DOS prompt. DOSBox's shell looks for the redirection only
// outside double quotes, so every line needs an even number of them.
std::string dos_command_line(const std::vector<std::string> &args)
{
    std::string line;
    for (const std::string &a : args) {
        std::string word;
        for (char c : a)
            word += c == '"' ? "\\\"" : std::string(1, c);
        if (a.empty() || a.find_first_of(" \t") != std::string::npos)
            word = '"' + word + '"';
        line += ' ' + word;
    }
    return line;
}

std::string crlf(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// Case n runs in folder Cn, with its console text in OUT.TXT and its exit code (0, 1, or 2 for 2
// and more) in the first line of RC.TXT.
std::string batch_file()
{
    std::string bat = "@ECHO OFF\n\\PCSTATE.COM >\\BEFORE.TXT\n";
    for (size_t n = 0; n < std::size(CASES); n++) {
        bat += "CD \\C" + std::to_string(n) + "\n";
        bat += "\\KELVANE.COM" + dos_command_line(CASES[n].args) + " >OUT.TXT\n";
        bat += "IF ERRORLEVEL 2 ECHO 2 >>RC.TXT\n"
               "IF ERRORLEVEL 1 ECHO 1 >>RC.TXT\n"
               "IF NOT ERRORLEVEL 1 ECHO 0 >>RC.TXT\n";
    }
    bat += "CD \\\n\\PCSTATE.COM >\\AFTER.TXT\n";
    return crlf(bat);
}

std::string dosbox_config(const std::string &folder, int port)
{
    return "[cpu]\n"
           "core=normal\n"
           "cputype=386\n"
           "cycles=fixed 5000\n"
           "[mixer]\n"
           "nosound=true\n"
           "[serial]\n"
           "serial1=nullmodem server:127.0.0.1 port:" + std::to_string(port) + " transparent:0\n"
           "serial2=disabled\n"
           "[autoexec]\n"
           "mount c \"" + folder + "\"\n"
           "c:\n"
           "call RUN.BAT\n"
           "exit\n";
}

struct pc_state {
    long centiseconds = -1;     // the DOS time of day
    unsigned long vector8 = 0;
    long count = -1;            // timer channel 0 just after a tick
};

pc_state read_pc_state(const std::string &path)
{
    pc_state s;
    std::istringstream in(read_file(path));
    in >> s.centiseconds >> std::hex >> s.vector8 >> std::dec >> s.count;
    return s;
}

// The monitor's lines in the form of event_summary(): "R", a word such as "6000", "V(what)"; and
// the power-off time of each reset.
std::string summary(const std::vector<std::string> &lines, std::vector<double> &off_seconds)
{
    const std::string reset = "reset, power off ", violation = "violation: ";
    std::string s;
    for (const std::string &line : lines) {
        if (!s.empty())
            s += ' ';
        if (line.rfind(reset, 0) == 0) {
            s += 'R';
            off_seconds.push_back(atof(line.c_str() + reset.size()));
        } else if (line.rfind("0x", 0) == 0) {
            s += line.substr(2, 4);
        } else if (line.rfind(violation, 0) == 0) {
            s += "V(" + line.substr(violation.size()) + ")";
        } else {
            s += "?(" + line + ")";
        }
    }
    return s;
}

class DosBox : public testing::Test {
protected:
    void SetUp() override
    {
        if (!*KELVANE_COM)
            GTEST_SKIP() << "KELVANE.COM is not built: the compiler makes no 16-bit code";
        dosbox_ = find_program("dosbox");
        if (dosbox_.empty())
            GTEST_SKIP() << "dosbox is not installed (Debian package dosbox)";
        folder_ = make_temp_folder();
    }

    void TearDown() override
    {
        if (!folder_.empty() && !HasFailure())
            remove_tree(folder_);
        else if (!folder_.empty())
            fprintf(stderr, "the session's files stay in %s\n", folder_.c_str());
    }

    std::string file(const std::string &name) const { return folder_ + "/" + name; }

    // The folder that DOSBox mounts as C:, and the session in it, with the monitor on COM1.
    void run_session(int port, double &wall_seconds)
    {
        write_file(file("KELVANE.COM"), read_file(KELVANE_COM));
        write_file(file("PCSTATE.COM"), read_file(PCSTATE_COM));
        for (size_t n = 0; n < std::size(CASES); n++) {
            std::string dir = file("C" + std::to_string(n));
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
            if (CASES[n].housedef)
                write_file(dir + "/HOUSE.DEF", CASES[n].housedef);
            if (CASES[n].otherdef)
                write_file(dir + "/OTHER.DEF", CASES[n].otherdef);
        }
        write_file(file("RUN.BAT"), batch_file());
        write_file(file("dosbox.conf"), dosbox_config(folder_, port));

        auto start = std::chrono::steady_clock::now();
        child box({ dosbox_, "-conf", file("dosbox.conf") },
                  { { "SDL_VIDEODRIVER", "dummy" }, { "SDL_AUDIODRIVER", "dummy" }, { "HOME", folder_ } },
                  file("dosbox.out"), file("dosbox.err"));
        ASSERT_EQ(box.wait(DOSBOX_TIMEOUT_MS), 0)
            << "DOSBox failed or did not end in time:\n" << read_file(file("dosbox.out"));
        wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // Each case's console text and exit code against the host build's; gives what the host's
    // transmitter received in all of them, as event_summary() puts it.
    std::string expect_cases_as_host()
    {
        std::string events;
        for (size_t n = 0; n < std::size(CASES); n++) {
            const dos_case &c = CASES[n];
            SCOPED_TRACE("case C" + std::to_string(n) + ": KELVANE.COM" + dos_command_line(c.args));
            run_options opts;
            opts.args = c.args;
            if (c.housedef)
                opts.housedef = c.housedef;
            if (c.otherdef)
                opts.files = { { "OTHER.DEF", c.otherdef } };
            opts.env = { { "KELVANE_COM2", "none" } };
            run_result host = run_kelvane(opts);
            std::string out = host.out;
            int code = host.code;
            if (c.dos_out) {
                // The help follows the usage text, which is the host's; the refusal of -d the banner.
                std::string usage = run_kelvane({ {}, std::nullopt, {} }).out;
                out = c.dos_out == DOS_HELP ? usage.substr(0, usage.size() - 1) + DOS_HELP
                                            : "\nkelvane version 1.3" + std::string(c.dos_out);
                code = c.dos_out == DOS_HELP ? 0 : 1;
            }

            std::string dir = file("C" + std::to_string(n));
            EXPECT_EQ(read_file(dir + "/OUT.TXT"), crlf(out));
            std::string rc = read_file(dir + "/RC.TXT");
            EXPECT_EQ(rc.substr(0, rc.find('\r')), std::to_string(std::min(code, 2)));

            // -h, -V and bad options bring no machine up and write no trace.
            std::vector<cm17a_event> sent = host.vcd.empty() ? std::vector<cm17a_event>{} : host.tr.decode("COM1");
            if (!sent.empty())
                events += (events.empty() ? "" : " ") + event_summary(sent);
        }
        return events;
    }

    // PCSTATE.COM before and after: the same vector 8, the timer at the standard rate, and a DOS
    // clock that went on while the groups were sent, and no faster than the wall clock.
    void expect_pc_as_before(int groups, double wall_seconds)
    {
        pc_state before = read_pc_state(file("BEFORE.TXT")), after = read_pc_state(file("AFTER.TXT"));
        ASSERT_GE(before.centiseconds, 0) << read_file(file("BEFORE.TXT"));
        ASSERT_GE(after.centiseconds, 0) << read_file(file("AFTER.TXT"));
        EXPECT_EQ(after.vector8, before.vector8) << "vector 8 is not what it was";
        EXPECT_GT(before.count, FAST_DIVISOR);
        EXPECT_GT(after.count, FAST_DIVISOR) << "timer channel 0 still runs at the fast rate";
        long elapsed = after.centiseconds - before.centiseconds;
        if (elapsed < 0)
            elapsed += CENTISECONDS_PER_DAY;
        // Each group waits three whole seconds of fast ticks, one BIOS tick for every 64 of them.
        EXPECT_GE(elapsed / 100.0, groups * 2.9) << "the DOS clock fell behind while KELVANE.COM ran";
        EXPECT_LE(elapsed / 100.0, wall_seconds + 1.0) << "the DOS clock ran ahead of the wall clock";
    }

    std::string dosbox_, folder_;
};

TEST_F(DosBox, RunsEveryCaseAsTheHostBuildAndLeavesThePcAsItWas)
{
    monitor mon(folder_);
    ASSERT_NE(mon.port(), 0) << "cm17a-monitor did not say where it listens";
    double wall_seconds = 0;
    ASSERT_NO_FATAL_FAILURE(run_session(mon.port(), wall_seconds));
    ASSERT_EQ(mon.wait(10000), 0) << "cm17a-monitor did not end with the connection";

    std::string expected = expect_cases_as_host();
    std::vector<double> off_seconds;
    std::string events = summary(mon.lines(), off_seconds);
    EXPECT_EQ(events, expected);
    std::istringstream tokens(events);
    for (std::string reset, first, second; tokens >> reset >> first >> second;) {
        EXPECT_EQ(reset, "R") << "each word comes twice after one reset: " << events;
        EXPECT_EQ(first, second) << "each word comes twice after one reset: " << events;
    }
    for (size_t k = 0; k < off_seconds.size(); k++) {
        EXPECT_GE(off_seconds[k], 0.9) << "reset " << k;
        if (k > 0) {    // the lines were down since DOSBox started before the first
            EXPECT_LE(off_seconds[k], 1.6) << "reset " << k;
        }
    }

    std::istringstream host_tokens(expected);
    int groups = 0;
    for (std::string token; host_tokens >> token;)
        groups += token == "R";
    expect_pc_as_before(groups, wall_seconds);
}

}
