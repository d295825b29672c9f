// Measures what the user of the real clock gets: how late each line change comes at the program's port
// write (from the trace) and at the device (from the fake tty's journal), against the tick grid that
// starts at the divisor's write, with the worst interval between two changes; in three windows
// (kelvane alone, beside cyclictest as it runs by default, beside cyclictest --laptop), with the CPU
// time of each run. Run by hand; see --help.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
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

const uint32_t FAST_DIVISOR = 1024;
const double PERIOD_NS = 1e9 * FAST_DIVISOR / PIT_HZ;

// The signals that end the bench; they are taken by sigwaitinfo, with SIGCHLD, never by a handler.
const int ENDING[] = { SIGINT, SIGTERM, SIGHUP };

struct interrupted {
    int sig;
};

sigset_t waited_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    for (int sig : ENDING)
        sigaddset(&set, sig);
    return set;
}

// The children running, which end with the bench however it ends: each also dies when the bench does
// (PR_SET_PDEATHSIG), and the bench stops them when it is asked to end.
class children {
public:
    // Asks each to end, as a user would, and kills those that have not after five seconds.
    ~children()
    {
        for (auto &c : running_)
            kill(c.first, SIGTERM);
        for (int n = 0; n < 50 && !running_.empty(); n++) {
            for (auto c = running_.begin(); c != running_.end();)
                c = waitpid(c->first, nullptr, WNOHANG) == c->first ? running_.erase(c) : std::next(c);
            if (!running_.empty())
                sleep_ms(100);
        }
        for (auto &c : running_)
            kill(c.first, SIGKILL);
        for (auto &c : running_)
            waitpid(c.first, nullptr, 0);
    }

    // Starts argv with env added, its output into out and err (empty: /dev/null), in dir.
    pid_t start(std::vector<std::string> args, const std::map<std::string, std::string> &env,
                const std::string &out, const std::string &err, const std::string &dir)
    {
        std::vector<std::string> envtext = child_environment(env);
        std::vector<char *> argv = exec_pointers(args), envp = exec_pointers(envtext);
        pid_t pid = fork();
        if (pid < 0)
            throw std::runtime_error(std::string("fork: ") + strerror(errno));
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            int o = open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.empty() ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.c_str()) != 0)
                _exit(127);
            execvpe(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        running_[pid] = monotonic_s();
        return pid;
    }

    // Waits for pid to end, taking SIGCHLD and the ending signals; throws interrupted at one of those.
    // Answers its wait status, its CPU time and voluntary context switches, its wall time.
    int wait(pid_t pid, double *cpu_s, long *switches, double *wall_s)
    {
        sigset_t set = waited_signals();
        for (;;) {
            int status;
            rusage ru;
            if (wait4(pid, &status, WNOHANG, &ru) == pid) {
                *wall_s = monotonic_s() - running_[pid];
                running_.erase(pid);
                *cpu_s = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                         ru.ru_stime.tv_usec / 1e6;
                *switches = ru.ru_nvcsw;
                return status;
            }
            siginfo_t info;
            int sig = sigwaitinfo(&set, &info);
            if (sig > 0 && sig != SIGCHLD)
                throw interrupted{ sig };
        }
    }

    // Stops pid with sig and waits for it.
    int stop(pid_t pid, int sig)
    {
        kill(pid, sig);
        double cpu, wall;
        long switches;
        return wait(pid, &cpu, &switches, &wall);
    }

private:
    std::map<pid_t, double> running_;   // by pid, when it started
};

// A folder for the runs' files, removed with everything in it at the end unless kept.
struct scratch {
    std::string dir = make_temp_folder("clock_bench");
    bool keep = false;

    ~scratch()
    {
        if (keep)
            fprintf(stderr, "clock_bench: the runs' files are in %s\n", dir.c_str());
        else
            remove_tree(dir);
    }
};

// One line change: when, in ns, on the run's clock (the trace) or CLOCK_MONOTONIC (the journal).
struct change {
    uint64_t ns;
    bool dtr, rts;
};

// The changes of COM1's lines that the program makes while the fast clock runs, one for each line that
// a write changed (DTR's first), each with the divisor's write that its grid starts at.
struct line_changes {
    std::vector<change> changes;
    std::vector<uint64_t> origin;       // for each change, when the divisor was written
};

line_changes from_trace(const trace &tr)
{
    line_changes lc;
    bool dtr = tr.initial.at("COM1.DTR") != 0, rts = tr.initial.at("COM1.RTS") != 0;
    uint64_t origin = 0;
    bool fast = false;
    for (const trace_change &c : tr.changes) {
        if (c.wire == "PC.PIT0") {
            fast = c.value == FAST_DIVISOR;
            origin = c.ns;
        } else if (c.wire == "COM1.DTR" || c.wire == "COM1.RTS") {
            (c.wire == "COM1.DTR" ? dtr : rts) = c.value != 0;
            if (fast) {
                lc.changes.push_back({ c.ns, dtr, rts });
                lc.origin.push_back(origin);
            }
        }
    }
    return lc;
}

// The journal's line changes, as the trace gives them: one for each line that an ioctl changed,
// DTR's first.
std::vector<change> from_journal(const std::vector<log_entry> &log)
{
    std::vector<change> changes;
    bool dtr = false, rts = false;
    for (const log_entry &e : log) {
        if (e.request == "TIOCMGET") {
            dtr = e.dtr;
            rts = e.rts;
        } else if (e.request == "TIOCMBIS" || e.request == "TIOCMBIC" || e.request == "TIOCMSET") {
            if (e.dtr != dtr)
                changes.push_back({ e.ns, dtr = e.dtr, rts });
            if (e.rts != rts)
                changes.push_back({ e.ns, dtr, rts = e.rts });
        }
    }
    return changes;
}

// How many fast ticks each change comes after the one before it (the first after its divisor's write),
// from the same run on the virtual clock, whose times are exact ticks.
std::vector<uint64_t> ticks_between(const line_changes &exact)
{
    std::vector<uint64_t> ticks;
    for (size_t i = 0; i < exact.changes.size(); i++) {
        bool first = i == 0 || exact.origin[i] != exact.origin[i - 1];
        uint64_t from = first ? exact.origin[i] : exact.changes[i - 1].ns;
        ticks.push_back(fast_ticks(exact.changes[i].ns) - fast_ticks(from));
    }
    return ticks;
}

struct spread {
    double p50 = 0, p99 = 0, max = 0;
};

spread spread_of(std::vector<double> v)
{
    spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.p50 = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    s.max = v.back();
    return s;
}

// The lateness of the changes in us, by intervals: each change is due the number of ticks it waits
// after the grid tick that the change before it followed (the last one of the grid at or before it),
// or after the divisor's write; a change that a late or lost tick put off is as late as it came, and
// the next one is measured from where the program then was. at[i] is change i's time on the clock of
// the origins, shifted by offset_ns. worst_interval is the most an interval came longer than its ticks.
struct lateness {
    spread late;
    double worst_interval = 0;
};

lateness lateness_of(const std::vector<uint64_t> &at, int64_t offset_ns, const std::vector<uint64_t> &origin,
                     const std::vector<uint64_t> &ticks)
{
    std::vector<double> late;
    lateness l;
    for (size_t i = 0; i < at.size(); i++) {
        double t = (double)((int64_t)at[i] - offset_ns) - (double)origin[i];
        bool first = i == 0 || origin[i] != origin[i - 1];
        double before = first ? 0 : (double)((int64_t)at[i - 1] - offset_ns) - (double)origin[i];
        double followed = first ? 0 : (double)(uint64_t)(before / PERIOD_NS);
        late.push_back((t - (followed + (double)ticks[i]) * PERIOD_NS) / 1000);
        if (!first)
            l.worst_interval = std::max(l.worst_interval, (t - before - (double)ticks[i] * PERIOD_NS) / 1000);
    }
    l.late = spread_of(late);
    return l;
}

// cyclictest's histogram (one line per microsecond: "000012 000345") and its maximum.
bool cyclictest_spread(const std::string &out, spread *s)
{
    std::vector<std::pair<int, long>> histogram;
    long total = 0;
    int max = -1;
    for (size_t at = 0; at < out.size();) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? out.size() : nl + 1;
        int us;
        long count;
        if (!line.empty() && line[0] != '#' && sscanf(line.c_str(), "%d %ld", &us, &count) == 2 && count > 0) {
            histogram.push_back({ us, count });
            total += count;
        } else if (line.rfind("# Max Latencies:", 0) == 0) {
            max = atoi(line.c_str() + 16);
        }
    }
    if (total == 0)
        return false;
    auto quantile = [&](double q) {
        long seen = 0;
        for (const auto &h : histogram)
            if ((seen += h.second) >= q * total)
                return (double)h.first;
        return (double)histogram.back().first;
    };
    *s = { quantile(0.5), quantile(0.99), max >= 0 ? (double)max : (double)histogram.back().first };
    return true;
}

struct run_figures {
    double cpu_share = 0;           // percent of its wall time
    long switches = 0;              // voluntary context switches
};

void print_row(const char *what, const lateness &l, const run_figures *r)
{
    printf("  %-28s %8.1f %8.1f %8.1f %10.1f", what, l.late.p50, l.late.p99, l.late.max, l.worst_interval);
    if (r)
        printf(" %7.2f %9ld", r->cpu_share, r->switches);
    printf("\n");
}

std::vector<std::string> kelvane_args(const bench_options &o)
{
    std::vector<std::string> args = { o.program, "1" };
    for (int n = 0; n < o.groups; n++) {
        args.push_back(std::string(1, (char)('a' + n / 16 % 16)) + std::to_string(n % 16 + 1));
        args.push_back("on");
    }
    return args;
}

void finish_kelvane(children &kids, pid_t pid, const std::string &name, run_figures *r)
{
    double cpu, wall;
    int status = kids.wait(pid, &cpu, &r->switches, &wall);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(name + ": kelvane did not end normally (--keep keeps its files)");
    r->cpu_share = cpu / wall * 100;
}

// One window: kelvane on the simulated port and on a fake tty at once, beside cyclictest in the mode
// given (none: kelvane alone).
void window(children &kids, const bench_options &o, const scratch &s, const std::vector<uint64_t> &ticks,
            const char *cyclictest_mode, int n)
{
    std::string dir = s.dir + "/" + std::to_string(n);
    std::filesystem::create_directory(dir);
    const std::string device = dir + "/tty", journal = dir + "/tty.log", cyclic_out = dir + "/cyclictest";
    fake_tty_state state;
    memset(&state, 0, sizeof state);
    state.modem = TIOCM_DSR;
    state.tio.c_cflag = B9600 | CS8 | CREAD | CLOCAL | HUPCL;
    write_file(device, std::string((const char *)&state, sizeof state));

    pid_t cyclic = -1;
    if (cyclictest_mode) {
        // At the priority of the thread that takes a halted program's tick, the program's own.
        std::vector<std::string> args = { "cyclictest", "-q", "-m", "-t1", "-p", "10", "-i",
                                          std::to_string((int)(PERIOD_NS / 1000)), "-h", "2000" };
        if (*cyclictest_mode)
            args.push_back(cyclictest_mode);
        cyclic = kids.start(args, {}, cyclic_out, "", dir);
    }
    std::vector<std::string> args = kelvane_args(o);
    pid_t sim = kids.start(args, { { "KELVANE_CLOCK", "real" }, { "KELVANE_COM1", "sim" },
                                   { "KELVANE_TRACE", dir + "/sim.vcd" } }, dir + "/sim.out", dir + "/sim.err", dir);
    pid_t tty = kids.start(args, { { "KELVANE_CLOCK", "real" }, { "KELVANE_COM1", device },
                                   { "KELVANE_TRACE", dir + "/tty.vcd" }, { "LD_PRELOAD", FAKE_TTY_LIB },
                                   { "FAKE_TTY_PATH", device }, { "FAKE_TTY_LOG", journal } },
                           dir + "/tty.out", dir + "/tty.err", dir);
    run_figures sim_run, tty_run;
    finish_kelvane(kids, sim, "simulated", &sim_run);
    finish_kelvane(kids, tty, "fake tty", &tty_run);
    spread cyclictest;
    bool measured = false;
    if (cyclic > 0) {
        int status = kids.stop(cyclic, SIGINT);
        measured = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                   cyclictest_spread(read_file(cyclic_out), &cyclictest);
    }
    unlink(lock_file("/run/lock", device).c_str());

    line_changes sim_lines = from_trace(parse_vcd(read_file(dir + "/sim.vcd")));
    line_changes tty_lines = from_trace(parse_vcd(read_file(dir + "/tty.vcd")));
    std::vector<change> at_device = from_journal(parse_log(read_file(journal)));
    auto times = [](const std::vector<change> &changes) {
        std::vector<uint64_t> ns;
        for (const change &c : changes)
            ns.push_back(c.ns);
        return ns;
    };
    if (sim_lines.changes.size() != ticks.size() || tty_lines.changes.size() != ticks.size())
        throw std::runtime_error("the runs changed the lines " + std::to_string(sim_lines.changes.size()) + " and " +
                                 std::to_string(tty_lines.changes.size()) + " times, the virtual clock's run " +
                                 std::to_string(ticks.size()));
    // The journal's changes are the trace's, each a little after its write: the clocks are put together
    // by the smallest difference, so that the device's figures leave out that one write's time.
    std::vector<uint64_t> device_ns;
    int64_t offset = INT64_MAX;
    for (size_t i = 0, j = 0; i < tty_lines.changes.size() && j < at_device.size(); j++) {
        if (at_device[j].dtr != tty_lines.changes[i].dtr || at_device[j].rts != tty_lines.changes[i].rts)
            continue;       // a change made before the fast clock ran
        device_ns.push_back(at_device[j].ns);
        offset = std::min(offset, (int64_t)at_device[j].ns - (int64_t)tty_lines.changes[i].ns);
        i++;
    }
    if (device_ns.size() != ticks.size())
        throw std::runtime_error("the journal does not hold the trace's line changes");

    printf("%s, %s:\n", o.load ? ("stress-ng --cpu " + std::to_string(o.load)).c_str() : "idle",
           !cyclictest_mode ? "kelvane alone" : *cyclictest_mode ? "beside cyclictest --laptop" : "beside cyclictest");
    printf("  %-28s %8s %8s %8s %10s %7s %9s\n", "late (us)", "p50", "p99", "max", "worst int.", "CPU %",
           "vol. csw");
    lateness sim_late = lateness_of(times(sim_lines.changes), 0, sim_lines.origin, ticks);
    lateness tty_late = lateness_of(times(tty_lines.changes), 0, tty_lines.origin, ticks);
    lateness device_late = lateness_of(device_ns, offset, tty_lines.origin, ticks);
    print_row("simulated, port write", sim_late, &sim_run);
    print_row("fake tty, port write", tty_late, &tty_run);
    print_row("fake tty, at the device", device_late, nullptr);
    if (measured) {
        printf("  %-28s %8.1f %8.1f %8.1f\n", "cyclictest", cyclictest.p50, cyclictest.p99, cyclictest.max);
        printf("  against cyclictest: p99 ratio; worst interval - (cyclictest's max + a period) in us\n");
        const std::pair<const char *, const lateness *> compared[] = {
            { "simulated, port write", &sim_late }, { "fake tty, port write", &tty_late },
            { "fake tty, at the device", &device_late } };
        for (const auto &c : compared)
            printf("  %-28s %8s %8.2f %8s %+10.1f\n", c.first, "", c.second->late.p99 / cyclictest.p99, "",
                   c.second->worst_interval - cyclictest.max - PERIOD_NS / 1000);
    } else if (cyclictest_mode) {
        printf("  cyclictest did not run (Debian's rt-tests; as root for SCHED_FIFO)\n");
    }
    fflush(stdout);
}

void usage(FILE *to)
{
    fprintf(to,
            "Usage: clock_bench [--groups=N] [--load[=WORKERS]] [--program=PATH] [--keep]\n"
            "Runs kelvane on the real clock sending N groups (default 16, about 3.3 s each) on the simulated\n"
            "port and on a fake tty at once, three times: alone, beside cyclictest, and beside cyclictest\n"
            "--laptop (which holds no PM QoS request); prints how late each line change came at the port\n"
            "write and at the device, against the tick grid that starts at the divisor's write, measured by\n"
            "intervals, the worst interval's excess over its ticks, the runs' CPU time and voluntary context\n"
            "switches, and the figures of cyclictest (SCHED_FIFO 10, the priority of the thread that takes\n"
            "a halted program's tick, at the same interval) from the same window.\n"
            "  -g, --groups=N         the number of groups to send\n"
            "  -l, --load[=WORKERS]   run stress-ng --cpu WORKERS meanwhile (default: one per processor)\n"
            "  -p, --program=PATH     the kelvane to measure, by default the one built beside this\n"
            "  -k, --keep             keep the runs' files (traces, journals, outputs) and name them\n"
            "  -h, --help             this text\n");
}

}  // namespace

int main(int argc, char *argv[])
{
    bench_options o;
    o.groups = 16;
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // --load: stress-ng --cpu workers, by default one per processor.
    if (int status = read_bench_options(argc, argv, &o, (int)processors, 1, usage); status >= 0)
        return status;

    sigset_t set = waited_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int ended_by = 0;
    try {
        scratch s;
        s.keep = o.keep;
        children kids;
        // The run on the virtual clock gives each change's ticks exactly.
        std::vector<std::string> args = kelvane_args(o);
        pid_t exact = kids.start(args, { { "KELVANE_CLOCK", "virtual" }, { "KELVANE_COM1", "sim" },
                                         { "KELVANE_TRACE", s.dir + "/virtual.vcd" } }, "", "", s.dir);
        run_figures virtual_run;
        finish_kelvane(kids, exact, "virtual clock", &virtual_run);
        std::vector<uint64_t> ticks = ticks_between(from_trace(parse_vcd(read_file(s.dir + "/virtual.vcd"))));

        printf("kelvane on the real clock: %d groups, %zu line changes a run, %ld processors, period %.1f us\n",
               o.groups, ticks.size(), processors, PERIOD_NS / 1000);
        fflush(stdout);
        pid_t load = -1;
        if (o.load)
            load = kids.start({ "stress-ng", "--cpu", std::to_string(o.load), "--quiet" }, {}, "", "", s.dir);
        const char *modes[] = { nullptr, "", "--laptop" };
        for (int n = 0; n < 3; n++)
            window(kids, o, s, ticks, modes[n], n);
        if (load > 0)
            kids.stop(load, SIGTERM);
    } catch (const interrupted &i) {
        ended_by = i.sig;
    } catch (const std::exception &e) {
        fprintf(stderr, "clock_bench: %s\n", e.what());
        return 1;
    }
    if (ended_by) {
        // Everything has been stopped and removed: end as the signal would have ended the bench.
        signal(ended_by, SIG_DFL);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(ended_by);
    }
    return 0;
}
