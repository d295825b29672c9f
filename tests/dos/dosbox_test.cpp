// KELVANE.COM on an emulated PC: one DOSBox session runs every case, with cm17a-monitor on COM1 and
// no COM2, and each case must give what the host build gives for the same arguments and house.def:
// the console text (but for CR LF), the exit code and the words sent. Around the cases PCSTATE.COM
// shows that the machine is left as it was: vector 8, the timer's rate, a clock that kept time.
// Further sessions run it as DOS users meet it: in a small memory block, under a parent's timer
// handler, through a critical error, broken off by Ctrl-Break and by a Ctrl-C key typed into DOSBox's
// window.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_text.h"
#include "harness.h"
#include "house_def.h"
#include "link_map.h"
#include "monitor.h"

namespace {

const char LAMPS_DEF[] = "* the lamps and the porch\r\nlamps a1,a2\r\n\r\nporch b3\r\n";
const char DUPLICATE_DEF[] = "lamps a1\r\nporch b3\r\nLAMPS a2\r\n";

// 64 and 65 definitions of house B, in the table's memory, which DOS gives the program.
const std::string DEFS_64 = definitions(64, 'b', "\r\n"), DEFS_65 = definitions(65, 'b', "\r\n");

struct dos_case {
    std::vector<std::string> args;
    const char *housedef;       // HOUSE.DEF in the current folder, or none
    const char *otherdef = nullptr;     // OTHER.DEF beside it, or none
    const char *dos_out = nullptr;      // what only the DOS build prints after the banner; none: as the host
    bool housedef_folder = false;       // HOUSE.DEF is a folder
    // The mode of PARENT.COM to run it under, which passes on arguments without blanks or quotes
    // and adds its report to the console text; none: run from the batch file.
    const char *parent = nullptr;
};

// The DOS build's help after its usage text, and its refusals of -d and -n.
const char DOS_HELP[] = "\n"
                        "\nOptions, before <port>:"
                        "\n  -h, --help, /?     this text"
                        "\n  -V, --version      the name and the version"
                        "\n  -f, --file FILE    the house definitions file, instead of house.def"
                        "\n  --                 the end of the options"
                        "\n";
const char DOS_NO_DEVICE[] =
    "\nError: DOS drives COM1 and COM2 itself and has no option -d; kelvane -h lists the options!";
const char DOS_NO_DRY_RUN[] = "\nError: DOS has no dry run and no option --dry-run; kelvane -h lists the options!";
const char DOS_NO_DEVICE_ABBREVIATED[] =
    "\nError: DOS drives COM1 and COM2 itself and has no option --dev; kelvane -h lists the options!";
const char DOS_NO_DRY_RUN_IN_CLUSTER[] = "\nError: DOS has no dry run and no option -n; kelvane -h lists the options!";

const dos_case CASES[] = {
    { {}, nullptr },                                            // the usage text
    { { "3", "a1", "on" }, LAMPS_DEF },                         // a bad port, before house.def
    { { "", "a1", "on" }, nullptr },                            // an empty port argument
    { { "2", "a1", "on" }, LAMPS_DEF },                         // no COM2 on this PC
    { { "2", "a1", "on" }, DUPLICATE_DEF },                     // a duplicate ends it before the port
    { { "1" }, LAMPS_DEF },                                     // the clock started and stopped
    { { "1", "LAMPS", "on", "b17", "off" }, LAMPS_DEF },        // a name of two groups; a bad group
    { { "1", "a1,a0,q1,a17", "of", "a2,q1", "on", "lamsp", "on" }, LAMPS_DEF },    // every kind skipped: 2
    { { "1", "n64", "on" }, DEFS_64.c_str() },                  // 64 definitions, the last used
    { { "1", "n1", "on" }, DEFS_65.c_str() },                   // a 65th: an error before anything is sent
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
    { { "--dry-run", "1", "a1", "on" }, nullptr, nullptr, DOS_NO_DRY_RUN },
    // A house.def that is there but cannot be opened is no missing file; DOS does not open a folder.
    { { "1", "lamps", "on" }, nullptr, nullptr, "\nError: Cannot read house definitions file house.def.", true },
    { { "--help=now" }, nullptr },                              // a value for an option without one
    { { "--file=", "1" }, LAMPS_DEF },                          // an empty value
    { { "-fOTHER.DEF", "1", "porch", "up" }, LAMPS_DEF, "porch c4\r\n" },        // a value attached
    // Long options abbreviated, short ones in clusters, as the host reads them.
    { { "--vers", "1", "a1", "on" }, nullptr },                 // the version
    { { "-hV" }, nullptr, nullptr, DOS_HELP },                  // the first of a cluster ends the options
    { { "-Vx", "1" }, nullptr },
    { { "--fi=OTHER.DEF", "1" }, LAMPS_DEF, "porch c4\r\n" },   // a value after an abbreviation
    { { "--d", "1" }, nullptr },                                // --device or --dry-run: unknown
    { { "--versions" }, nullptr },                              // no option's name begins so
    { { "-qV", "1" }, nullptr },                                // an unknown option in a cluster, by itself
    { { "--dev", "COM1", "1" }, nullptr, nullptr, DOS_NO_DEVICE_ABBREVIATED },    // refused however written
    { { "-nV" }, nullptr, nullptr, DOS_NO_DRY_RUN_IN_CLUSTER },
    // A parent's count of 255 for a tail of 127 characters, the last of them the n of "on".
    { { "1", "b17", "on" }, nullptr, nullptr, nullptr, false, "tail255" },
    // DOS cannot tell whether house.def is there, which is no missing file; a read that fails.
    { { "1", "a1", "on" }, nullptr, nullptr, "\nError: Cannot read house definitions file house.def.", false,
      "fail43" },
    { { "1", "lamps", "on" }, LAMPS_DEF, nullptr,
      "\nUsing house definitions file house.def.\nError: Cannot read house definitions file house.def.",
      false, "fail3f" },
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

// The lines of a batch file that record the exit code of the line before: 0, 1, 2, or 3 for 3 and
// more, in the first line of the file.
std::string record_exit_code(const std::string &file)
{
    return "IF ERRORLEVEL 3 ECHO 3 >>" + file + "\n"
           "IF ERRORLEVEL 2 ECHO 2 >>" + file + "\n"
           "IF ERRORLEVEL 1 ECHO 1 >>" + file + "\n"
           "IF NOT ERRORLEVEL 1 ECHO 0 >>" + file + "\n";
}

// Case n runs in folder Cn, with its console text in OUT.TXT and its exit code (0, 1, 2, or 3 for 3
// and more) in the first line of RC.TXT.
std::string batch_file()
{
    std::string bat = "@ECHO OFF\n\\PCSTATE.COM >\\BEFORE.TXT\n";
    for (size_t n = 0; n < std::size(CASES); n++) {
        bat += "CD \\C" + std::to_string(n) + "\n";
        if (CASES[n].parent)
            bat += "\\PARENT.COM 0 " + std::string(CASES[n].parent) + " ";
        bat += "\\KELVANE.COM" + dos_command_line(CASES[n].args) + " >OUT.TXT\n";
        bat += record_exit_code("RC.TXT");
    }
    bat += "CD \\\n\\PCSTATE.COM >\\AFTER.TXT\n";
    return crlf(bat);
}

// A PC with cm17a-monitor on COM1 (or, for port 0, no COM1) and no COM2, which runs RUN.BAT.
std::string dosbox_config(const std::string &folder, int port)
{
    std::string serial1 = port ? "nullmodem server:127.0.0.1 port:" + std::to_string(port) + " transparent:0"
                               : "disabled";
    return "[cpu]\n"
           "core=normal\n"
           "cputype=386\n"
           "cycles=fixed 5000\n"
           "[mixer]\n"
           "nosound=true\n"
           "[serial]\n"
           "serial1=" + serial1 + "\n"
           "serial2=disabled\n"
           "[autoexec]\n"
           "mount c \"" + folder + "\"\n"
           "c:\n"
           "call RUN.BAT\n"
           "exit\n";
}

// The paragraphs of memory that KELVANE.COM needs, from the link map beside it.
unsigned program_paragraphs()
{
    return link_map_value("program_paragraphs =");
}

std::string hex(unsigned v)
{
    std::ostringstream out;
    out << std::uppercase << std::hex << v;
    return out.str();
}

// The first line of a file, without its line end.
std::string first_line(const std::string &text)
{
    return text.substr(0, text.find_first_of("\r\n"));
}

// What the host build prints and sends for the arguments, with no COM2 and no house.def.
run_result host_run(const std::vector<std::string> &args)
{
    run_options opts;
    opts.args = args;
    opts.env = { { "KELVANE_COM2", "none" } };
    return run_kelvane(opts);
}

struct pc_state {
    long centiseconds = -1;     // the DOS time of day
    unsigned long vector8 = 0;
    long count = -1;            // timer channel 0 just after a tick
    std::string key;            // the key waiting in the BIOS keyboard buffer, in hex, or "none"
};

pc_state read_pc_state(const std::string &path)
{
    pc_state s;
    std::istringstream in(read_file(path));
    in >> s.centiseconds >> std::hex >> s.vector8 >> std::dec >> s.count >> s.key;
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

// The session after a break: PCSTATE.COM, then a second run that must send as the host build does.
const std::vector<std::string> FIVE_GROUPS = {
    "1", "a1", "on", "b2", "on", "c3", "on", "d4", "on", "e5", "on",
};
const std::vector<std::string> SECOND_RUN = { "1", "a1", "on" };

std::string after_break_batch()
{
    return "\\PCSTATE.COM >AFTER.TXT\n\\KELVANE.COM" + dos_command_line(SECOND_RUN) + " >SECOND.TXT\n" +
           record_exit_code("RC2.TXT");
}

// PARENT.COM's last line when the child left vectors 8, 1Bh, 23h and 24h as it found them.
const std::string VECTORS_KEPT = "\r\nvectors 8, 1Bh, 23h and 24h at its exit call: as it found them\r\n";

class DosBox : public testing::Test {
protected:
    void SetUp() override
    {
        if (!*KELVANE_COM)
            GTEST_SKIP() << "KELVANE.COM is not built: the compiler makes no 16-bit code";
        dosbox_ = find_program("dosbox");
        if (dosbox_.empty())
            GTEST_SKIP() << "dosbox is not installed (Debian package dosbox)";
        folder_ = make_temp_folder("dos");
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
        for (size_t n = 0; n < std::size(CASES); n++) {
            std::string dir = file("C" + std::to_string(n));
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
            if (CASES[n].housedef)
                write_file(dir + "/HOUSE.DEF", CASES[n].housedef);
            if (CASES[n].housedef_folder) {
                ASSERT_EQ(mkdir((dir + "/HOUSE.DEF").c_str(), 0755), 0);
            }
            if (CASES[n].otherdef)
                write_file(dir + "/OTHER.DEF", CASES[n].otherdef);
        }
        run_dosbox(batch_file(), port, wall_seconds);
    }

    // DOSBox with the programs in C:\ running batch, headless or, with a display, in a window; during
    // is called once it has started.
    void run_dosbox(const std::string &batch, int port, double &wall_seconds,
                    const std::string &display = "", const std::function<void()> &during = {})
    {
        for (const char *name : { "PCSTATE.COM", "PARENT.COM", "IRQREGS.COM" })
            write_file(file(name), read_file(std::string(DOS_PROGRAMS) + "/" + name));
        write_file(file("KELVANE.COM"), read_file(KELVANE_COM));
        // mov sp, 0x100; mov ax, 0x4C00; int 0x21: a program that writes nothing past its PSP.
        write_file(file("NOTHING.COM"), std::string("\xBC\x00\x01\xB8\x00\x4C\xCD\x21", 8));
        write_file(file("RUN.BAT"), crlf(batch));
        write_file(file("dosbox.conf"), dosbox_config(folder_, port));

        std::map<std::string, std::string> env = { { "SDL_AUDIODRIVER", "dummy" }, { "HOME", folder_ } };
        if (display.empty())
            env["SDL_VIDEODRIVER"] = "dummy";
        else
            env["DISPLAY"] = display;
        auto start = std::chrono::steady_clock::now();
        child box({ dosbox_, "-conf", file("dosbox.conf") }, env, file("dosbox.out"), file("dosbox.err"));
        if (during)
            during();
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
                                            : BANNER + c.dos_out;
                code = c.dos_out == DOS_HELP ? 0 : 1;
            }

            out = crlf(out);
            if (c.parent)
                out += "\r\nexit code " + std::to_string(code) + VECTORS_KEPT;
            std::string dir = file("C" + std::to_string(n));
            EXPECT_EQ(read_file(dir + "/OUT.TXT"), out);
            std::string rc = read_file(dir + "/RC.TXT");
            EXPECT_EQ(rc.substr(0, rc.find('\r')), std::to_string(std::min(code, 3)));

            // -h, -V and bad options bring no machine up and write no trace; what only the DOS build
            // prints ends it before the port.
            std::vector<cm17a_event> sent =
                host.vcd.empty() || c.dos_out ? std::vector<cm17a_event>{} : host.tr.decode("COM1");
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

    // The broken-off run's console text and what the monitor saw; then the machine and the second run.
    void expect_broken_off(const std::string &out, const std::vector<std::string> &monitor_lines,
                           double wall_seconds)
    {
        EXPECT_EQ(out.rfind("\r\nkelvane version 1.3\r\n", 0), 0u) << out;
        const std::string interrupted = "\r\nError: Interrupted!";
        ASSERT_GE(out.size(), interrupted.size()) << out;
        EXPECT_EQ(out.substr(out.size() - interrupted.size()), interrupted) << out;
        size_t echoes = 0;
        for (size_t at = 0; (at = out.find("\r\nHouse ", at)) != std::string::npos; at++)
            echoes++;
        EXPECT_LT(echoes, 5u) << "the break came after the last group: " << out;

        run_result host = host_run(SECOND_RUN);
        std::vector<double> off_seconds;
        std::string events = summary(monitor_lines, off_seconds);
        std::string second = event_summary(host.tr.decode("COM1"));
        ASSERT_GE(events.size(), second.size()) << events;
        EXPECT_EQ(events.substr(events.size() - second.size()), second) << "the second run: " << events;
        EXPECT_EQ(read_file(file("SECOND.TXT")), crlf(host.out));
        EXPECT_EQ(first_line(read_file(file("RC2.TXT"))), "0");
        expect_pc_as_before(0, wall_seconds);
    }

    // KELVANE.COM sends A1 ON and B2 OFF under PARENT.COM in the given mode as the host build does;
    // PARENT.COM reports line for the mode and the vectors as the child found them, and the PC is
    // as it was.
    void expect_sent_under_parent(const std::string &mode, const std::string &line)
    {
        const std::vector<std::string> args = { "1", "a1", "on", "b2", "off" };
        monitor mon(folder_);
        ASSERT_NE(mon.port(), 0) << "cm17a-monitor did not say where it listens";
        double wall_seconds = 0;
        ASSERT_NO_FATAL_FAILURE(run_dosbox("@ECHO OFF\n\\PCSTATE.COM >BEFORE.TXT\n\\PARENT.COM 0 " + mode +
                                               " \\KELVANE.COM" + dos_command_line(args) +
                                               " >OUT.TXT\n\\PCSTATE.COM >AFTER.TXT\n",
                                           mon.port(), wall_seconds));
        ASSERT_EQ(mon.wait(10000), 0) << "cm17a-monitor did not end with the connection";

        run_result host = host_run(args);
        EXPECT_EQ(read_file(file("OUT.TXT")),
                  crlf(host.out) + "\r\nexit code " + std::to_string(host.code) + line + VECTORS_KEPT);
        std::vector<double> off_seconds;
        EXPECT_EQ(summary(mon.lines(), off_seconds), event_summary(host.tr.decode("COM1")));
        expect_pc_as_before(2, wall_seconds);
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


// PARENT.COM's report: its text from "exit code" on, apart from what the child printed before.
struct parent_report {
    std::string child_text, exit_line, rest;
};

parent_report parent_report_of(const std::string &out)
{
    parent_report r;
    size_t at = out.find("\r\nexit code ");
    if (at == std::string::npos)
        return { out, "", "" };
    size_t end = out.find("\r\n", at + 2);
    r.child_text = out.substr(0, at);
    r.exit_line = out.substr(at + 2, end - at - 2);
    r.rest = out.substr(end);
    return r;
}

TEST_F(DosBox, RunsInASmallMemoryBlockOrSaysItIsTooSmallWithoutWritingPastIt)
{
    const unsigned need = program_paragraphs();
    ASSERT_GT(need, 0u) << "no program_paragraphs in " << KELVANE_COM << ".map";
    // The smallest block that DOS loads the file into (DOSBox wants the file's size in paragraphs,
    // rounded down, and 0x21 more: seen with sizes that are and are not a multiple of 16), blocks
    // where a .COM that did not look at its memory overran it, one short of what it needs; what it
    // needs, and 64 KiB.
    const unsigned load = read_file(KELVANE_COM).size() / 16 + 0x21;
    std::vector<unsigned> holes = { load };
    for (unsigned small : { 0x300, 0x400 })
        if (small > load && small < need - 1)
            holes.push_back(small);
    holes.insert(holes.end(), { need - 1, need, 0x1000 });
    const std::vector<std::string> args = { "1", "a1", "on" };
    monitor mon(folder_);
    ASSERT_NE(mon.port(), 0) << "cm17a-monitor did not say where it listens";
    std::string batch = "@ECHO OFF\n";
    for (unsigned h : holes) {
        batch += "\\PARENT.COM " + hex(h) + " run \\NOTHING.COM >N" + hex(h) + ".TXT\n";
        batch += "\\PARENT.COM " + hex(h) + " run \\KELVANE.COM" + dos_command_line(args) + " >K" + hex(h) +
                 ".TXT\n";
    }
    double wall_seconds = 0;
    ASSERT_NO_FATAL_FAILURE(run_dosbox(batch, mon.port(), wall_seconds));
    ASSERT_EQ(mon.wait(10000), 0) << "cm17a-monitor did not end with the connection";

    run_result host = host_run(args);
    std::string sent;
    for (unsigned h : holes) {
        SCOPED_TRACE("a hole of " + hex(h) + " paragraphs; KELVANE.COM needs " + hex(need));
        // What DOS's loader writes past a small block (DOSBox puts SP at 0xFFFE, whatever the block's
        // size) is what a program changes that writes nothing itself.
        parent_report nothing = parent_report_of(read_file(file("N" + hex(h) + ".TXT")));
        parent_report kelvane = parent_report_of(read_file(file("K" + hex(h) + ".TXT")));
        ASSERT_EQ(nothing.exit_line, "exit code 0") << nothing.child_text;
        EXPECT_NE(nothing.rest.find("; blocks freed: yes" + VECTORS_KEPT), std::string::npos) << nothing.rest;
        if (h < need) {
            EXPECT_EQ(kelvane.child_text, "\r\nError: Not enough memory!");
            EXPECT_EQ(kelvane.exit_line, "exit code 1");
        } else {
            EXPECT_EQ(kelvane.child_text, crlf(host.out));
            EXPECT_EQ(kelvane.exit_line, "exit code " + std::to_string(host.code));
            sent += (sent.empty() ? "" : " ") + event_summary(host.tr.decode("COM1"));
        }
        EXPECT_EQ(kelvane.rest, nothing.rest) << "bytes past the block that DOS did not write";
    }
    EXPECT_EQ(read_file(file("N1000.TXT")).find("\r\n0 bytes changed"), 13u)
        << "a block of 64 KiB and more gets nothing written past it";
    std::vector<double> off_seconds;
    EXPECT_EQ(summary(mon.lines(), off_seconds), sent);
}

TEST_F(DosBox, KeepsEveryRegisterOfTheCodeThatATickInterrupts)
{
    double wall_seconds = 0;
    ASSERT_NO_FATAL_FAILURE(run_dosbox("@ECHO OFF\n\\PCSTATE.COM >BEFORE.TXT\n\\IRQREGS.COM >IRQ.TXT\n"
                                       "\\PCSTATE.COM >AFTER.TXT\n",
                                       0, wall_seconds));
    std::string out = read_file(file("IRQ.TXT"));
    std::smatch m;
    std::regex kept("\r\n([0-9]+) ticks, 0 wake-ups left, 0 registers changed\r\n");
    ASSERT_TRUE(std::regex_match(out, m, kept)) << out;
    EXPECT_GE(std::stoi(m[1]), 350) << "each wake-up of hlt but a few comes from a tick";
    expect_pc_as_before(0, wall_seconds);
}

TEST_F(DosBox, TakesATickThatNestsInTheHandlerItHandsOnTo)
{
    expect_sent_under_parent("nest", "\r\nticks of the child's nested in its own: some");
}

TEST_F(DosBox, EndsOnCtrlBreakWithTheTimerAndTheVectorsPutBack)
{
    // DOSBox does nothing for the Ctrl-Break key; PARENT.COM does from the timer's interrupt what the
    // BIOS does from the keyboard's, in two runs: INT 1Bh, and the key that goes into the buffer.
    monitor mon(folder_);
    ASSERT_NE(mon.port(), 0) << "cm17a-monitor did not say where it listens";
    double wall_seconds = 0;
    std::string batch = "@ECHO OFF\n\\PCSTATE.COM >BEFORE.TXT\n";
    for (const char *mode : { "BREAK", "BREAKKEY" })    // the output file named by the mode
        batch += "\\PARENT.COM 0 " + std::string(mode) + " \\KELVANE.COM" + dos_command_line(FIVE_GROUPS) +
                 " >" + mode + ".TXT\n";
    ASSERT_NO_FATAL_FAILURE(run_dosbox(batch + after_break_batch(), mon.port(), wall_seconds));
    ASSERT_EQ(mon.wait(10000), 0) << "cm17a-monitor did not end with the connection";

    for (const char *run : { "BREAK", "BREAKKEY" }) {
        SCOPED_TRACE(run);
        parent_report r = parent_report_of(read_file(file(std::string(run) + ".TXT")));
        EXPECT_EQ(r.exit_line, "exit code 1");
        EXPECT_EQ(r.rest, VECTORS_KEPT);
        expect_broken_off(r.child_text, mon.lines(), wall_seconds);
    }
    EXPECT_EQ(read_pc_state(file("AFTER.TXT")).key, "none") << "the Ctrl-Break key stayed in the buffer";
}

TEST_F(DosBox, AnswersACriticalErrorWithFailAndGoesOn)
{
    // DOSBox raises no INT 24h by itself; PARENT.COM raises it from the timer's interrupt, as DOS
    // does when a drive is not ready, while KELVANE.COM waits in its first reset. Fail lets the
    // program end through exit, where DOS's Abort would leave vectors 8 and 1Bh and the fast timer.
    expect_sent_under_parent("critical", "\r\ncritical error answered 3 by the child's handler");
}

TEST_F(DosBox, HandsACriticalErrorThatMayNotFailToTheHandlerItFound)
{
    // Where DOS allows no Fail for an error, it takes Fail for Abort; such an error goes on to the
    // handler that was there before, here PARENT.COM's, whose answer Retry comes back: neither the
    // drive's number C: (2) in AL nor the child's own Fail (3).
    expect_sent_under_parent("unfailing", "\r\ncritical error answered 1 by the child's handler");
}

TEST_F(DosBox, LeavesCriticalErrorsToDosBeforeVersion31)
{
    // DOS before 3.1 has no Fail; there DOS's own handler stays, and asks the user. PARENT.COM,
    // with the same DOS layer, keeps DOSBox's own there too.
    struct version_case {
        const char *ver;        // as VER SET takes it
        const char *answered_by;
        const char *answer;     // none: what DOSBox's handler gives
    };
    const version_case versions[] = {
        { "2 11", "the handler it found", nullptr },
        { "3 0", "the handler it found", nullptr },
        { "3 10", "the child's handler", "3" },
    };
    const std::vector<std::string> args = { "1", "a1", "on" };
    monitor mon(folder_);
    ASSERT_NE(mon.port(), 0) << "cm17a-monitor did not say where it listens";
    std::string batch = "@ECHO OFF\n";
    for (size_t n = 0; n < std::size(versions); n++)
        batch += "VER SET " + std::string(versions[n].ver) + "\n\\PARENT.COM 0 critical \\KELVANE.COM" +
                 dos_command_line(args) + " >V" + std::to_string(n) + ".TXT\n";
    double wall_seconds = 0;
    ASSERT_NO_FATAL_FAILURE(run_dosbox(batch, mon.port(), wall_seconds));
    ASSERT_EQ(mon.wait(10000), 0) << "cm17a-monitor did not end with the connection";

    run_result host = host_run(args);
    std::string sent;
    for (size_t n = 0; n < std::size(versions); n++) {
        SCOPED_TRACE(std::string("DOS version ") + versions[n].ver);
        parent_report r = parent_report_of(read_file(file("V" + std::to_string(n) + ".TXT")));
        EXPECT_EQ(r.child_text, crlf(host.out));
        EXPECT_EQ(r.exit_line, "exit code " + std::to_string(host.code));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.rest, m, std::regex("\r\ncritical error answered (-?[0-9]+) by (.*)" +
                                                           VECTORS_KEPT)))
            << r.rest;
        EXPECT_EQ(m[2].str(), versions[n].answered_by);
        if (versions[n].answer) {
            EXPECT_EQ(m[1].str(), versions[n].answer);
        }
        sent += (sent.empty() ? "" : " ") + event_summary(host.tr.decode("COM1"));
    }
    std::vector<double> off_seconds;
    EXPECT_EQ(summary(mon.lines(), off_seconds), sent);
}

// Writes text to a file that takes it in one write, as /proc/self/uid_map does.
bool write_once(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
    if (fd >= 0)
        close(fd);
    return written;
}

// Puts this process, and what it starts from then on, in namespaces of its own: a network, where the
// loopback interface is up for the monitor and the X server's abstract socket is the only one, and
// an empty /tmp/.X11-unix, so that no other X server on the machine has or takes a display there.
// Gives why not when the system does not allow it.
std::string enter_own_display_namespaces()
{
    const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    const char *sockets = "/tmp/.X11-unix";
    if (mkdir(sockets, 01777) == 0)     // the folder that X servers make, to mount on
        chmod(sockets, 01777);
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
        return std::string("unshare: ") + strerror(errno);
    if (!write_once("/proc/self/setgroups", "deny") || !write_once("/proc/self/uid_map", "0 " + uid + " 1") ||
        !write_once("/proc/self/gid_map", "0 " + gid + " 1"))
        return std::string("the user namespace's maps: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", sockets, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return std::string("a tmpfs on ") + sockets + ": " + strerror(errno);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo = {};
    strcpy(lo.ifr_name, "lo");
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &lo) == 0;
    if (s >= 0)
        close(s);
    return up ? "" : std::string("the loopback interface: ") + strerror(errno);
}

// An X server of its own for DOSBox's window, on a display number that it picks itself: in
// namespaces of its own where the system allows them (as a child process that tries first finds),
// where it needs no lock file; else among the machine's other X servers. It does not reset when its
// last client leaves: SDL opens the display, closes it and opens it again, and an open during the
// reset fails ("Couldn't open X11 display").
std::vector<std::string> xvfb_argv(const std::string &xvfb)
{
    pid_t probe = fork();
    if (probe == 0) {
        std::string why = enter_own_display_namespaces();
        if (!why.empty())
            fprintf(stderr, "Xvfb shares the machine's displays: %s\n", why.c_str());
        _exit(why.empty() ? 0 : 1);
    }
    int status = 0;
    if (probe < 0 || waitpid(probe, &status, 0) != probe || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return { xvfb, "-displayfd", "1", "-nolisten", "tcp", "-noreset" };
    std::string why = enter_own_display_namespaces();
    if (!why.empty())
        throw std::runtime_error("namespaces of its own, after a child had them: " + why);
    return { xvfb, "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-nolock" };
}

class x_server {
public:
    x_server(const std::string &xvfb, const std::string &folder)
        : out_(folder + "/xvfb.out"), proc_(xvfb_argv(xvfb), {}, out_, folder + "/xvfb.err")
    {
        for (int waited = 0; display_.empty() && waited < 10000; waited += 10) {
            std::string said = read_file(out_);
            if (said.find('\n') != std::string::npos)
                display_ = ":" + first_line(said);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const std::string &display() const { return display_; }     // empty when it did not say

private:
    std::string out_;
    child proc_;
    std::string display_;
};

TEST_F(DosBox, EndsOnACtrlCKeyTypedIntoItsWindow)
{
    std::string xvfb = find_program("Xvfb"), xdotool = find_program("xdotool");
    if (xvfb.empty() || xdotool.empty())
        GTEST_SKIP() << "Xvfb or xdotool is not installed (Debian packages xvfb and xdotool)";
    x_server x(xvfb, folder_);
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not say its display";
    monitor mon(folder_);
    ASSERT_NE(mon.port(), 0) << "cm17a-monitor did not say where it listens";

    // Ctrl-C goes to the focused window once the first word has come: in the middle of the run.
    // Then, in the second run, a key that must stay in the keyboard buffer.
    std::map<std::string, std::string> env = { { "DISPLAY", x.display() } };
    auto xdotool_run = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv = { xdotool };
        argv.insert(argv.end(), args.begin(), args.end());
        child tool(argv, env, file("xdotool.out"), file("xdotool.err"));
        EXPECT_EQ(tool.wait(10000), 0) << read_file(file("xdotool.err"));
    };
    auto wait_for_lines = [&](const std::string &start, size_t n) {
        for (int waited = 0; waited < 60000; waited += 20) {
            std::vector<std::string> lines = mon.lines();
            if ((size_t)std::count_if(lines.begin(), lines.end(),
                                      [&](const std::string &l) { return l.rfind(start, 0) == 0; }) >= n)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the monitor printed no " << n << " lines starting with " << start;
    };
    auto type_keys = [&] {
        wait_for_lines("0x", 1);
        xdotool_run({ "search", "--sync", "--name", "DOSBox", "windowfocus", "--sync", "%1" });
        xdotool_run({ "key", "ctrl+c" });
        wait_for_lines("reset", 2);
        xdotool_run({ "key", "x" });
    };
    double wall_seconds = 0;
    ASSERT_NO_FATAL_FAILURE(run_dosbox("@ECHO OFF\n\\PCSTATE.COM >BEFORE.TXT\n\\KELVANE.COM" +
                                           dos_command_line(FIVE_GROUPS) + " >OUT.TXT\n" +
                                           record_exit_code("RC1.TXT") + after_break_batch() +
                                           "\\PCSTATE.COM >KEYS.TXT\n",
                                       mon.port(), wall_seconds, x.display(), type_keys));
    ASSERT_EQ(mon.wait(10000), 0) << "cm17a-monitor did not end with the connection";

    EXPECT_EQ(first_line(read_file(file("RC1.TXT"))), "1");
    expect_broken_off(read_file(file("OUT.TXT")), mon.lines(), wall_seconds);
    EXPECT_EQ(read_pc_state(file("AFTER.TXT")).key, "none") << "the Ctrl-C key stayed in the buffer";
    EXPECT_EQ(read_pc_state(file("KEYS.TXT")).key, "2d78") << "the x typed in the second run";
}

}
