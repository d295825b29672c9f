// kelvane-mqtt on the real clock with the fake tty: the time from a message's publication to the
// broker to the first line change, beside the broker's own delay from a client to a client in the
// same run, with the broker under the normal policy and under the real-time one, idle and with busy
// processes; the voluntary context switches of the bridge's threads for each command; the commands
// per minute that a burst of them gets against the frames' own air time; the CPU time of the bridge
// while it is idle; its memory. Run by hand, never by the tests.
#include <getopt.h>
#include <pthread.h>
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
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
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

// The priority of the bench's own clients and of the broker when it is real-time: the bridge's.
const int PRIORITY = 10;
// Commands measured under one policy of the broker before it takes the other, so that both see the
// same moments of a shared machine.
const int BLOCK = 10;
const char FLOOR_TOPIC[] = "bench/floor";

const char USAGE[] =
    "Usage: %s [--commands=N] [--burst=N] [--idle=SECONDS] [--busy=N] [--bridge=PATH]\n"
    "  --commands=N    commands (and as many client-to-client messages) in each condition (200)\n"
    "  --burst=N       commands published at once for the air time (50)\n"
    "  --idle=SECONDS  how long the bridge's idle CPU is watched (60)\n"
    "  --busy=N        busy processes of the loaded conditions (twice the processors)\n"
    "  --bridge=PATH   the kelvane-mqtt measured (this build's)\n";

struct options {
    int commands = 200, burst = 50, idle_s = 60, busy = 2 * (int)std::thread::hardware_concurrency();
    std::string bridge = KELVANE_MQTT_BIN;
};

// The signals that end the bench early: the watcher thread takes them, and the bench then ends its
// children and removes its folder.
sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// In each child, before it runs a program: the ending signals as a program expects them.
void unblock_in_child()
{
    sigset_t set = ending_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// An ending signal, as the watcher thread hands it to the bench's flow.
struct stop_request {
    std::mutex lock;
    std::condition_variable came;
    int signal = 0;          // the signal that came; 0 while none has
    bool finished = false;   // the bench has ended by itself: a signal now only ends the watcher
};

void watch_signals(stop_request *stop)
{
    sigset_t set = ending_signals();
    int sig = 0;
    sigwait(&set, &sig);
    std::lock_guard<std::mutex> held(stop->lock);
    if (!stop->finished)
        stop->signal = sig;
    stop->came.notify_all();
}

// Waits for as long as given; false, at once, when an ending signal has come.
bool rest(stop_request &stop, std::chrono::milliseconds how_long)
{
    std::unique_lock<std::mutex> held(stop.lock);
    return !stop.came.wait_for(held, how_long, [&] { return stop.signal != 0; });
}

uint64_t ns_of(steady::time_point t)
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The fields of /proc/PID/stat after the command's name: [0] is the state, [1] the parent.
std::vector<std::string> stat_fields(pid_t pid)
{
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string f; in >> f;)
        fields.push_back(f);
    return fields;
}

// utime + stime of the process and its threads, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::vector<std::string> f = stat_fields(pid);
    return atol(f.at(11).c_str()) + atol(f.at(12).c_str());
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

// The bench's broker: its one child that runs mosquitto.
pid_t broker_pid()
{
    for (const auto &p : std::filesystem::directory_iterator("/proc")) {
        const std::string name = p.path().filename().string();
        std::error_code ec;
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            std::filesystem::read_symlink(p.path() / "exe", ec) != "/usr/sbin/mosquitto" || ec)
            continue;
        std::vector<std::string> f = stat_fields(atoi(name.c_str()));
        if (f.size() > 1 && atoi(f[1].c_str()) == getpid())
            return atoi(name.c_str());
    }
    throw std::runtime_error("the broker's process is not to be found");
}

// The policy of every thread of a process; false when the bench may not give it.
bool set_policy(pid_t pid, int policy)
{
    sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = policy == SCHED_FIFO ? PRIORITY : 0;
    for (const auto &t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        if (sched_setscheduler(atoi(t.path().filename().c_str()), policy, &param) != 0)
            return false;
    return true;
}

// The bridge's line changes, read from the fake tty's journal as it grows: each look reads only the
// lines written since the one before.
class line_changes {
public:
    line_changes(const std::string &log, pid_t pid) : log_(log), pid_(pid) {}

    const std::vector<log_entry> &now()
    {
        std::ifstream in(log_, std::ios::binary);
        in.seekg((std::streamoff)read_);
        std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t end = added.rfind('\n');
        if (end == std::string::npos)
            return changes_;
        read_ += end + 1;
        for (const log_entry &e : parse_log(added.substr(0, end + 1)))
            if (e.pid == pid_ && (e.request == "TIOCMBIS" || e.request == "TIOCMBIC"))
                changes_.push_back(e);
        return changes_;
    }

private:
    std::string log_;
    pid_t pid_;
    size_t read_ = 0;
    std::vector<log_entry> changes_;
};

// What a run needs: the broker's process, the client that publishes (which also hears the bridge),
// the client that hears the client-to-client messages, the bridge and its lines.
struct bench {
    pid_t broker;
    test_client &publisher, &listener;
    bridge_run &bridge;
    line_changes &lines;
    stop_request &stop;
    size_t sent = 0;   // the commands the bridge has said it sent
};

// The figures of one condition, in ms: publication to the first line change, a message's publication
// to a client's receipt of it, and of each command, from the listener's receipt of it to the first
// line change (the bridge's own share of the same message).
struct samples {
    std::vector<double> bridge, floor, after;
};

enum outcome { DONE, FAILED, STOPPED };

// One message from the publisher to the listener, 10 ms after the last: the broker's own delay.
outcome floor_sample(bench &b, samples *s)
{
    if (!rest(b.stop, std::chrono::milliseconds(10)))
        return STOPPED;
    const size_t heard = b.listener.messages().size();
    steady::time_point published = steady::now();
    b.publisher.publish(FLOOR_TOPIC, "floor", 0);
    if (!b.listener.wait_for([&](const std::vector<received> &m) { return m.size() > heard; })) {
        fprintf(stderr, "a message from client to client did not come\n");
        return FAILED;
    }
    s->floor.push_back((double)(ns_of(b.listener.messages()[heard].at) - ns_of(published)) / 1e6);
    return DONE;
}

// One command, as a click comes, 10 ms after the last message, the lines at rest: from its
// publication to the first line change after it. (A command that follows another within 6 ms waits
// for the pause before its frame, as every command of the burst does.)
outcome command_sample(bench &b, samples *s)
{
    if (!rest(b.stop, std::chrono::milliseconds(10)))
        return STOPPED;
    const size_t before = b.lines.now().size(), heard = b.listener.messages().size();
    steady::time_point published = steady::now();
    b.publisher.publish("kelvane/a1/set", b.sent % 2 ? "OFF" : "ON", 0);
    if (!b.bridge.wait_for_log(": sent", ++b.sent) ||
        !b.listener.wait_for([&](const std::vector<received> &m) { return m.size() > heard; })) {
        fprintf(stderr, "command %zu was not sent:\n%s", b.sent, b.bridge.err().c_str());
        return FAILED;
    }
    const uint64_t change = b.lines.now()[before].ns;
    s->bridge.push_back((double)(change - ns_of(published)) / 1e6);
    s->after.push_back(((double)change - (double)ns_of(b.listener.messages()[heard].at)) / 1e6);
    return DONE;
}

// The commands and messages of a condition under each of the broker's policies, in blocks that
// take turns.
outcome measure(bench &b, int commands, const std::vector<int> &policies, std::vector<samples> *by_policy)
{
    for (int done = 0; done < commands; done += BLOCK)
        for (size_t p = 0; p < policies.size(); p++) {
            if (!set_policy(b.broker, policies[p]))
                throw std::runtime_error("the broker's policy cannot be set");
            for (int n = done; n < std::min(commands, done + BLOCK); n++) {
                outcome o = floor_sample(b, &(*by_policy)[p]);
                if (o == DONE)
                    o = command_sample(b, &(*by_policy)[p]);
                if (o != DONE)
                    return o;
            }
        }
    return DONE;
}

// Processes that keep the processors busy until they are ended; tied to the bench, so that they end
// with it however it ends.
class load {
public:
    explicit load(int count)
    {
        for (int n = 0; n < count; n++) {
            pid_t pid = fork_tied();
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

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p / 100 * (double)v.size()))];
}

const char *policy_name(int policy)
{
    return policy == SCHED_FIFO ? "SCHED_FIFO 10" : "SCHED_OTHER";
}

void print_row(const std::string &condition, const samples &s)
{
    printf("%-40s %5.2f %5.2f %5.2f   %5.2f %5.2f %5.2f   %6.2f    %5.2f %5.2f\n", condition.c_str(),
           percentile(s.bridge, 50), percentile(s.bridge, 99), percentile(s.bridge, 100), percentile(s.floor, 50),
           percentile(s.floor, 99), percentile(s.floor, 100), percentile(s.bridge, 99) - percentile(s.floor, 99),
           percentile(s.after, 50), percentile(s.after, 99));
}

int run(const options &o, stop_request &stop)
{
    // The bench's clients run under the real-time policy where it is allowed, as the bridge does: the
    // figures are then the broker's and the bridge's, not theirs. The broker takes the bench's policy
    // at its start and is given each policy in turn.
    sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = PRIORITY;
    const bool realtime = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
    std::vector<int> policies = { SCHED_OTHER };
    if (realtime)
        policies.push_back(SCHED_FIFO);
    test_folder folder;
    test_broker broker(folder.path());
    broker.start();
    test_client publisher(broker.port(), { "kelvane/bridge/#" });
    // It hears the commands too, for the bridge's share of each.
    test_client listener(broker.port(), { FLOOR_TOPIC, "kelvane/a1/set" });
    // A device name of the bench's own: its lock file in /run/lock is named after it, and another program's
    // fake tty of the same name would hold the bridge's device.
    std::string device = folder.path("mqtt-bench-" + std::to_string(getpid())), log = folder.path("tty.log");
    plug_in(device, 0, CS8 | CREAD);
    // An age limit that the burst's commands all fit in, each to a unit of its own, so that none
    // replaces another.
    bridge_run bridge(o.bridge, folder.path(),
                      { "--broker", broker.url(), "--discovery", "off", "--expire", "120", "1" },
                      folder.env(fake_tty_settings(device, log)));
    // Up once it has said online, after its subscriptions: a command published sooner would measure
    // the start.
    std::string state;
    if (!bridge.wait_for_log("connected to") ||
        !publisher.wait_for([&](const std::vector<received> &) { return publisher.last("kelvane/bridge/state", &state) && state == "online"; })) {
        fprintf(stderr, "the bridge did not come up:\n%s", bridge.err().c_str());
        return 1;
    }
    line_changes lines(log, bridge.pid());
    bench b{ broker_pid(), publisher, listener, bridge, lines, stop };

    // The voluntary context switches of the bridge's threads over each condition's commands: a wait for
    // each hand-off on a command's way, and for each tick of its frames.
    std::vector<samples> idle(policies.size()), loaded(policies.size());
    long switches[3] = { status_value(bridge.pid(), "voluntary_ctxt_switches", true) };
    outcome result = measure(b, o.commands, policies, &idle);
    switches[1] = status_value(bridge.pid(), "voluntary_ctxt_switches", true);
    if (result == DONE) {
        load busy_processes(o.busy);
        result = measure(b, o.commands, policies, &loaded);
    }
    switches[2] = status_value(bridge.pid(), "voluntary_ctxt_switches", true);
    if (result != DONE)
        return result == FAILED ? 1 : 128 + stop.signal;
    const double measured = (double)o.commands * (double)policies.size();

    // A burst, as a user's broker passes it on: every command published at once, each to a unit of
    // its own, sent one after the other.
    if (!set_policy(b.broker, SCHED_OTHER))
        throw std::runtime_error("the broker's policy cannot be set");
    size_t before = lines.now().size();
    for (int n = 0; n < o.burst; n++)
        publisher.publish("kelvane/" + std::string(1, (char)('a' + n / 16 % 16)) + std::to_string(n % 16 + 1) + "/set",
                          "ON", 1);
    if (!bridge.wait_for_log(": sent", b.sent + (size_t)o.burst)) {
        fprintf(stderr, "the burst was not sent:\n%s", bridge.err().c_str());
        return 1;
    }
    const std::vector<log_entry> &c = lines.now();
    double burst_us = (double)(c.back().ns - c[before].ns) / 1e3;
    // From the first change to the last: every word's air time but the first pause and the last standby.
    double air_us = o.burst * WORD_US - 6 * TICK_US - 2 * TICK_US;

    // Idle: no message for idle_s seconds.
    long cpu0 = cpu_ticks(bridge.pid()), switches0 = status_value(bridge.pid(), "voluntary_ctxt_switches", true);
    if (!rest(stop, std::chrono::seconds(o.idle_s)))
        return 128 + stop.signal;
    long cpu1 = cpu_ticks(bridge.pid()), switches1 = status_value(bridge.pid(), "voluntary_ctxt_switches", true);
    long rss_kb = status_value(bridge.pid(), "VmRSS", false), hwm_kb = status_value(bridge.pid(), "VmHWM", false);
    bridge.signal(SIGTERM);
    int code = bridge.wait();

    printf("%s on the real clock, fake tty, %u processors; the bench's clients %s\n", o.bridge.c_str(),
           std::thread::hardware_concurrency(), realtime ? "SCHED_FIFO 10" : "SCHED_OTHER (real-time not allowed)");
    printf("%d commands and %d client-to-client messages in each condition, ms:\n", o.commands, o.commands);
    printf("%-40s %-17s   %-17s   %-9s %s\n", "", "publication to", "client to client", "p99 of", "line change after");
    printf("%-40s %-17s   %-17s   %-9s %s\n", "", "first line change", "(broker's own)", "the first", "the client had");
    printf("%-40s %5s %5s %5s   %5s %5s %5s   %-9s %5s %5s\n", "", "p50", "p99", "max", "p50", "p99", "max", "less the", "p50",
           "p99");
    printf("%-40s %-17s   %-17s   %-9s %s\n", "", "", "", "second", "the same command");
    for (size_t p = 0; p < policies.size(); p++)
        print_row(std::string("idle, broker ") + policy_name(policies[p]), idle[p]);
    for (size_t p = 0; p < policies.size(); p++)
        print_row(std::to_string(o.busy) + " busy processes, broker " + policy_name(policies[p]), loaded[p]);
    double gap = percentile(loaded[0].bridge, 99) - percentile(loaded[0].floor, 99);
    printf("goal, busy with the broker SCHED_OTHER: p99 at most 0.30 ms over the broker's own: %.2f ms, %s; "
           "the line change after the client had the same command, p99 %.2f ms\n",
           gap, gap <= 0.3 ? "met" : "not met", percentile(loaded[0].after, 99));
    printf("voluntary context switches of the bridge's threads per command: %.1f idle, %.1f busy\n",
           (double)(switches[1] - switches[0]) / measured, (double)(switches[2] - switches[1]) / measured);
    printf("burst of %d commands, broker SCHED_OTHER: %.1f commands/min, the air time allows %.1f (%.2f %% of it)\n",
           o.burst, 60e6 * o.burst / burst_us, 60e6 * o.burst / air_us, 100 * air_us / burst_us);
    printf("idle %d s: CPU %.3f %%, %ld wake-ups of its threads\n", o.idle_s,
           100.0 * (double)(cpu1 - cpu0) / (double)sysconf(_SC_CLK_TCK) / o.idle_s, switches1 - switches0);
    printf("RSS %ld kB, peak %ld kB; exit status %d\n", rss_kb, hwm_kb, code);
    return 0;
}

// A count of an option: a whole number of at least least, or false.
bool count_of(const char *text, int least, int *count)
{
    char *end;
    long n = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || n < least || n > 1000000)
        return false;
    *count = (int)n;
    return true;
}

}  // namespace

int main(int argc, char *argv[])
{
    options o;
    static const option longs[] = { { "commands", required_argument, nullptr, 'c' },
                                    { "burst", required_argument, nullptr, 'b' },
                                    { "idle", required_argument, nullptr, 'i' },
                                    { "busy", required_argument, nullptr, 'l' },
                                    { "bridge", required_argument, nullptr, 'p' },
                                    { "help", no_argument, nullptr, 'h' },
                                    { nullptr, 0, nullptr, 0 } };
    for (int c; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
        bool ok = (c == 'c' && count_of(optarg, 1, &o.commands)) || (c == 'b' && count_of(optarg, 1, &o.burst)) ||
                  (c == 'i' && count_of(optarg, 1, &o.idle_s)) || (c == 'l' && count_of(optarg, 0, &o.busy));
        if (c == 'p') {
            o.bridge = optarg;
            continue;
        }
        if (c == 'h') {
            printf(USAGE, argv[0]);
            return 0;
        }
        if (!ok) {
            for (const option *l = longs; c != '?' && l->name; l++)
                if (l->val == c)
                    fprintf(stderr, "%s: --%s cannot be %s\n", argv[0], l->name, optarg);
            fprintf(stderr, USAGE, argv[0]);
            return 1;
        }
    }
    if (optind < argc) {
        fprintf(stderr, USAGE, argv[0]);
        return 1;
    }
    // The ending signals go to the watcher alone, before any thread starts; every child takes them
    // as usual.
    sigset_t set = ending_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_atfork(nullptr, nullptr, unblock_in_child);
    stop_request stop;
    std::thread watcher(watch_signals, &stop);
    int code;
    try {
        code = run(o, stop);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s: %s\n", argv[0], e.what());
        code = 1;
    }
    {
        std::lock_guard<std::mutex> held(stop.lock);
        stop.finished = true;
    }
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    if (code > 128)
        fprintf(stderr, "%s: ended by signal %d; its children and its folder are gone\n", argv[0], code - 128);
    return code;
}
