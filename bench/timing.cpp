// Measures how closely kelvane on the real clock keeps the line timing: it sends a number of groups at
// once on the simulated port (read back from the trace) and on a fake tty (read back from the
// interposer's journal), optionally under a load of busy loops, and prints the errors of the states
// against their ticks and the CPU time the runs took. Run by hand; see --help.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "fake_tty.h"
#include "bench_options.h"
#include "fake_tty_journal.h"
#include "harness.h"
#include "platform/host/pc/pc_clock.h"

namespace {

const uint64_t FAST_DIVISOR = 1024;
const double TOO_SHORT_US = 500;
const unsigned FRAME_BITS = 40;            // the shortest bit or standby the transmitter takes

// The lines of COM1 from one change to the next.
struct line_state {
    uint64_t ns;            // when it began
    bool dtr, rts;
};

double ticks_us(double ticks)
{
    return ticks * FAST_DIVISOR * 1e6 / PIT_HZ;
}

// The changes of COM1's lines in a trace, by the wire names that the trace reader gives them.
std::vector<line_state> trace_lines(const trace &tr)
{
    const std::string dtr = "COM1.DTR", rts = "COM1.RTS";
    std::vector<line_state> states = { { 0, tr.initial.at(dtr) != 0, tr.initial.at(rts) != 0 } };
    for (const trace_change &c : tr.changes) {
        if (c.wire != dtr && c.wire != rts)
            continue;
        line_state s = states.back();
        s.ns = c.ns;
        (c.wire == dtr ? s.dtr : s.rts) = c.value != 0;
        states.push_back(s);
    }
    return states;
}

// The same from the fake device's journal: every line change of the program is one ioctl.
std::vector<line_state> journal_lines(const std::vector<log_entry> &log)
{
    std::vector<line_state> states;
    for (const log_entry &e : log)
        if (e.request == "TIOCMGET" || e.request == "TIOCMBIS" || e.request == "TIOCMBIC")
            if (states.empty() || e.dtr != states.back().dtr || e.rts != states.back().rts)
                states.push_back({ e.ns, e.dtr, e.rts });
    return states;
}

struct spread {
    size_t n = 0;
    double median = 0, p99 = 0, max = 0;    // of the errors' sizes
};

spread spread_of(std::vector<double> errors)
{
    spread s;
    s.n = errors.size();
    if (errors.empty())
        return s;
    for (double &e : errors)
        e = e < 0 ? -e : e;
    std::sort(errors.begin(), errors.end());
    s.median = errors[errors.size() / 2];
    s.p99 = errors[std::min(errors.size() - 1, errors.size() * 99 / 100)];
    s.max = errors.back();
    return s;
}

// What one run showed. A group runs from the start of its reset's power-off to the next one, or to
// the lines' drop at the end of the run; the first reset begins with the lines already down, so it
// has no visible start and its group and power-off are not counted.
struct result {
    std::vector<double> bit_errors;         // bit states and in-frame standbys against 2 ticks, in us
    double shortest = 1e30, longest = 0;    // of those, in us
    size_t too_short = 0;
    std::vector<double> off_errors;         // reset power-off against 1166 ticks
    std::vector<double> standby_errors;     // reset standby against 2332 ticks and the 6-tick pause
    std::vector<double> group_errors;       // group length against 3830 ticks, in us
    double cpu_share = 0;                   // CPU time of the run over its wall time, in percent
};

void measure(const std::vector<line_state> &states, result &r)
{
    auto powered = [](const line_state &s) { return s.dtr || s.rts; };
    auto standby = [](const line_state &s) { return s.dtr && s.rts; };
    // One line dropped between two standbys; the reset drops and raises its lines one after the
    // other, with no wait between, so it passes through such states too, but not from standby to standby.
    auto bit = [&](size_t i) {
        return i >= 1 && i + 1 < states.size() && powered(states[i]) && !standby(states[i]) &&
               standby(states[i - 1]) && standby(states[i + 1]);
    };
    uint64_t group_start = 0;
    bool in_group = false;
    unsigned bits = 0;                      // since the reset: the standby after a frame's last bit is its pause
    for (size_t i = 2; i + 1 < states.size(); i++) {
        const line_state &s = states[i];
        double us = (states[i + 1].ns - s.ns) / 1000.0;
        if (!powered(s) && powered(states[i - 1])) {
            if (in_group)
                r.group_errors.push_back((s.ns - group_start) / 1000.0 - ticks_us(3830));
            group_start = s.ns;
            in_group = true;
            bits = 0;
            r.off_errors.push_back(us - ticks_us(1166));
        } else if (standby(s) && !powered(states[i - 2]) && in_group) {
            r.standby_errors.push_back(us - ticks_us(2332 + 6));
        } else if (bit(i) || (standby(s) && bit(i - 1) && bit(i + 1) && bits % FRAME_BITS != 0)) {
            bits += bit(i);
            r.bit_errors.push_back(us - ticks_us(2));
            r.shortest = std::min(r.shortest, us);
            r.longest = std::max(r.longest, us);
            r.too_short += us < TOO_SHORT_US;
        }
    }
    const line_state &last = states.back();
    if (in_group && !powered(last) && powered(states[states.size() - 2]))
        r.group_errors.push_back((last.ns - group_start) / 1000.0 - ticks_us(3830));
}

// A kelvane on its way, with what it writes going to files in its folder.
struct run {
    std::string name, dir;
    pid_t pid = -1;
    double started = 0;
    result r;
};

void start(run &k, const std::string &program, const std::vector<std::string> &args,
           const std::map<std::string, std::string> &settings)
{
    std::vector<std::string> argtext = { program }, envtext = child_environment(settings);
    argtext.insert(argtext.end(), args.begin(), args.end());
    std::vector<char *> argv = exec_pointers(argtext), envp = exec_pointers(envtext);
    std::string out = k.dir + "/out", err = k.dir + "/err";
    k.started = monotonic_s();
    k.pid = fork();
    if (k.pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(k.dir.c_str()) != 0)
            _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

void finish(run &k)
{
    int status = 0;
    struct rusage ru;
    if (wait4(k.pid, &status, 0, &ru) != k.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(k.name + ": kelvane did not end normally; see " + k.dir);
    double wall = monotonic_s() - k.started;
    double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    k.r.cpu_share = cpu / wall * 100;
}

// Busy loops, each a process of its own that ends with this one at the latest.
std::vector<pid_t> start_load(int loops)
{
    std::vector<pid_t> pids;
    for (int n = 0; n < loops; n++) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (volatile unsigned long spin = 0;; spin++) {
            }
        }
        pids.push_back(pid);
    }
    return pids;
}

void stop_load(const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids)
        if (kill(pid, SIGKILL) == 0)
            waitpid(pid, nullptr, 0);
}

std::string cell(const char *format, double v)
{
    char text[40];
    snprintf(text, sizeof text, format, v);
    return text;
}

std::string median_max(const std::vector<double> &errors)
{
    spread s = spread_of(errors);
    return cell("%.1f", s.median) + " / " + cell("%.1f", s.max);
}

std::string extreme(const std::vector<double> &errors, bool most)
{
    if (errors.empty())
        return "-";
    return cell("%+.1f", most ? *std::max_element(errors.begin(), errors.end())
                              : *std::min_element(errors.begin(), errors.end()));
}

const char *const ROWS[] = {
    "bit states and in-frame standbys",
    "  error against 2 ticks, median (us)",
    "  error p99 (us)",
    "  error max (us)",
    "  shortest (us)",
    "  longest (us)",
    "  under 500 us",
    "reset power-off vs 1166 ticks, median/max (us)",
    "reset standby vs 2332+6 ticks, median/max (us)",
    "groups measured",
    "  shortest vs 3830 ticks (us)",
    "  longest vs 3830 ticks (us)",
    "CPU time, share of wall time (%)",
};
const size_t NROWS = sizeof ROWS / sizeof ROWS[0];

// One run's column of the table, in the order of ROWS.
std::vector<std::string> column(const result &r)
{
    spread bits = spread_of(r.bit_errors);
    return {
        cell("%.0f", bits.n), cell("%.1f", bits.median), cell("%.1f", bits.p99), cell("%.1f", bits.max),
        cell("%.1f", r.shortest), cell("%.1f", r.longest), cell("%.0f", r.too_short),
        median_max(r.off_errors), median_max(r.standby_errors),
        cell("%.0f", r.group_errors.size()), extreme(r.group_errors, false), extreme(r.group_errors, true),
        cell("%.2f", r.cpu_share),
    };
}

void print_table(const std::vector<run> &runs)
{
    std::vector<std::vector<std::string>> columns;
    printf("%-46s", "");
    for (const run &k : runs) {
        printf(" %16s", k.name.c_str());
        columns.push_back(column(k.r));
    }
    printf("\n");
    for (size_t i = 0; i < NROWS; i++) {
        printf("%-46s", ROWS[i]);
        for (const std::vector<std::string> &c : columns)
            printf(" %16s", c[i].c_str());
        printf("\n");
    }
}

void usage(FILE *to)
{
    fprintf(to,
            "Usage: timing [--groups=N] [--load[=LOOPS]] [--program=PATH] [--keep]\n"
            "Runs kelvane on the real clock, sending N groups (default 50, about 3.3 s each) at once on the\n"
            "simulated port and on a fake tty, and prints how far the bit states, standbys, resets and\n"
            "groups came from their ticks, and the CPU time the runs took.\n"
            "  -g, --groups=N      the number of groups to send\n"
            "  -l, --load[=LOOPS]  run busy loops meanwhile, by default twice as many as processors\n"
            "  -p, --program=PATH  the kelvane to measure, by default the one built beside this\n"
            "  -k, --keep          keep the runs' folders (trace, journal, output) and name them\n");
}

}

int main(int argc, char *argv[])
{
    bench_options o;
    o.groups = 50;
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // --load: busy loops, by default twice as many as processors.
    if (int status = read_bench_options(argc, argv, &o, (int)(2 * processors), 2, usage); status >= 0)
        return status;

    std::vector<std::string> args = { "1" };
    for (int n = 0; n < o.groups; n++) {
        args.push_back(std::string(1, (char)('a' + n / 16 % 16)) + std::to_string(n % 16 + 1));
        args.push_back("on");
    }

    std::vector<run> runs(2);
    runs[0].name = "simulated";
    runs[1].name = "fake tty";
    for (run &k : runs) {
        char dir[] = "/tmp/kelvane-timing-XXXXXX";
        if (!mkdtemp(dir)) {
            perror("mkdtemp");
            return 1;
        }
        k.dir = dir;
    }
    const std::string device = runs[1].dir + "/tty", journal = runs[1].dir + "/tty.log";
    fake_tty_state s;
    memset(&s, 0, sizeof s);
    s.modem = TIOCM_DSR;
    s.tio.c_cflag = B9600 | CS8 | CREAD | CLOCAL | HUPCL;
    write_file(device, std::string((const char *)&s, sizeof s));

    printf("kelvane on the real clock: %d groups, %ld processors, %s\n", o.groups, processors,
           o.load ? cell("%.0f busy loops", o.load).c_str() : "no load of its own");
    fflush(stdout);
    std::vector<pid_t> load = start_load(o.load);
    try {
        start(runs[0], o.program, args, { { "KELVANE_CLOCK", "real" }, { "KELVANE_COM1", "sim" },
                                        { "KELVANE_TRACE", runs[0].dir + "/trace.vcd" } });
        start(runs[1], o.program, args, { { "KELVANE_CLOCK", "real" }, { "KELVANE_COM1", device },
                                        { "LD_PRELOAD", FAKE_TTY_LIB }, { "FAKE_TTY_PATH", device },
                                        { "FAKE_TTY_LOG", journal } });
        for (run &k : runs)
            finish(k);
        stop_load(load);
        measure(trace_lines(parse_vcd(read_file(runs[0].dir + "/trace.vcd"))), runs[0].r);
        measure(journal_lines(parse_log(read_file(journal))), runs[1].r);
    } catch (const std::exception &e) {
        stop_load(load);
        fprintf(stderr, "timing: %s\n", e.what());
        return 1;
    }
    print_table(runs);

    unlink(lock_file("/run/lock", device).c_str());
    for (const run &k : runs) {
        if (o.keep)
            printf("%s: %s\n", k.name.c_str(), k.dir.c_str());
        else
            std::filesystem::remove_all(k.dir);
    }
    return 0;
}
