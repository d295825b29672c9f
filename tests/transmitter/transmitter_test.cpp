// The transmitter part under the bridge, end to end: the wait for a device that another run holds at
// the start, the device's locks taken and given up over the commands, the priority of every line the
// model and the device say, and the trace over a device that went and came back.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

    // Waits for the bridge's answer to the count-th command sent on its send topic, and gives it.
    std::string answer(size_t count)
    {
        EXPECT_TRUE(client->wait_for([&](const std::vector<received> &) {
            return client->payloads("kelvane/bridge/response").size() >= count;
        })) << bridge->err();
        std::vector<std::string> answers = client->payloads("kelvane/bridge/response");
        return answers.size() >= count ? answers[count - 1] : "";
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
    std::map<std::string, std::string> settings = on_fake_tty(tty);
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

// The terminal programs' lock file over the bridge's commands, as what stands at its name before each
// has it: while a command is on the air (its driver held in the middle of it) it is the bridge's, its
// pid's text with mode 0644 whatever its umask, and between commands it is not there, first after the power-up and
// then after each command; a live process's keeps the command off the device and stays; one left by
// a process that has ended goes, and the command comes after a reset. The copy that the bridge keeps
// meanwhile, under a name of its own, goes with the bridge; one that a process which has ended left
// goes as the bridge makes its own, and a live one's stays.
TEST_F(TransmitterTest, TheTerminalProgramsLockFileIsTheBridgesOnlyWhileItSends)
{
    pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    std::string device = fake_device(), journal = folder.path("tty.log"), hold = folder.path("hold");
    const std::string lck = "/run/lock/LCK.." + device.substr(device.rfind('/') + 1);
    plug_in(device, 0, CS8 | CREAD);
    std::map<std::string, std::string> settings = fake_tty_settings(device, journal);
    settings["FAKE_TTY_HOLD"] = hold;
    auto pid_text = [](pid_t pid) {
        char text[16];
        snprintf(text, sizeof text, "%10d\n", (int)pid);
        return std::string(text);
    };
    // Copies kept by processes on the device: a live one's stays, one's that has ended goes.
    auto copy = [&](pid_t pid) {
        return "/run/lock/kelvane-" + std::to_string(pid) + "-" + lck.substr(lck.rfind('/') + 1);
    };
    write_file(copy(getpid()), pid_text(getpid()));
    write_file(copy(ended), pid_text(ended));
    mode_t umask_was = umask(077);      // the bridge's files made without the group's and others' bits
    start({ "1" }, settings);
    umask(umask_was);
    ASSERT_TRUE(comes("kelvane/bridge/state", "online")) << bridge->err();
    ASSERT_TRUE(bridge->wait_for_log("COM1 ready")) << bridge->err();
    EXPECT_EQ(read_file(copy(getpid())), pid_text(getpid()));
    EXPECT_FALSE(std::filesystem::exists(copy(ended)));
    unlink(copy(getpid()).c_str());
    unlink(copy(ended).c_str());
    auto holds = [&] {
        size_t n = 0;
        for (const log_entry &e : parse_log(read_file(journal)))
            n += e.pid == bridge->pid() && e.request == "hold";
        return n;
    };
    const struct {
        const char *what;
        pid_t owner;        // whose pid the file at the name holds before the command; 0: no file
        bool sends;
    } rows[] = {
        { "none, after the power-up", 0, true },
        { "none, after a command", 0, true },
        { "a live process's", getpid(), false },
        { "a process's that has ended", ended, true },
        { "none, after a refusal and a reset", 0, true },
    };
    size_t answers = 0, sent = 0, resets = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.owner)
            write_file(lck, pid_text(r.owner));
        size_t held = holds();
        if (r.sends)
            write_file(hold, "");
        client->publish("kelvane/bridge/send", "a1 on");
        if (r.sends) {
            ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return holds() > held; }))
                << bridge->err();
            struct stat st;
            ASSERT_EQ(lstat(lck.c_str(), &st), 0) << strerror(errno);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0644u);
            EXPECT_EQ(read_file(lck), pid_text(bridge->pid()));
            ASSERT_EQ(unlink(hold.c_str()), 0);
            ASSERT_TRUE(bridge->wait_for_log("a1 on: sent A1 ON", ++sent)) << bridge->err();
            EXPECT_EQ(lstat(lck.c_str(), &st), -1) << lck << " is there between commands";
        } else {
            std::string refused = answer(answers + 1);
            EXPECT_NE(refused.find("\"error\":\"the device is in use by another program\""), std::string::npos)
                << refused;
            EXPECT_EQ(read_file(lck), pid_text(r.owner));
            ASSERT_EQ(unlink(lck.c_str()), 0);
        }
        answers++;
        resets += r.owner == ended;
        EXPECT_EQ(bridge->log_count("another program had the device; resetting the transmitter"), resets)
            << bridge->err();
    }
    EXPECT_EQ(answer(answers).find("error"), std::string::npos);
    const std::string kept = "kelvane-" + std::to_string(bridge->pid()) + "-";
    stop();
    for (const auto &file : std::filesystem::directory_iterator("/run/lock"))
        EXPECT_NE(file.path().filename().string().rfind(kept, 0), 0u) << file.path() << " outlived the bridge";
    unlink(lock_file("/run/lock", device).c_str());
}

// The lock file taken away between two commands (as a run that made it takes it away when it is
// refused the device) and made again by another that holds it: the bridge's next command waits for
// the lock that the name now gives, not for the file that the bridge still has open, and is answered
// when its age limit passes; once the other is through, the next command comes after a reset (3 s,
// within the age limit).
TEST_F(TransmitterTest, ALockFileMadeAgainIsTheOneThatIsTaken)
{
    std::string device = fake_device();
    plug_in(device, 0, CS8 | CREAD);
    start({ "--expire", "5", "1" }, on_fake_tty(device));
    ASSERT_TRUE(comes("kelvane/bridge/state", "online")) << bridge->err();
    client->publish("kelvane/bridge/send", "a1 on");
    ASSERT_TRUE(bridge->wait_for_log("a1 on: sent A1 ON")) << bridge->err();
    const std::string lock = lock_file("/run/lock", device);
    ASSERT_EQ(unlink(lock.c_str()), 0) << strerror(errno);
    int other = open(lock.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(other, 0) << strerror(errno);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    client->publish("kelvane/bridge/send", "a2 on");
    std::string held = answer(2);
    EXPECT_NE(held.find("\"error\":\"the device is in use by another program\""), std::string::npos) << held;
    EXPECT_EQ(bridge->log_count("a2 on: sent"), 0u) << bridge->err();
    close(other);
    client->publish("kelvane/bridge/send", "a3 on");
    ASSERT_TRUE(bridge->wait_for_log("a3 on: sent A3 ON")) << bridge->err();
    EXPECT_EQ(bridge->log_count("another program had the device; resetting the transmitter"), 1u) << bridge->err();
    stop();
    unlink(lock.c_str());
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
    start({ "1" }, traced_on_fake_tty(device));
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
