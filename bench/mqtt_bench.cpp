// kelvane-mqtt on the real clock with the fake tty: the time from a message's publication to the
// broker to the first line change, over many commands, on the machine as it is and with twice as
// many busy processes as processors; the commands per minute that a burst of them gets against the
// frames' own air time; the CPU time of the bridge while it is idle; its memory. Run by hand, never
// by the tests.
#include <getopt.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_support.h"
#include "fake_tty_journal.h"
#include "mqtt_fixture.h"

namespace {

using steady = std::chrono::steady_clock;

// One word's air time in fast ticks: the 5 ms pause (6 ticks) and the 40 bits of a frame (4 ticks
// each), twice.
const double TICK_US = 1e6 * 1024 / 1193182;
const double WORD_US = 2 * (6 + 40 * 4) * TICK_US;

uint64_t ns_of(steady::time_point t)
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::vector<log_entry> changes_of(const std::string &log, pid_t pid)
{
    std::vector<log_entry> c;
    for (const log_entry &e : parse_log(read_file(log)))
        if (e.pid == pid && (e.request == "TIOCMBIS" || e.request == "TIOCMBIC"))
            c.push_back(e);
    return c;
}

// utime + stime of the process and its threads, in clock ticks, from /proc.
long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int n = 3; fields >> f; n++) {
        if (n == 14)
            utime = atol(f.c_str());
        if (n == 15) {
            stime = atol(f.c_str());
            break;
        }
    }
    return utime + stime;
}

// A line of /proc/PID/status, such as VmRSS or voluntary_ctxt_switches, summed over the threads.
long status_value(pid_t pid, const std::string &key, bool threads)
{
    std::vector<std::string> files;
    if (threads)
        for (const auto &t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
            files.push_back(t.path().string() + "/status");
    else
        files.push_back("/proc/" + std::to_string(pid) + "/status");
    long sum = 0;
    for (const std::string &file : files) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, key.size() + 1, key + ":") == 0)
                sum += atol(line.c_str() + key.size() + 1);
    }
    return sum;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p / 100 * (double)v.size()))];
}

// One command at a time, as a click comes, each after the lines have rested: from its publication
// to the first line change after it, in ms. (A command that follows another within 6 ms waits for
// the pause before its frame, as every command of the burst does.) *sent counts the commands sent.
bool latencies(bridge_run &bridge, test_client &client, const std::string &log, int commands, size_t *sent,
               std::vector<double> *latency_ms)
{
    for (int n = 0; n < commands; n++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        size_t before = changes_of(log, bridge.pid()).size();
        steady::time_point published = steady::now();
        client.publish("kelvane/a1/set", n % 2 ? "OFF" : "ON", 0);
        if (!bridge.wait_for_log(": sent", ++*sent)) {
            fprintf(stderr, "command %d was not sent:\n%s", n, bridge.err().c_str());
            return false;
        }
        std::vector<log_entry> c = changes_of(log, bridge.pid());
        latency_ms->push_back((double)(c[before].ns - ns_of(published)) / 1e6);
    }
    return true;
}

// Processes that keep every processor busy, twice over, until they are ended.
class load {
public:
    explicit load(unsigned count)
    {
        for (unsigned n = 0; n < count; n++) {
            pid_t pid = fork();
            if (pid == 0) {
                sched_param normal;
                memset(&normal, 0, sizeof normal);
                sched_setscheduler(0, SCHED_OTHER, &normal);
                for (volatile unsigned long spin = 0;; spin++)
                    ;
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }

    ~load()
    {
        for (pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }

    size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

void print_latencies(const char *what, const std::vector<double> &ms)
{
    printf("%s: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", what, percentile(ms, 50), percentile(ms, 99),
           percentile(ms, 100));
}

}  // namespace

int main(int argc, char *argv[])
{
    int commands = 200, burst = 50, idle_s = 60;
    static const option longs[] = { { "commands", required_argument, nullptr, 'c' },
                                    { "burst", required_argument, nullptr, 'b' },
                                    { "idle", required_argument, nullptr, 'i' },
                                    { nullptr, 0, nullptr, 0 } };
    for (int c; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
        if (c == 'c')
            commands = atoi(optarg);
        else if (c == 'b')
            burst = atoi(optarg);
        else if (c == 'i')
            idle_s = atoi(optarg);
        else {
            fprintf(stderr, "Usage: %s [--commands=N] [--burst=N] [--idle=SECONDS]\n", argv[0]);
            return 1;
        }
    }
    // The broker and the bench's client, which publishes, run under the real-time policy where it is
    // allowed, as the bridge does: the loaded figure is then the bridge's, not theirs.
    sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = 10;
    bool realtime = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
    test_folder folder;
    test_broker broker(folder.path());
    broker.start();
    test_client client(broker.port(), { "kelvane/bridge/#" });
    std::string device = folder.path("tty"), log = folder.path("tty.log");
    plug_in(device, 0, CS8 | CREAD);
    // An age limit that the burst's commands all fit in, each to a unit of its own, so that none
    // replaces another.
    bridge_run bridge(KELVANE_MQTT_BIN, folder.path(),
                      { "--broker", broker.url(), "--discovery", "off", "--expire", "120", "1" },
                      folder.env(fake_tty_settings(device, log)));
    // Up once it has said online, after its subscriptions: a command published sooner would measure
    // the start.
    std::string state;
    if (!bridge.wait_for_log("connected to") ||
        !client.wait_for([&](const std::vector<received> &) { return client.last("kelvane/bridge/state", &state) && state == "online"; })) {
        fprintf(stderr, "the bridge did not come up:\n%s", bridge.err().c_str());
        return 1;
    }

    size_t sent = 0;
    std::vector<double> idle_ms, loaded_ms;
    if (!latencies(bridge, client, log, commands, &sent, &idle_ms))
        return 1;
    size_t busy;
    {
        load busy_processes(2 * std::thread::hardware_concurrency());
        busy = busy_processes.size();
        if (!latencies(bridge, client, log, commands, &sent, &loaded_ms))
            return 1;
    }

    // A burst: every command published at once, each to a unit of its own, sent one after the other.
    size_t before = changes_of(log, bridge.pid()).size();
    for (int n = 0; n < burst; n++)
        client.publish("kelvane/" + std::string(1, (char)('a' + n / 16 % 16)) + std::to_string(n % 16 + 1) + "/set",
                       "ON", 1);
    if (!bridge.wait_for_log(": sent", sent + (size_t)burst)) {
        fprintf(stderr, "the burst was not sent:\n%s", bridge.err().c_str());
        return 1;
    }
    std::vector<log_entry> c = changes_of(log, bridge.pid());
    double burst_us = (double)(c.back().ns - c[before].ns) / 1e3;
    // From the first change to the last: every word's air time but the first pause and the last standby.
    double air_us = burst * WORD_US - 6 * TICK_US - 2 * TICK_US;

    // Idle: no message for idle_s seconds.
    long cpu0 = cpu_ticks(bridge.pid()), switches0 = status_value(bridge.pid(), "voluntary_ctxt_switches", true);
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    long cpu1 = cpu_ticks(bridge.pid()), switches1 = status_value(bridge.pid(), "voluntary_ctxt_switches", true);
    long rss_kb = status_value(bridge.pid(), "VmRSS", false), hwm_kb = status_value(bridge.pid(), "VmHWM", false);
    bridge.signal(SIGTERM);
    int code = bridge.wait();

    printf("kelvane-mqtt on the real clock, fake tty, %u processors; broker and client %s\n",
           std::thread::hardware_concurrency(), realtime ? "real-time" : "not real-time (not allowed)");
    std::string what = "publication to first line change, " + std::to_string(commands) + " commands";
    print_latencies(what.c_str(), idle_ms);
    what = "the same with " + std::to_string(busy) + " busy processes";
    print_latencies(what.c_str(), loaded_ms);
    printf("burst of %d commands: %.1f commands/min, the air time allows %.1f (%.2f %% of it)\n", burst,
           60e6 * burst / burst_us, 60e6 * burst / air_us, 100 * air_us / burst_us);
    printf("idle %d s: CPU %.3f %%, %ld wake-ups of its threads\n", idle_s,
           100.0 * (double)(cpu1 - cpu0) / (double)sysconf(_SC_CLK_TCK) / idle_s, switches1 - switches0);
    printf("RSS %ld kB, peak %ld kB; exit status %d\n", rss_kb, hwm_kb, code);
    return 0;
}
