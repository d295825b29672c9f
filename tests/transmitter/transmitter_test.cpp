// The transmitter part under the bridge, end to end: the wait for a device that another run holds at
// the start, the priority of every line the model and the device say, and the trace over a device
// that went and came back.
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "fake_tty_journal.h"
#include "harness.h"
#include "mqtt_fixture.h"

namespace {

using steady = std::chrono::steady_clock;

class TransmitterTest : public broker_test {
protected:
    TransmitterTest() : broker_test("lamps a1,a2\n", { "kelvane/#" }) {}

    void start(const std::vector<std::string> &args, const std::map<std::string, std::string> &settings)
    {
        std::vector<std::string> all = { "--broker", broker.url(), "--discovery", "off" };
        all.insert(all.end(), args.begin(), args.end());
        bridge.reset(new bridge_run(KELVANE_MQTT_BIN, folder.path(), all, folder.env(settings)));
    }

    // SIGTERM, and the seconds until the bridge has ended with status 0.
    double stop()
    {
        steady::time_point asked = steady::now();
        bridge->signal(SIGTERM);
        EXPECT_EQ(bridge->wait(), 0) << bridge->err();
        return std::chrono::duration<double>(steady::now() - asked).count();
    }
};

// systemd's notification socket, as a service has it: a datagram socket that the test reads.
class notify_socket {
public:
    explicit notify_socket(const std::string &path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (fd_ < 0 || bind(fd_, (sockaddr *)&a, sizeof a) != 0)
            throw std::runtime_error("no notification socket at " + path);
    }
    ~notify_socket()
    {
        close(fd_);
        unlink(path_.c_str());
    }
    // Waits up to 20 s until count messages that hold text have come since the start.
    bool wait_for(const std::string &text, size_t count)
    {
        for (auto until = steady::now() + std::chrono::seconds(20); steady::now() < until;) {
            char m[256];
            for (ssize_t n; (n = recv(fd_, m, sizeof m - 1, 0)) > 0;) {
                m[n] = 0;
                seen_ += strstr(m, text.c_str()) != nullptr;
            }
            if (seen_ >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    std::string path_;
    int fd_;
    size_t seen_ = 0;
};

// A kelvane run holds the device, stopped (SIGSTOP) in the middle of its command, as the bridge
// starts: the bridge's try of the device waits for it a fraction of a second at most, so that
// systemd's watchdog is told again and again while the run holds it, and SIGTERM ends the bridge at
// once, with status 0.
TEST_F(TransmitterTest, ADeviceHeldAtTheStartKeepsTheWatchdogFedAndTakesSigterm)
{
    std::string tty = fake_device();
    plug_in(tty, 0, CS8 | CREAD);
    std::map<std::string, std::string> settings = fake_tty_settings(tty, folder.path("tty.log"));
    bridge_run kelvane(KELVANE_BIN, folder.path(), { "1", "a*", "on" }, folder.env(settings), "kelvane");
    ASSERT_TRUE(drops_a_line(kelvane.pid(), folder.path("tty.log")));
    kelvane.signal(SIGSTOP);
    notify_socket notify(folder.path("notify"));
    settings["NOTIFY_SOCKET"] = folder.path("notify");
    settings["WATCHDOG_USEC"] = "400000";       // told every 200 ms
    start({ "1" }, settings);
    EXPECT_TRUE(notify.wait_for("WATCHDOG=1", 5)) << bridge->err();
    EXPECT_LT(stop(), 1.0);
    EXPECT_EQ(bridge->log_count("COM1 ready"), 0u) << bridge->err();
    kelvane.signal(SIGCONT);
    EXPECT_EQ(kelvane.wait(), 0) << kelvane.err();
    unlink(lock_file("/run/lock", tty).c_str());
}

// Where standard error is the journal's stream, every line of the bridge has its priority: those of
// the simulated transmitter (its note and its frames), of the trace that cannot be written, and of the
// settings folder that cannot be searched (the bridge without root's right to search any folder) too.
TEST_F(TransmitterTest, EveryLineHasItsPriorityUnderTheJournal)
{
    std::string script = "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec setpriv --inh-caps -all "
                         "--bounding-set -dac_override,-dac_read_search \"$0\" \"$@\"";
    ASSERT_EQ(mkdir(folder.path("closed").c_str(), 0), 0);
    bridge.reset(new bridge_run("/bin/sh", folder.path(),
                                { "-c", script, KELVANE_MQTT_BIN, "--broker", broker.url(), "--discovery", "off", "1" },
                                folder.env({ { "KELVANE_CLOCK", "virtual" }, { "KELVANE_COM1", "sim" },
                                             { "KELVANE_TRACE", "/dev/full" },
                                             { "XDG_CONFIG_HOME", folder.path("closed/config") } })));
    ASSERT_TRUE(comes("kelvane/bridge/state", "online")) << bridge->err();
    client->publish("kelvane/a1/set", "ON");
    ASSERT_TRUE(bridge->wait_for_log("a1 on: sent A1 ON")) << bridge->err();
    stop();
    std::string log = bridge->err();
    EXPECT_EQ(occurrences(log, "<5>kelvane-mqtt: COM1 holds a simulated transmitter"), 1u) << log;
    EXPECT_EQ(occurrences(log, "<5>kelvane-mqtt: COM1 (simulated): 0x6000 A1 ON\n"), 2u) << "each frame: " << log;
    EXPECT_EQ(occurrences(log, "<3>kelvane-mqtt: cannot write the trace: No space left on device\n"), 1u) << log;
    EXPECT_EQ(occurrences(log, "<4>kelvane-mqtt: skipped " + folder.path("closed/config/kelvane") + ": " +
                                   folder.path("closed") + " cannot be searched (Permission denied)\n"),
              1u)
        << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && isdigit((unsigned char)line[1]) && line[2] == '>') << line;
}

// The adapter unplugged and plugged in again: the trace goes on over the device that came back, and
// holds the commands sent before and after, with the power-up reset between.
TEST_F(TransmitterTest, TheTraceHoldsACommandSentAfterTheDeviceCameBack)
{
    std::string device = fake_device();
    plug_in(device, 0);
    std::map<std::string, std::string> settings = fake_tty_settings(device, folder.path("tty.log"));
    settings["KELVANE_TRACE"] = folder.path("trace.vcd");
    start({ "1" }, settings);
    ASSERT_TRUE(comes("kelvane/bridge/state", "online")) << bridge->err();
    client->publish("kelvane/a1/set", "ON");
    ASSERT_TRUE(bridge->wait_for_log("a1 on: sent A1 ON")) << bridge->err();
    std::string first_lock = lock_file("/run/lock", device);
    ASSERT_EQ(unlink(device.c_str()), 0);
    ASSERT_TRUE(bridge->wait_for_log("COM1 lost")) << bridge->err();
    plug_in(device, TIOCM_DTR | TIOCM_RTS);
    ASSERT_TRUE(bridge->wait_for_log("COM1 ready", 2)) << bridge->err();
    client->publish("kelvane/a2/set", "ON");
    ASSERT_TRUE(bridge->wait_for_log("a2 on: sent A2 ON")) << bridge->err();
    stop();
    unlink(first_lock.c_str());
    unlink(lock_file("/run/lock", device).c_str());

    trace tr = parse_vcd(read_file(folder.path("trace.vcd")));
    std::vector<cm17a_event> events = tr.decode("COM1");
    std::string violations;
    EXPECT_EQ(words_once(events, &violations), "6000 6010") << event_summary(events);
    EXPECT_EQ(violations, "");
    size_t resets = 0;
    for (const cm17a_event &e : events)
        resets += e.kind == cm17a_event::RESET;
    EXPECT_EQ(resets, 2u) << "a power-up reset on each open: " << event_summary(events);
}

}  // namespace
