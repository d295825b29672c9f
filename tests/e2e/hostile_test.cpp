// Hostile input and a broken environment, one row each: the program never hangs, crashes or loses a
// failure in silence, and what it prints, sends and leaves behind stays as for any input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "child_support.h"
#include "console_text.h"
#include "emulated.h"
#include "harness.h"
#include "house_def.h"

namespace {

// Standard error without the line of its own that qemu-user adds, where it runs, when a signal that
// dumps core ends the program.
std::string without_emulator_report(const std::string &err, int signal)
{
    const std::string report = "qemu: uncaught target signal " + std::to_string(signal) + " (";
    const size_t at = err.rfind(report);
    if (!EMULATED || at == std::string::npos || (at > 0 && err[at - 1] != '\n'))
        return err;
    return err.substr(0, at);
}

using setup_fn = std::function<void(const std::string &folder)>;

void make_link(const std::string &folder, const std::string &target)
{
    if (symlink(target.c_str(), (folder + "/house.def").c_str()) != 0)
        throw std::runtime_error("symlink failed");
}

const setup_fn LINK_TO_ZERO = [](const std::string &f) { make_link(f, "/dev/zero"); };
const setup_fn DANGLING_LINK = [](const std::string &f) { make_link(f, f + "/nowhere"); };
const setup_fn LINK_LOOP = [](const std::string &f) { make_link(f, f + "/house.def"); };
const setup_fn FIFO = [](const std::string &f) {
    if (mkfifo((f + "/house.def").c_str(), 0644) != 0)
        throw std::runtime_error("mkfifo failed");
};
// A FIFO, and a writer that gives it one definition once the program opens it. The writer is a
// child tied to the test, which ends with it should the program never open the FIFO.
const setup_fn FIFO_WITH_WRITER = [](const std::string &f) {
    FIFO(f);
    if (fork_tied() == 0) {
        int fd = open((f + "/house.def").c_str(), O_WRONLY);
        _exit(fd >= 0 && write(fd, "porch a1\n", 9) == 9 ? 0 : 1);
    }
};
const setup_fn UNREADABLE = [](const std::string &f) {
    write_file(f + "/house.def", "porch a1\n");
    chmod((f + "/house.def").c_str(), 0);
};
const setup_fn FOLDER = [](const std::string &f) { mkdir((f + "/house.def").c_str(), 0755); };
// The trace on a FIFO whose reader has opened it and never reads, with the pipe at its least, a page;
// the reader, a child tied to the test, goes once the program has.
const setup_fn STALLED_TRACE_READER = [](const std::string &f) {
    const std::string fifo = f + "/trace.fifo";
    int fd = mkfifo(fifo.c_str(), 0644) == 0 ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (fd < 0 || fcntl(fd, F_SETPIPE_SZ, 4096) < 0)
        throw std::runtime_error("no FIFO for the trace");
    if (fork_tied() == 0) {
        struct pollfd p = { fd, POLLIN, 0 };
        for (int n = 0; n < 600 && !(poll(&p, 1, 0) > 0 && (p.revents & POLLHUP)); n++)
            usleep(100000);
        _exit(0);
    }
    close(fd);
};

// A FIFO, and a writer that gives it text once the program opens it and then holds it open, so that
// the program waits to read more, until the program has closed it (or for 20 seconds). The writer is a
// child tied to the test.
setup_fn fifo_writing(const std::string &text)
{
    return [text](const std::string &f) {
        FIFO(f);
        if (fork_tied() == 0) {
            int fd = open((f + "/house.def").c_str(), O_WRONLY);
            if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size())
                _exit(1);
            struct pollfd gone = { fd, 0, 0 };     // POLLERR once no reader is left
            poll(&gone, 1, 20000);
            _exit(0);
        }
    };
}

std::string bytes(int from, int to)
{
    std::string s;
    for (int c = from; c <= to; c++)
        s += (char)c;
    return s;
}

// 40000 comment lines: more than a 16-bit count holds.
std::string megabyte_of_comments()
{
    std::string s;
    for (int k = 0; k < 40000; k++)
        s += "* a comment line of 26 ch\n";
    return s;
}

std::string groups(int n)
{
    std::string s;
    for (int k = 0; k < n; k++)
        s += std::string(k ? "," : "") + "a" + std::to_string(k % 16 + 1);
    return s;
}

// One row: the run, in the setting its builders give, and what it must give back. A row reads its
// house.def from the folder unless it gives one, runs on a pipe without a signal, and touches neither
// the port nor the timer unless it sends or touches_timer.
struct Case {
    std::string what;
    run_options run;
    std::string out;            // standard output, where it is read
    std::string err;            // a line standard error holds once, if any
    int code = 0;
    std::string words;          // what COM1 received, as event_summary gives it
    bool timer_touched = false; // the fast clock was started (and put back)

    Case &housedef(const std::string &text) { run.housedef = text; return *this; }
    Case &setup(const setup_fn &prepare) { run.prepare = prepare; return *this; }
    Case &env(const std::string &name, const std::string &value) { run.env[name] = value; return *this; }
    Case &stdout_to(decltype(run_options::stdout_to) to) { run.stdout_to = to; return *this; }
    Case &stderr_closed() { run.close_stderr = true; return *this; }
    Case &file_size_limit(long bytes) { run.file_size_limit = bytes; return *this; }
    // The signal, sent once the program waits in a blocking call, or has open_path open.
    Case &break_with(int signal, const std::string &open_path = "")
    {
        run.break_signal = signal;
        run.break_open = open_path;
        return *this;
    }
    Case &gives(const std::string &text, int exit_code) { out = text; code = exit_code; return *this; }
    Case &err_line(const std::string &line) { err = line; return *this; }
    Case &sends(const std::string &summary) { words = summary; return touches_timer(); }
    Case &touches_timer() { timer_touched = true; return *this; }
};

Case row(const std::string &what, const std::vector<std::string> &args)
{
    Case c;
    c.what = what;
    c.run.args = args;
    return c;
}

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.what;
}

const auto PIPE = run_options::OUT_PIPE;
const auto CLOSED = run_options::OUT_CLOSED;
const auto FULL = run_options::OUT_FULL;
const auto GONE = run_options::OUT_GONE;
const auto FULL_PIPE = run_options::OUT_FULL_PIPE;
const std::string A1_B2 = echo('A', 1, "ON") + echo('B', 2, "ON") + "\n";

const Case kCases[] = {
    row("house.def a link to /dev/zero, SIGINT while it is read", { "1", "a1", "on" }).setup(LINK_TO_ZERO)
        .break_with(SIGINT, "/dev/zero").gives(BANNER + USING + INTERRUPTED, 1),
    row("house.def a FIFO without a writer, SIGTERM while it is opened", { "1", "a1", "on" }).setup(FIFO)
        .break_with(SIGTERM).gives(BANNER + INTERRUPTED, 1),
    row("house.def a FIFO without a writer, SIGHUP while it is opened", { "1", "a1", "on" }).setup(FIFO)
        .break_with(SIGHUP).gives(BANNER + INTERRUPTED, 1),
    row("house.def without read permission", { "1", "porch", "on" }).setup(UNREADABLE).gives(BANNER + CANNOT_READ, 1),
    row("sixteen definitions, the sixteenth used", { "1", "n16", "on" }).housedef("* sixteen\n" + definitions(16))
        .gives(BANNER + USING + echo('A', 16, "ON") + "\n", 0).sends("R 6458 6458"),
    row("house.def a FIFO, SIGINT while it is read after fifteen definitions", { "1", "n1", "on" })
        .setup(fifo_writing(definitions(15) + "* more to come\n")).break_with(SIGINT)
        .gives(BANNER + USING + INTERRUPTED, 1),
    row("house.def a FIFO, SIGINT while it is read after twenty definitions", { "1", "n1", "on" })
        .setup(fifo_writing(definitions(20))).break_with(SIGINT).gives(BANNER + USING + INTERRUPTED, 1),
    row("a comment line longer than a read", { "1", "lamps", "on" })
        .housedef("* old list, kept for reference " + std::string(67, '.') + " lamps c9\nlamps a1\n")
        .gives(BANNER + USING + echo('A', 1, "ON") + "\n", 0).sends("R 6000 6000"),
    row("standard output on a full device", { "1", "a1", "on" }).stdout_to(FULL).gives("", 1)
        .err_line("kelvane: cannot write standard output: No space left on device").sends("R 6000 6000"),
    row("standard output closed", { "1", "a1", "on" }).stdout_to(CLOSED).gives("", 1)
        .err_line("kelvane: cannot write standard output: Bad file descriptor").sends("R 6000 6000"),
    row("standard error closed: the simulated transmitter's reports are lost, not written into the trace",
        { "1", "a1", "on" })
        .stderr_closed().gives(BANNER + echo('A', 1, "ON") + "\n", 0).sends("R 6000 6000"),
    row("the trace on a full device", { "1", "a1", "on" }).env("KELVANE_TRACE", "/dev/full")
        .gives(BANNER + echo('A', 1, "ON") + "\n", 1)
        .err_line("kelvane: cannot write the trace: No space left on device"),
    row("unit list of 99 characters", { "1", std::string(97, ',') + "b2", "on" })
        .gives(BANNER + echo('B', 2, "ON") + "\n", 0).sends("R 7010 7010"),
    row("unit list of 100 characters", { "1", std::string(98, ',') + "b2", "on" })
        .gives(BANNER + "\nError: Unit list too long; at most 99 characters!", 1).touches_timer(),
    row("unit 65537", { "1", "a65537,b2", "on" })
        .gives(BANNER + echo('A', "65537", "ON") + echo('B', 2, "ON") + "\n", 2).sends("R 7010 7010"),
    row("unit 99999999999999999999", { "1", "c99999999999999999999", "off" })
        .gives(BANNER + echo('C', "99999999999999999999", "OFF") + "\n", 2).touches_timer(),
    row("200 groups in one definition", { "1", "many", "on" }).housedef("many " + groups(200) + "\n")
        .gives(BANNER + USING + "\nError: Name too long at line 2; at most 39 characters!", 1),
    row("house.def of 1 MB, past line 32767", { "1", "porch", "on" })
        .housedef(megabyte_of_comments() + "porch a1\nPORCH a2\n")
        .gives(BANNER + USING + "\nError: Duplicate definition PORCH at line 40002.", 1),
    row("one line without a newline", { "1", "porch", "on" }).housedef("porch a1" + std::string(300, ' '))
        .gives(BANNER + USING + A1_ON + "\n", 0).sends("R 6000 6000"),
    row("NUL bytes", { "1", "por", "on", "hall", "on" }).housedef(std::string("por\0ch b1\n\0\0\nhall b2\n", 21))
        .gives(BANNER + USING + echo('B', 2, "ON") + "\n", 0).sends("R 7010 7010"),
    row("only Ctrl-Z", { "1", "a1", "on" }).housedef("\x1a").gives(BANNER + USING + echo('A', 1, "ON") + "\n", 0)
        .sends("R 6000 6000"),
    row("names of 100 characters", { "1", "a1", "on" }).housedef(std::string(100, 'n') + " a1\n")
        .gives(BANNER + USING + "\nError: Name too long at line 1; at most 39 characters!", 1),
    row("CR without LF", { "1", "porch", "on" }).housedef("porch a1\rhall b2\r")
        .gives(BANNER + USING + echo('A', 1, "ON") + echo_no_unit('A') + "\n", 2).sends("R 6000 6000"),
    row("arguments holding bytes 128 to 255", { "1", bytes(128, 191) + " b2", bytes(192, 200), bytes(201, 255), "on" })
        .gives(BANNER + echo('B', 2, "UKNOWN!") + "\n", 2).touches_timer(),
    row("house.def a folder", { "1", "a1", "on" }).setup(FOLDER).gives(BANNER + USING + CANNOT_READ, 1),
    row("house.def a FIFO with a writer", { "1", "porch", "on" }).setup(FIFO_WITH_WRITER)
        .gives(BANNER + USING + echo('A', 1, "ON") + "\n", 0).sends("R 6000 6000"),
    row("house.def a dangling link: no file", { "1", "a1", "on" }).setup(DANGLING_LINK)
        .gives(BANNER + echo('A', 1, "ON") + "\n", 0).sends("R 6000 6000"),
    row("house.def a link to itself", { "1", "a1", "on" }).setup(LINK_LOOP).gives(BANNER + CANNOT_READ, 1),
    row("standard output a pipe whose reader has gone: no SIGPIPE ends the run", { "1", "a1", "on", "b2", "on" })
        .stdout_to(GONE).gives("", 1).err_line("kelvane: cannot write standard output: Broken pipe")
        .sends("R 6000 6000 R 7010 7010"),
    // On the real clock, so that the pipe is read (once standard error has its first line) well before
    // the end, whose flush then succeeds.
    row("standard output a full pipe that does not block, read only later: a failed write mid-run counts",
        { "1", "a1", "on", "b2", "on" })
        .env("KELVANE_CLOCK", "real").stdout_to(FULL_PIPE).gives("", 1).err_line("kelvane: cannot write standard output")
        .sends("R 6000 6000 R 7010 7010"),
    row("the trace past the limit of a file's size: no SIGXFSZ ends the run", { "1", "a1", "on" })
        .env("KELVANE_TRACE", "limited.vcd").file_size_limit(2048).gives(BANNER + echo('A', 1, "ON") + "\n", 1)
        .err_line("kelvane: cannot write the trace: File too large"),
    row("the trace's reader stalled, SIGTERM while the trace is written", { "1", "a*", "on", "b*", "on" })
        .setup(STALLED_TRACE_READER).env("KELVANE_TRACE", "trace.fifo").break_with(SIGTERM)
        .gives(BANNER + echo_all('A', "ON") + INTERRUPTED, 1)
        .err_line("kelvane: the trace is given up: its reader took no more when the run was to end").touches_timer(),
};

class Hostile : public ::testing::TestWithParam<Case> {};

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST_P(Hostile, NeitherHangsNorLosesAFailure)
{
    const Case &c = GetParam();
    const int signal = c.run.break_signal;
    run_result r = run_kelvane(c.run);

    EXPECT_EQ(r.code, c.code);
    if (c.code < 0) {
        EXPECT_EQ(r.killed_by, signal) << "ends as the signal does";
    }
    if (c.run.stdout_to == PIPE) {
        EXPECT_EQ(r.out, c.out);
    }
    if (!c.err.empty()) {
        EXPECT_EQ(occurrences(r.err, c.err + "\n"), 1u) << r.err;
    }
    if (signal && !c.timer_touched) {
        EXPECT_EQ(without_emulator_report(r.err, signal), "kelvane: Error: Interrupted!\n")
            << "a break before anything is touched says no more than the console does";
    }
    if (c.run.env.count("KELVANE_TRACE"))
        return;
    ASSERT_FALSE(r.vcd.empty());
    EXPECT_EQ(r.vcd.find("House"), std::string::npos) << "console text in the trace";
    EXPECT_EQ(event_summary(r.tr.decode("COM1")), c.words);
    EXPECT_EQ(r.tr.count("PC.PIT0") > 0, c.timer_touched);
    EXPECT_EQ(r.tr.last("PC.PIT0"), 0u);
    EXPECT_EQ(r.tr.last("PC.INT08"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Inputs, Hostile, ::testing::ValuesIn(kCases));

// Every other signal whose default ends the process, while house.def (a FIFO without a writer) is
// opened: the run ends through the exit path, and then as that signal ends a process.
std::vector<Case> ending_signal_cases()
{
    std::vector<Case> cases;
    // The highest real-time signal that can be sent: under qemu-user, which has no host signal for the
    // guest's two highest (kill() refuses them), SIGRTMAX - 2.
    const int rtmax = EMULATED ? SIGRTMAX - 2 : SIGRTMAX;
    const char *rtmax_name = EMULATED ? "RTMAX-2" : "RTMAX";
    for (int sig : { SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSTKFLT,
                     SIGRTMIN, rtmax })
        cases.push_back(row(sig == SIGRTMIN ? "RTMIN" : sig == rtmax ? rtmax_name : sigabbrev_np(sig),
                            { "1", "a1", "on" }).setup(FIFO).break_with(sig).gives(BANNER + INTERRUPTED, -1));
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EndingSignals, Hostile, ::testing::ValuesIn(ending_signal_cases()));

}   // namespace
