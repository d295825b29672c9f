// kelvane-mqtt's waits that fall close together, against a real mosquitto: a command that comes a few
// milliseconds after the one before ended, and a command's age limit that ends while the device it
// waits for is tried again.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "fake_tty_journal.h"
#include "harness.h"
#include "mqtt_fixture.h"
#include "platform/host/pc/pc_clock.h"

namespace {

using nlohmann::json;

const std::string RESPONSE = "kelvane/bridge/response";

// A broker, a client that hears everything under kelvane/, and the bridge on the real clock.
class WaitsTest : public broker_test {
protected:
    WaitsTest() : broker_test("lamps a1,a2\n", { "kelvane/#" }) {}

    void start(const std::vector<std::string> &args, const std::map<std::string, std::string> &settings)
    {
        std::vector<std::string> all = { "--broker", broker.url() };
        all.insert(all.end(), args.begin(), args.end());
        bridge.reset(new bridge_run(KELVANE_MQTT_BIN, folder.path(), all, folder.env(settings)));
    }

    int stop()
    {
        bridge->signal(SIGTERM);
        return bridge->wait();
    }
};

// The fake device's journal as it grows: the times of its line changes, read as they are written.
class journal_tail {
public:
    explicit journal_tail(const std::string &path) : path_(path) {}
    ~journal_tail()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    // The times of the line changes so far, in ns of the monotonic clock.
    const std::vector<uint64_t> &line_changes()
    {
        if (fd_ < 0)
            fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[4096];
        for (ssize_t n; fd_ >= 0 && (n = read(fd_, buffer, sizeof buffer)) > 0;) {
            line_.append(buffer, (size_t)n);
            for (size_t nl; (nl = line_.find('\n')) != std::string::npos; line_.erase(0, nl + 1))
                for (const log_entry &e : parse_log(line_.substr(0, nl + 1)))
                    if (e.request == "TIOCMBIS" || e.request == "TIOCMBIC")
                        changes_.push_back(e.ns);
        }
        return changes_;
    }

    // Waits, looking every 100 us, up to 20 s until the journal holds count line changes.
    bool wait_for_line_changes(size_t count)
    {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20); line_changes().size() < count;) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }

private:
    std::string path_, line_;
    int fd_ = -1;
    std::vector<uint64_t> changes_;
};

// What the trace shows of one run of the fast clock: a command's, or the power-up reset's.
struct clock_run {
    uint64_t started = 0, ended = 0;    // the fast clock started, and stopped
    uint64_t first = 0, last = 0;       // its first and last line change
};

std::vector<clock_run> clock_runs(const trace &tr)
{
    std::vector<clock_run> runs;
    const uint32_t slow = tr.initial.at("PC.PIT0");
    for (const trace_change &c : tr.changes) {
        if (c.wire == "PC.PIT0" && c.value != slow) {
            runs.push_back({ c.ns, 0, 0, 0 });
        } else if (c.wire == "PC.PIT0" && !runs.empty()) {
            runs.back().ended = c.ns;
        } else if (!runs.empty() && (c.wire == "COM1.DTR" || c.wire == "COM1.RTS")) {
            if (!runs.back().first)
                runs.back().first = c.ns;
            runs.back().last = c.ns;
        }
    }
    return runs;
}

// A command that comes 1 to 5 ms after the one before ended finds lines that have not stood in standby for
// the pause yet: its first frame waits for the whole pause, as every later frame does. Each try switches A1
// on on the fake device, then A2 once the device's journal holds A1's last line change, a little later each
// try, and rests before the next. Where A2 came, and how long it stood before its first line change, are
// read from the trace: from the stop of the fast clock at A1's end to its start for A2 (a bound above what
// the bridge counted since A1), and from there to A2's first line change. How late each A2 comes is the
// machine's: after a sweep the tries go on until three seem to have come in the window, as the journal
// tells it, and those the trace puts in it are checked.
TEST_F(WaitsTest, ACommandSoonAfterAnotherWaitsForThePause)
{
    std::string device = fake_device();
    plug_in(device, 0);
    start({ "1" }, traced_on_fake_tty(device));
    ASSERT_TRUE(comes("kelvane/bridge/state", "online")) << bridge->err();
    // The pause is 6 ticks of the fast clock, counted from a tick: never shorter than 5 whole ticks.
    const uint64_t shortest_pause = pit_clocks_to_ns(5 * 1024), longest_pause = pit_clocks_to_ns(6 * 1024);
    // A command ends a bit's standby after its last line change: 1 ms, at most 2 ticks.
    const uint64_t last_standby = pit_clocks_to_ns(2 * 1024);
    const uint64_t ms = 1000000, window_from = 1 * ms, window_to = 5 * ms + ms / 2;
    // A sweep of 10 tries, A2 0.7 ms later each, then more until three seem to come in the window; the
    // line changes of a word: two frames of 40 bits, two changes a bit.
    const int SWEEP = 10, MOST_TRIES = 40, CHANGES = 2 * 40 * 2;
    journal_tail journal(folder.path("tty.log"));
    int tries = 0;
    for (int seen = 0; tries < MOST_TRIES && (tries < SWEEP || seen < 3); tries++) {
        size_t before = journal.line_changes().size();
        client->publish("kelvane/a1/set", "ON");
        ASSERT_TRUE(journal.wait_for_line_changes(before + CHANGES)) << bridge->err();
        std::this_thread::sleep_for(std::chrono::microseconds(700 * (tries % SWEEP)));
        client->publish("kelvane/a2/set", "ON");
        ASSERT_TRUE(journal.wait_for_line_changes(before + 2 * CHANGES)) << bridge->err();
        const std::vector<uint64_t> &at = journal.line_changes();
        uint64_t standby = at[before + CHANGES] - at[before + CHANGES - 1];
        int64_t came = (int64_t)standby - (int64_t)(last_standby + longest_pause);  // about; below 0 while A2 waited for A1
        seen += came >= (int64_t)window_from && came < (int64_t)window_to;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(stop(), 0) << bridge->err();
    unlink(lock_file("/run/lock", device).c_str());
    trace tr = parse_vcd(read_file(folder.path("trace.vcd")));
    std::string violations, words;
    for (int k = 0; k < tries; k++)
        words += std::string(k ? " " : "") + "6000 6010";
    EXPECT_EQ(words_once(tr.decode("COM1"), &violations), words);
    EXPECT_EQ(violations, "");

    std::vector<clock_run> runs = clock_runs(tr);
    ASSERT_EQ(runs.size(), 1u + 2 * tries) << "the power-up, then A1 and A2 of each try";
    std::string all_came;
    size_t in_window = 0;
    for (int k = 0; k < tries; k++) {
        const clock_run &a1 = runs[1 + 2 * k], &a2 = runs[2 + 2 * k];
        uint64_t came = a2.started - a1.ended, stood = a2.first - a2.started;
        all_came += " " + std::to_string(came / 1000) + " us";
        if (came < window_from || came >= window_to)
            continue;
        in_window++;
        EXPECT_GE(stood, shortest_pause) << "try " << k << ": A2 came " << came / 1e6 << " ms after A1 ended";
    }
    EXPECT_GE(in_window, 1u) << "no A2 came 1 to 5 ms after its A1, but" << all_came;
}

// An absent device is tried every 3 s; a command that waits for it has an age limit of 3 s, which
// ends just after the try that finds the device, while the transmitter powers up (3 s). The command
// is answered "expired" once and never sent; the try brings the device up all the same, and the next
// command goes. The command is published right after the bridge has said offline, some milliseconds
// after its first try, so that its age limit ends with the next; the device comes once the bridge has
// taken the command (a refusal published after it is answered).
TEST_F(WaitsTest, AnExpiryAndATryOfTheDeviceDueTogether)
{
    std::string device = fake_device();
    start({ "--expire", "3", "1" }, on_fake_tty(device));
    ASSERT_TRUE(comes("kelvane/bridge/state", "offline")) << bridge->err();
    client->publish("kelvane/a1/set", "ON");
    client->publish("kelvane/a2/set", "TOGGLE");
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return !client->payloads(RESPONSE).empty(); }))
        << bridge->err();
    plug_in(device, TIOCM_DTR | TIOCM_RTS);
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return client->payloads(RESPONSE).size() >= 2; }))
        << bridge->err();
    ASSERT_TRUE(comes("kelvane/bridge/state", "online")) << bridge->err();
    client->publish("kelvane/a3/set", "ON");
    ASSERT_TRUE(bridge->wait_for_log("a3 on: sent A3 ON")) << bridge->err();
    EXPECT_EQ(stop(), 0) << bridge->err();
    unlink(lock_file("/run/lock", device).c_str());

    std::vector<std::string> responses = client->payloads(RESPONSE);
    ASSERT_EQ(responses.size(), 2u) << bridge->err();
    json expired = json::parse(responses[1]);
    EXPECT_EQ(expired["topic"], "kelvane/a1/set") << expired.dump();
    EXPECT_EQ(expired.value("error", ""), "expired: not sent within 3 s, the device was not there") << expired.dump();
    EXPECT_EQ(bridge->log_count("kelvane/a1/set: expired"), 1u) << bridge->err();
    EXPECT_EQ(bridge->log_count("COM1 ready"), 1u) << bridge->err();
    EXPECT_EQ(client->payloads("kelvane/a1"), std::vector<std::string>{}) << "a state for a command not sent";

    std::vector<log_entry> journal = parse_log(read_file(folder.path("tty.log"))), changes;
    for (const log_entry &e : journal)
        if (e.request != "open")
            changes.push_back(e);
    std::vector<cm17a_event> events = decode_journal(changes, { 0, 0 });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, cm17a_event::RESET) << event_summary(events);
    std::string violations;
    EXPECT_EQ(words_once(events, &violations), "6008") << "A3 ON alone";
    EXPECT_EQ(violations, "");
}

}  // namespace
