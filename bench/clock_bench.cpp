// Measures the real clock at the fast clock's divisor against what the machine itself allows: the
// lateness of each tick against its deadline on the timer's schedule, as the tick's handler sees it and
// as the halted program wakes to it, beside cyclictest (rt-tests, SCHED_FIFO, the same interval) run at
// the same time; idle, then with twice as many busy processes as processors. The intervals between
// ticks show the rule "no two ticks closer than three quarters of a period" holding.
// Usage: clock_bench [seconds]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/host/pc/pc_clock.h"
#include "platform/host/pc/pc_model.h"
#include "platform/machine.h"
#include "platform/pc.h"

namespace {

const uint16_t DIVISOR = 1024;

struct recording {
    MACHINE *pc;
    std::vector<uint64_t> tick_ns;      // sized before the clock runs: the handler only stores
    size_t ticks = 0;
};

void on_tick(void *opaque)
{
    recording *r = (recording *)opaque;
    if (r->ticks < r->tick_ns.size())
        r->tick_ns[r->ticks++] = pc_now_ns(r->pc);
    outb(r->pc, PORT_PIC1_CMD, PIC_EOI);
}

void program_timer0(MACHINE *pc, uint16_t divisor)
{
    outb(pc, PORT_PIT_MODE, PIT_SEL_TIMER0 | PIT_RW_LOHI | PIT_MODE_SQUARE | PIT_BINARY);
    outb(pc, PORT_PIT_COUNTER0, divisor & 0xFF);
    outb(pc, PORT_PIT_COUNTER0, divisor >> 8);
}

struct spread {
    double p50, p99, max;
};

spread of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return { v[v.size() / 2], v[v.size() * 99 / 100], v.back() };
}

// The lateness of each time in ns against the deadline of the schedule from origin that it follows.
std::vector<double> lateness_us(const std::vector<uint64_t> &ns, size_t n, uint64_t origin)
{
    const double period = (double)pit_clocks_to_ns(DIVISOR);
    std::vector<double> us;
    for (size_t k = 0; k < n; k++) {
        double since = (double)(ns[k] - origin);
        us.push_back((since - (uint64_t)(since / period) * period) / 1000.0);
    }
    return us;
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
        if (line[0] != '#' && sscanf(line.c_str(), "%d %ld", &us, &count) == 2 && count > 0) {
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

// Starts cyclictest for seconds at the fast clock's interval, its output in a file; 0 where it is not
// installed.
pid_t start_cyclictest(double seconds, const char *out)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(out, "w", stdout))
            _exit(127);
        std::string interval = std::to_string(pit_clocks_to_ns(DIVISOR) / 1000);
        std::string duration = std::to_string((int)(seconds + 0.5));
        execlp("cyclictest", "cyclictest", "-q", "-m", "-t1", "-p", "10", "-i", interval.c_str(), "-D",
               duration.c_str(), "-h", "2000", (char *)nullptr);
        _exit(127);
    }
    return pid;
}

void report(const char *what, const spread &s)
{
    printf("  %-34s %9.1f %9.1f %9.1f\n", what, s.p50, s.p99, s.max);
}

void measure(double seconds, int busy)
{
    fflush(stdout);         // before the children that share it
    std::vector<pid_t> loads;
    for (int n = 0; n < busy; n++) {
        pid_t pid = fork();
        if (pid == 0)
            for (volatile unsigned long x = 0;; x++) {
            }
        loads.push_back(pid);
    }
    char out[] = "/tmp/clock_bench.XXXXXX";
    int fd = mkstemp(out);
    close(fd);
    pid_t cyclic = start_cyclictest(seconds, out);

    double period_us = pit_clocks_to_ns(DIVISOR) / 1000.0;
    recording r;
    r.tick_ns.resize((size_t)(seconds * 1e6 / period_us) + 1);
    std::vector<uint64_t> woke(r.tick_ns.size());
    pc_config config;
    config.real_clock = true;
    std::string error;
    r.pc = pc_bring_up(std::move(config), &error);
    if (!r.pc) {
        fprintf(stderr, "clock_bench: %s\n", error.c_str());
        exit(1);
    }
    setvect(r.pc, VEC_TIMER, irq_entry(r.pc, on_tick, &r));
    program_timer0(r.pc, DIVISOR);
    uint64_t origin = pc_now_ns(r.pc);      // the schedule's start lies just before
    size_t halts = 0;
    while (r.ticks < r.tick_ns.size()) {
        halt(r.pc);
        if (halts < woke.size())
            woke[halts++] = pc_now_ns(r.pc);
    }
    disable(r.pc);
    setvect(r.pc, VEC_TIMER, BIOS_TIMER_HANDLER);
    program_timer0(r.pc, 0);
    enable(r.pc);
    pc_shut_down(r.pc);

    int status = 0;
    if (cyclic > 0)
        waitpid(cyclic, &status, 0);
    for (pid_t pid : loads)
        kill(pid, SIGKILL);
    for (pid_t pid : loads)
        waitpid(pid, nullptr, 0);
    FILE *f = fopen(out, "r");
    std::string text;
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    if (f)
        fclose(f);
    unlink(out);

    printf("%s: %zu ticks in %.3f s\n", busy ? (std::to_string(busy) + " busy processes").c_str() : "idle", r.ticks,
           (r.tick_ns[r.ticks - 1] - r.tick_ns[0]) / 1e9);
    printf("  %-34s %9s %9s %9s   (us)\n", "", "median", "p99", "max");
    spread handler = of(lateness_us(r.tick_ns, r.ticks, origin));
    report("tick late, at its handler", handler);
    report("tick late, at the program's wake", of(lateness_us(woke, halts, origin)));
    spread cyclictest;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && cyclictest_spread(text, &cyclictest)) {
        report("cyclictest, SCHED_FIFO 10", cyclictest);
        printf("  %-34s %9.2f %9.2f %+9.1f\n", "ratio p50, p99; max difference", handler.p50 / cyclictest.p50,
               handler.p99 / cyclictest.p99, handler.max - cyclictest.max);
    } else {
        printf("  cyclictest did not run (Debian's rt-tests; as root for SCHED_FIFO)\n");
    }
    std::vector<double> intervals;
    for (size_t k = 1; k < r.ticks; k++)
        intervals.push_back((r.tick_ns[k] - r.tick_ns[k - 1]) / 1000.0);
    size_t under = std::count_if(intervals.begin(), intervals.end(), [&](double us) { return us < 0.75 * period_us; });
    spread between = of(intervals);
    printf("  %-34s %9.1f %9.1f %9.1f   %zu under %.1f\n", "interval between ticks", between.p50, between.p99,
           between.max, under, 0.75 * period_us);
}

}  // namespace

int main(int argc, char *argv[])
{
    double seconds = argc > 1 ? atof(argv[1]) : 5.0;
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    printf("real clock at divisor %u: period %.1f us, %ld processors\n", DIVISOR, pit_clocks_to_ns(DIVISOR) / 1000.0,
           processors);
    measure(seconds, 0);
    measure(seconds, (int)(2 * processors));
    return 0;
}
