// kelvane-mqtt keeps its word against a real mosquitto: what was asked is sent once while it still
// matters, or answered; retained and stale commands never switch a lamp; floods, a device held or
// hung, and a house.def that cannot be read neither block the bridge nor outlast SIGTERM.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <thread>

#include "child_support.h"
#include "emulated.h"
#include "fake_tty_journal.h"
#include "harness.h"
#include "mqtt_fixture.h"

namespace {

using nlohmann::json;
using steady = std::chrono::steady_clock;

const char HOUSE_DEF[] = "lamps a1,a2 b3\n";

#if defined(__SANITIZE_ADDRESS__)
const bool RSS_MEASURED = false;    // AddressSanitizer's shadow memory is part of the resident set
#else
const bool RSS_MEASURED = true;
#endif
// Under qemu-user the process's RSS holds the emulator's own too, its translated code and heap: some
// 9 to 14 MB more than the program's, measured on arm64 and armhf.
const size_t RSS_MAX_KIB = (EMULATED ? 32 : 16) * 1024;

// A bridge without discovery, a broker and a client that hears the bridge's topics.
class KeepTest : public broker_test {
protected:
    KeepTest() : broker_test(HOUSE_DEF, { "kelvane/#" }) {}

    // Starts the bridge with settings over the simulated transmitter, named, on the virtual clock, its trace
    // in trace, and waits for it to say online; its standard error err_fd where one is given.
    void start(const std::vector<std::string> &args, const std::map<std::string, std::string> &settings = {},
               const std::string &trace = "trace.vcd", int err_fd = -1)
    {
        std::vector<std::string> all = { "--broker", broker.url(), "--discovery", "off" };
        all.insert(all.end(), args.begin(), args.end());
        std::map<std::string, std::string> env = { { "KELVANE_CLOCK", "virtual" }, { "KELVANE_COM1", "sim" },
                                                   { "KELVANE_TRACE", folder.path(trace) } };
        for (const auto &kv : settings)
            env[kv.first] = kv.second;
        size_t online = on("kelvane/bridge/state").size();
        bridge.reset(new bridge_run(KELVANE_MQTT_BIN, folder.path(), all, folder.env(env), "bridge", err_fd));
        ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
            std::vector<std::string> s = on("kelvane/bridge/state");
            return s.size() > online && s.back() == "online";
        })) << bridge->err();
    }

    // SIGTERM, and the seconds until the bridge has ended with status 0.
    double stop()
    {
        steady::time_point asked = steady::now();
        bridge->signal(SIGTERM);
        EXPECT_EQ(bridge->wait(), 0) << bridge->err();
        return std::chrono::duration<double>(steady::now() - asked).count();
    }

    std::string words(const std::string &trace = "trace.vcd")
    {
        std::string violations;
        std::string w = words_once(parse_vcd(read_file(folder.path(trace))).decode("COM1"), &violations);
        EXPECT_EQ(violations, "");
        return w;
    }

    std::vector<std::string> on(const std::string &topic) { return client->payloads(topic); }

    std::vector<json> responses()
    {
        std::vector<json> r;
        for (const std::string &p : on("kelvane/bridge/response"))
            r.push_back(json::parse(p));
        return r;
    }

    // The commands answered: each response once, and each response for many refusals ("more") as
    // many.
    size_t answered()
    {
        size_t n = 0;
        for (const json &r : responses())
            n += r.contains("more") ? r["more"].get<size_t>() : 1;
        return n;
    }

    // A marker: a command sent after everything published before it has been dealt with.
    void send_marker()
    {
        size_t sent = bridge->log_count("a1 on: sent A1 ON");
        client->publish("kelvane/a1/set", "ON");
        ASSERT_TRUE(bridge->wait_for_log("a1 on: sent A1 ON", sent + 1)) << bridge->err();
    }

    std::string device() { return folder.path(std::string("keep") + strrchr(folder.path().c_str(), '-')); }
};

// A retained command, there before the bridge's first start and still there after the broker's
// restart, is never carried out; one published as retained while the bridge listens, on a unit's
// topic or the send topic, is answered.
TEST_F(KeepTest, RetainedCommandsAreNeverCarriedOut)
{
    client->publish("kelvane/a5/set", "ON", 1, true);
    client->publish("kelvane/bridge/send", "b1 on", 1, true);
    start({ "1" });
    client->publish("kelvane/a6/set", "ON", 1, true);
    client->publish("kelvane/bridge/send", "a1 on", 1, true);
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return responses().size() >= 2; }));
    for (const json &r : responses())
        EXPECT_EQ(r["error"], "retained commands are not carried out") << r.dump();
    EXPECT_EQ(responses()[0]["topic"], "kelvane/a6/set");
    EXPECT_EQ(responses()[1]["topic"], "kelvane/bridge/send");
    broker.stop();
    broker.start();
    listen();
    ASSERT_TRUE(bridge->wait_for_log("connected to", 2)) << bridge->err();
    send_marker();
    stop();
    EXPECT_EQ(words(), "6000") << bridge->err();
    EXPECT_EQ(bridge->log_count("refused a message on kelvane/a6/set: retained"), 1u) << bridge->err();
    // One connection lost soon after it was made is no sign of another client with the bridge's id.
    EXPECT_EQ(bridge->log_count("is another client connected"), 0u) << bridge->err();
}

// A command that waited on the broker longer than the age limit while the bridge was away is never
// sent; one that waited a second is sent, once.
TEST_F(KeepTest, CommandsHeldByTheBrokerAreBoundedByTheAgeLimit)
{
    start({ "--expire", "5", "1" });
    stop();
    client->publish("kelvane/a2/set", "ON");
    std::this_thread::sleep_for(std::chrono::seconds(15));     // the bridge away for 15 s
    start({ "--expire", "5", "1" }, {}, "second.vcd");
    send_marker();
    stop();
    EXPECT_EQ(words("second.vcd"), "6000") << bridge->err();

    client->publish("kelvane/a3/set", "ON");
    std::this_thread::sleep_for(std::chrono::seconds(1));      // away for a second
    start({ "--expire", "5", "1" }, {}, "third.vcd");
    ASSERT_TRUE(bridge->wait_for_log("a3 on: sent A3 ON")) << bridge->err();
    send_marker();
    stop();
    EXPECT_EQ(words("third.vcd"), "6008 6000") << bridge->err();
}

// 10,000 commands at once, to one entity and to many, on the real clock: every one is sent or
// answered (superseded, busy or expired), the one entity's last state is the last one asked for, the
// bridge stays small, and SIGTERM in the middle of another such flood ends it at once.
TEST_F(KeepTest, AFloodIsAnsweredAndTheLastStateWins)
{
    const size_t N = 10000;
    const struct {
        const char *name;
        size_t entities;
    } rows[] = { { "one entity", 1 }, { "many entities", 64 } };
    start({ "--expire", "5", "1" }, { { "KELVANE_CLOCK", "real" } });
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        size_t sent_before = bridge->log_count(": sent"), answered_before = answered();
        for (size_t i = 0; i < N; i++) {
            size_t e = i % row.entities;
            std::string topic = "kelvane/" + std::string(1, (char)('a' + e / 16)) + std::to_string(e % 16 + 1) + "/set";
            client->publish(topic, i % 2 || i + 1 == N ? "OFF" : "ON");
        }
        // Waited for as long as the count grows: a slow build takes longer than the patience of one wait.
        auto dealt_with = [&] { return bridge->log_count(": sent") - sent_before + answered() - answered_before; };
        size_t seen;
        do {
            seen = dealt_with();
            client->wait_for([&](const std::vector<received> &) { return dealt_with() == N || dealt_with() > seen; });
        } while (dealt_with() < N && dealt_with() > seen);
        ASSERT_EQ(dealt_with(), N) << bridge->log_count(": sent") - sent_before << " sent";
        EXPECT_LT(bridge->log_count(": sent") - sent_before, N / 10);
        if (row.entities == 1) {
            ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
                std::vector<std::string> a1 = on("kelvane/a1");
                return !a1.empty() && a1.back() == "OFF";
            })) << bridge->err();
        }
        if (RSS_MEASURED) {
            EXPECT_LT(peak_rss_kib(bridge->pid()), RSS_MAX_KIB);
        }
    }
    // Each kind of refusal logged ten times at once, then at most once a second with a count.
    EXPECT_LT(bridge->log_count("refused a message") + bridge->log_count("expired: not sent"), 200u) << bridge->err();
    EXPECT_GT(bridge->log_count("more refused"), 0u) << bridge->err();
    for (size_t i = 0; i < N; i++)
        client->publish("kelvane/bridge/send", "a1 on");
    ASSERT_TRUE(bridge->wait_for_log("refused a message on kelvane/bridge/send: busy")) << bridge->err();
    EXPECT_LT(stop(), 2.0);
    EXPECT_EQ(on("kelvane/bridge/state").back(), "offline");
}

// Three presses 100 ms apart while another command is on the air, on the real clock: a step (DIM,
// BRIGHT) is sent for each press, none superseded; of three states the last one asked for is sent,
// in the place of the first, ahead of a command queued after it, and each one replaced is answered
// and logged.
TEST_F(KeepTest, StepsAreNeverSupersededStatesAre)
{
    const std::string busy = "b1 on b2 on b3 on b4 on";    // 4 words, about a second on the air
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> presses;   // topic under kelvane/, payload
        const char *words;                                          // after busy's, before c1 on's
        size_t superseded;
    } rows[] = {
        { "three dims", { { "a1/set", "DIM" }, { "a1/set", "DIM" }, { "a1/set", "DIM" } },
          "6000 6098 6000 6098 6000 6098", 0 },
        { "dim, bright, dim", { { "a1/set", "DIM" }, { "a1/set", "BRIGHT" }, { "a1/set", "DIM" } },
          "6000 6098 6000 6088 6000 6098", 0 },
        { "three states", { { "a1/set", "ON" }, { "a1/set", "OFF" }, { "a1/set", "ON" } }, "6000", 2 },
        { "a state after a dim", { { "a1/set", "DIM" }, { "a1/set", "ON" }, { "a1/set", "OFF" } },
          "6000 6098 6020", 1 },
        { "a state in the place of the one it replaces",
          { { "a1/set", "ON" }, { "bridge/send", "c2 on" }, { "a1/set", "OFF" } }, "6020 4010", 1 },
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string trace = "steps" + std::to_string(n++) + ".vcd";
        start({ "1" }, { { "KELVANE_CLOCK", "real" } }, trace);
        size_t responded = responses().size();
        client->publish("kelvane/bridge/send", busy);
        ASSERT_TRUE(bridge->wait_for_log("COM1 (simulated): 0x7000 B1 ON")) << bridge->err();
        for (size_t i = 0; i < row.presses.size(); i++) {
            client->publish("kelvane/" + row.presses[i].first, row.presses[i].second);
            if (i + 1 < row.presses.size())
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        client->publish("kelvane/bridge/send", "c1 on");
        ASSERT_TRUE(client->wait_delivered());
        // The presses waited together only if the bridge had them before it was done with busy.
        ASSERT_EQ(bridge->log_count(busy + ": sent"), 0u) << "busy was no longer on the air";
        ASSERT_TRUE(bridge->wait_for_log("c1 on: sent C1 ON")) << bridge->err();
        stop();
        EXPECT_EQ(words(trace), std::string("7000 7010 7008 7018 ") + row.words + " 4000") << bridge->err();
        size_t superseded = 0;
        for (size_t i = responded; i < responses().size(); i++)
            superseded += responses()[i].value("error", "") == "superseded: a newer command for a1 came";
        EXPECT_EQ(superseded, row.superseded) << bridge->err();
        EXPECT_EQ(bridge->log_count("kelvane/a1/set: superseded: a newer command for a1 came"), row.superseded)
            << bridge->err();
    }
}

// 3,000 online messages from Home Assistant, and 1,000 RELOADs on the bridge's set topic: Home
// Assistant is answered by one republication a second at most, each logged once, the RELOADs are
// logged as few lines as refusals are, and the bridge stays small.
TEST_F(KeepTest, AFloodOfOnlineAndReloadsStaysSmall)
{
    std::string house;
    for (int n = 0; n < 64; n++)
        house += "room" + std::to_string(n) + " " + std::string(1, (char)('a' + n / 16)) + std::to_string(n % 16 + 1) + "\n";
    write_file(folder.path("house.def"), house);
    start({ "--discovery", "homeassistant", "1" });
    for (int n = 0; n < 3000; n++)
        client->publish("homeassistant/status", "online");
    for (int n = 0; n < 1000; n++)
        client->publish("kelvane/bridge/set", "RELOAD");
    send_marker();
    ASSERT_TRUE(bridge->wait_for_log("Home Assistant is online")) << bridge->err();
    if (RSS_MEASURED) {
        EXPECT_LT(peak_rss_kib(bridge->pid()), RSS_MAX_KIB);
    }
    stop();
    EXPECT_LT(bridge->log_count("Home Assistant is online"), 100u);
    EXPECT_LT(bridge->log_count("reading house.def again"), 100u);
    EXPECT_LT(bridge->log_count("\n"), 400u);
}

// 100,000 refused messages, QoS 0 and 1, with standard error a pipe that is not read until the end:
// empty at the start, or already full, as a stalled journal leaves it, and read once the flood has
// been answered. The log stays bounded and a line that standard error cannot take is left out and
// counted, so the loop is never held: SIGTERM ends the bridge at once, offline said. On the fake
// serial device, which, as a real one, says nothing on standard error when all is well.
class StandardErrorNotRead : public KeepTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StandardErrorNotRead, AFloodEndsAtSigterm)
{
    const size_t N = 100000;
    const bool full = GetParam();
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    size_t filled = 0;
    if (full) {
        ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
        const std::string block(4096, '#');
        for (ssize_t n; (n = write(p[1], block.data(), block.size())) > 0;)
            filled += (size_t)n;
        ASSERT_EQ(fcntl(p[1], F_SETFL, 0), 0);
    }
    client.reset(new test_client(broker.port(), { "kelvane/bridge/#" }));   // not the flood's 100,000 echoes
    std::string tty = device();
    plug_in(tty, 0, CS8 | CREAD);
    ASSERT_NO_FATAL_FAILURE(start({ "1" }, on_fake_tty(tty), "trace.vcd", p[1]));
    close(p[1]);
    test_client flood(broker.port(), {});       // whose backlog of publications delays no answer
    for (size_t i = 0; i < N; i++)
        flood.publish("kelvane/a1/set", "BOGUS", (int)(i % 2));
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return responses().size() >= 10; }));
    if (full) {
        std::string filler(filled, '\0');
        ASSERT_EQ(read(p[0], filler.data(), filled), (ssize_t)filled);     // the pipe takes lines again
    }
    double seconds = stop();
    printf("the bridge ended %.3f s after SIGTERM\n", seconds);
    EXPECT_LT(seconds, 2.0);
    EXPECT_TRUE(client->wait_for([&](const std::vector<received> &) {
        std::string state;
        return client->last("kelvane/bridge/state", &state) && state == "offline";
    }));
    unlink(lock_file("/run/lock", tty).c_str());
    std::string log;
    char chunk[65536];
    for (ssize_t n; (n = read(p[0], chunk, sizeof chunk)) > 0;)
        log.append(chunk, (size_t)n);
    close(p[0]);
    EXPECT_LT(occurrences(log, "refused a message"), 200u) << log;
    EXPECT_EQ(occurrences(log, "Terminated: stopping"), 1u) << log;
    EXPECT_EQ(occurrences(log, "log lines left out: standard error was full"), full ? 1u : 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(Pipes, StandardErrorNotRead, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "full" : "empty") + "_at_the_start";
                         });

// SIGTERM while 20 commands wait: each gets its answer before the bridge goes offline.
TEST_F(KeepTest, EveryWaitingCommandIsAnsweredAtTheEnd)
{
    start({ "1" }, { { "KELVANE_CLOCK", "real" } });
    for (int i = 0; i < 20; i++)
        client->publish("kelvane/bridge/send", "a" + std::to_string(i % 16 + 1) + " on");
    ASSERT_TRUE(client->wait_delivered());
    ASSERT_TRUE(bridge->wait_for_log("COM1 (simulated): 0x6000 A1 ON")) << bridge->err();
    EXPECT_LT(stop(), 2.0);
    std::vector<json> r = responses();
    ASSERT_EQ(r.size(), 20u) << bridge->err();
    size_t ending = 0;
    for (const json &one : r)
        ending += one.value("error", "") == "not sent: the bridge is ending";
    EXPECT_GE(ending, 15u);
    EXPECT_EQ(on("kelvane/bridge/state").back(), "offline");
}

// SIGTERM in the middle of a flood: the network thread acknowledges each message as it takes it, so
// each one is answered before the bridge goes, or counted in its log when it came in the moment of the
// disconnect, or is left with the broker, which hands it to the bridge's next start. None is lost
// without a word: the answers of the two runs and the count count every message, one whose
// acknowledgement the disconnect cut off twice (QoS 1 hands it over again).
TEST_F(KeepTest, AFloodAtSigtermLosesNoMessage)
{
    const size_t FLOOD = 5000;
    start({ "--expire", "60", "1" });
    {
        test_client flood(broker.port(), {});
        for (size_t n = 0; n < FLOOD; n++)
            flood.publish("kelvane/zz1/set", "ON", 1);
        ASSERT_TRUE(bridge->wait_for_log("no entity zz1")) << bridge->err();
        stop();
    }
    std::string first = bridge->err();
    size_t at = first.find(" messages came as the bridge disconnected: not answered");
    size_t untaken = at == std::string::npos ? 0 : std::stoul(first.substr(first.rfind(' ', at - 1) + 1));
    start({ "--expire", "60", "1" });
    EXPECT_TRUE(client->wait_for([&](const std::vector<received> &) { return answered() + untaken >= FLOOD; }))
        << answered() << " and " << untaken << " of " << FLOOD << "\n" << first << "\nthen:\n" << bridge->err();
    stop();
    EXPECT_GE(answered() + untaken, FLOOD);
}

// kelvane holding the device, stopped (SIGSTOP) in the middle of its command: a command for the
// bridge is answered once its age limit has passed, the bridge goes on serving, and SIGTERM ends it
// at once, with a command waiting for the device.
TEST_F(KeepTest, ADeviceHeldByAStoppedKelvaneBlocksNothing)
{
    std::string tty = device();
    plug_in(tty, 0, CS8 | CREAD);
    std::map<std::string, std::string> settings = on_fake_tty(tty);
    start({ "--expire", "2", "1" }, settings);
    bridge_run kelvane(KELVANE_BIN, folder.path(), { "1", "a*", "on" }, folder.env(settings), "kelvane");
    ASSERT_TRUE(drops_a_line(kelvane.pid(), folder.path("tty.log")));
    kelvane.signal(SIGSTOP);
    client->publish("kelvane/a1/set", "ON");
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return !responses().empty(); }))
        << bridge->err();
    EXPECT_EQ(responses().back()["error"], "the device is in use by another program");
    client->publish("kelvane/a2/set", "OFF");
    client->publish("kelvane/x/set", "ON");
    ASSERT_TRUE(bridge->wait_for_log("refused a message on kelvane/x/set")) << bridge->err();
    EXPECT_LT(stop(), 2.0);
    EXPECT_EQ(responses().back()["topic"], "kelvane/a2/set");
    EXPECT_EQ(bridge->log_count("a1 on: sent"), 0u) << bridge->err();
    kelvane.signal(SIGCONT);
    EXPECT_EQ(kelvane.wait(), 0) << kelvane.err();
    unlink(lock_file("/run/lock", tty).c_str());
}

// A kelvane run on the bridge's device cut short (SIGTERM in its power-up or in the middle of a frame,
// SIGKILL in the middle of a frame), or run whole between two of the bridge's commands, leaves the
// transmitter in a state the bridge cannot know: the bridge's next command is sent after a reset of
// its own, and decoded whole from the device's journal, both its frames and nothing wrong, after that
// reset.
TEST_F(KeepTest, AKelvaneRunCostsTheNextCommandAReset)
{
    const struct {
        const char *name;
        int sig;                // 0: none, the run goes to its end
        size_t changes;         // of the lines, by kelvane, before the signal
        const char *before;     // what the bridge sends before the run; none: nothing
    } rows[] = {
        { "SIGTERM in its power-up", SIGTERM, 1, nullptr },
        { "SIGTERM in a frame", SIGTERM, 40, nullptr },
        { "SIGKILL in a frame", SIGKILL, 40, nullptr },
        { "a whole run after a command", 0, 0, "c1 on" },
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string tty = device() + std::to_string(n), journal = folder.path("tty" + std::to_string(n++) + ".log");
        plug_in(tty, 0, CS8 | CREAD);
        std::map<std::string, std::string> settings = fake_tty_settings(tty, journal);
        start({ "1" }, settings);
        if (row.before) {
            client->publish("kelvane/bridge/send", row.before);
            ASSERT_TRUE(bridge->wait_for_log(std::string(row.before) + ": sent")) << bridge->err();
        }
        bridge_run kelvane(KELVANE_BIN, folder.path(), { "1", "a1", "on" }, folder.env(settings), "kelvane");
        auto changes_by = [&](int pid) {
            size_t c = 0;
            for (const log_entry &e : parse_log(read_file(journal)))
                c += e.pid == pid && e.request != "open" && e.request != "TIOCMGET";
            return c;
        };
        ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
            return changes_by(kelvane.pid()) >= row.changes;
        })) << kelvane.err();
        if (row.sig)
            kelvane.signal(row.sig);
        int status = kelvane.wait();
        if (!row.sig) {
            EXPECT_EQ(status, 0) << kelvane.err();
        }
        client->publish("kelvane/bridge/send", "b1 on");
        ASSERT_TRUE(bridge->wait_for_log("b1 on: sent")) << bridge->err();
        stop();
        EXPECT_EQ(bridge->log_count("another program had the device; resetting the transmitter"), 1u) << bridge->err();
        std::vector<log_entry> log;
        uint64_t kelvane_last = 0;
        for (const log_entry &e : parse_log(read_file(journal)))
            if (e.request != "open") {
                log.push_back(e);
                if (e.pid == kelvane.pid())
                    kelvane_last = e.ns;
            }
        ASSERT_FALSE(log.empty());
        std::vector<cm17a_event> events = decode_journal(log, cm17a_strict);
        size_t reset = events.size();
        for (size_t i = 0; i < events.size(); i++)
            if (events[i].kind == cm17a_event::RESET)
                reset = i;
        ASSERT_LT(reset, events.size()) << "no reset at all";
        EXPECT_GT(events[reset].ns + log.front().ns, kelvane_last) << "no reset after kelvane's run";
        std::string after;
        for (size_t i = reset + 1; i < events.size(); i++) {
            char word[8];
            snprintf(word, sizeof word, "%04X", events[i].word);
            after += events[i].kind == cm17a_event::FRAME ? std::string(word) + " " : events[i].what + "; ";
        }
        EXPECT_EQ(after, "7000 7000 ") << bridge->err();
        unlink(lock_file("/run/lock", tty).c_str());
        unlink(("/run/lock/LCK.." + tty.substr(tty.rfind('/') + 1)).c_str());
    }
}

// Started with its standard input, output and error closed, as a careless service manager may: the
// three are /dev/null, so none of the bridge's own descriptors (its signals', the trace's, its
// queues') takes their numbers and gets its log lines; it serves, and SIGTERM ends it with 0.
TEST_F(KeepTest, ClosedStandardDescriptorsTakeNothing)
{
    std::map<std::string, std::string> env = { { "KELVANE_CLOCK", "virtual" }, { "KELVANE_COM1", "sim" },
                                               { "KELVANE_TRACE", folder.path("trace.vcd") } };
    bridge.reset(new bridge_run("/bin/sh", folder.path(),
                                { "-c", "exec \"$0\" \"$@\" 0<&- 1>&- 2>&-", KELVANE_MQTT_BIN, "--broker", broker.url(),
                                  "--discovery", "off", "1" },
                                folder.env(env)));
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
        std::vector<std::string> s = on("kelvane/bridge/state");
        return !s.empty() && s.back() == "online";
    }));
    // Under qemu-user the kernel hands the emulator the program's file on the lowest free descriptor,
    // 0 here, before the bridge runs: only 1 and 2 are the bridge's to open there.
    for (int fd = EMULATED ? 1 : 0; fd <= 2; fd++) {
        char target[PATH_MAX] = "";
        std::string link = "/proc/" + std::to_string(bridge->pid()) + "/fd/" + std::to_string(fd);
        EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link;
        EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
    }
    client->publish("kelvane/a1/set", "ON");
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
        std::vector<std::string> a1 = on("kelvane/a1");
        return !a1.empty() && a1.back() == "ON";
    }));
    stop();
    EXPECT_EQ(words(), "6000");
}

// A driver that stalls in the middle of a command's first word for longer than the age limit (2 s):
// that word's frames finish once it comes back, and the age limit, asked again before each word, ends
// the command there: its second word is never sent late, and the response says why.
TEST_F(KeepTest, TheAgeLimitIsAskedBeforeEachWord)
{
    std::string tty = device(), hold = folder.path("hold");
    plug_in(tty, 0, CS8 | CREAD);
    std::map<std::string, std::string> settings = on_fake_tty(tty);
    settings["FAKE_TTY_HOLD"] = hold;
    start({ "--expire", "2", "1" }, settings);
    auto changes = [&] {
        size_t c = 0;
        for (const log_entry &e : parse_log(read_file(folder.path("tty.log"))))
            c += e.pid == bridge->pid() && (e.request == "TIOCMBIS" || e.request == "TIOCMBIC");
        return c;
    };
    size_t before = changes();
    client->publish("kelvane/bridge/send", "c1 on c2 on");
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return changes() >= before + 10; }));
    write_file(hold, "");
    // A command that comes during the stall expires in the queue: the first one's limit has passed too.
    client->publish("kelvane/a1/set", "ON");
    ASSERT_TRUE(bridge->wait_for_log("kelvane/a1/set: expired")) << bridge->err();
    unlink(hold.c_str());
    ASSERT_TRUE(bridge->wait_for_log("c1 on c2 on: its age limit passed before the rest was sent (sent: C1 ON)"))
        << bridge->err();
    stop();
    EXPECT_EQ(words(), "4000") << bridge->err();
    unlink(lock_file("/run/lock", tty).c_str());
}

// A name none of whose units is valid can send nothing: it is said at the start and at each reload,
// and a command on it, DIM or ON, is answered so and sends nothing.
TEST_F(KeepTest, ANameThatSwitchesNoUnitIsSaidAndAnswered)
{
    write_file(folder.path("house.def"), "lamps a1\nbroken zz9\n");
    start({ "1" });
    const char *said = "house.def: broken switches no unit";
    EXPECT_EQ(bridge->log_count(said), 1u) << bridge->err();
    bridge->signal(SIGHUP);
    ASSERT_TRUE(bridge->wait_for_log("house.def read again")) << bridge->err();
    EXPECT_EQ(bridge->log_count(said), 2u) << bridge->err();
    for (const char *command : { "DIM", "ON" }) {
        size_t responded = responses().size();
        client->publish("kelvane/broken/set", command);
        ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return responses().size() > responded; }))
            << command << "\n" << bridge->err();
        EXPECT_EQ(responses().back()["error"], "broken switches no unit: nothing to send") << command;
    }
    send_marker();
    stop();
    EXPECT_EQ(words(), "6000") << bridge->err();
}

// A driver that hangs for good in the middle of a command (the fake device's ioctl never returns):
// the bridge says offline once the sender has been in that step for 5 s, logs it once, and never
// online again; SIGTERM still ends it, offline said and the command answered.
TEST_F(KeepTest, AHungDriverDoesNotHoldSigterm)
{
    std::string tty = device();
    plug_in(tty, 0, CS8 | CREAD);
    std::map<std::string, std::string> settings = on_fake_tty(tty);
    settings["FAKE_TTY_HANG_AFTER"] = "20";
    start({ "1" }, settings);
    size_t states = on("kelvane/bridge/state").size();
    client->publish("kelvane/a1/set", "ON");
    // The open, the lines read, and the 20 changes before the hang.
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
        return parse_log(read_file(folder.path("tty.log"))).size() >= 22;
    }));
    ASSERT_TRUE(comes("kelvane/bridge/state", "offline")) << bridge->err();
    ASSERT_TRUE(bridge->wait_for_log("COM1 does not answer")) << bridge->err();
    EXPECT_LT(stop(), 2.0);
    std::vector<std::string> after = on("kelvane/bridge/state");
    after.erase(after.begin(), after.begin() + (long)states);
    EXPECT_EQ(std::count(after.begin(), after.end(), "online"), 0) << bridge->err();
    EXPECT_EQ(after.back(), "offline");
    EXPECT_EQ(bridge->log_count("does not answer"), 1u) << bridge->err();
    ASSERT_FALSE(responses().empty());
    EXPECT_EQ(responses().back()["topic"], "kelvane/a1/set");
    unlink(lock_file("/run/lock", tty).c_str());
    // The bridge ended around its sender, in the middle of the command: the terminal programs' lock
    // file and the copy of it that the bridge kept stay behind, as a killed one's.
    const std::string lck = "LCK.." + tty.substr(tty.rfind('/') + 1);
    unlink(("/run/lock/" + lck).c_str());
    unlink(("/run/lock/kelvane-" + std::to_string(bridge->pid()) + "-" + lck).c_str());
}

// A driver that stops answering in the middle of a command of four words (the fake device's line
// change held, 12 changes into the first): once the sender has been in that step for longer than any
// step takes (5 s), the bridge says offline, retained, and logs it once; a broker that comes back
// meanwhile hears offline again from the bridge, never online. Once the driver answers again the
// bridge says online and logs it as soon as the sender moves on, while the command's other words go;
// a command after it is sent, and every word decoded whole.
TEST_F(KeepTest, ADeviceThatDoesNotAnswerIsOfflineUntilItDoes)
{
    const int POWER_UP_CHANGES = 2;     // DTR and RTS raised: the lines are down as the device is plugged in
    const std::string command = "c1 on c2 on c3 on c4 on";
    std::string tty = device(), hold = folder.path("hold");
    plug_in(tty, 0, CS8 | CREAD);
    std::map<std::string, std::string> settings = on_fake_tty(tty);
    settings["FAKE_TTY_HOLD"] = hold;
    settings["FAKE_TTY_HOLD_AFTER"] = std::to_string(POWER_UP_CHANGES + 12);
    write_file(hold, "");
    start({ "--expire", "60", "--discovery", "homeassistant", "1" }, settings);
    client->publish("kelvane/bridge/send", command);
    ASSERT_TRUE(comes("kelvane/bridge/state", "offline")) << bridge->err();
    ASSERT_TRUE(bridge->wait_for_log("COM1 does not answer: its driver has not returned for over 5 s")) << bridge->err();
    listen();       // a client that comes now finds offline retained
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &m) { return !m.empty(); }));
    EXPECT_EQ(client->messages()[0].topic, "kelvane/bridge/state");
    EXPECT_EQ(client->messages()[0].payload, "offline");
    EXPECT_TRUE(client->messages()[0].retained);
    broker.stop();
    broker.start();
    listen();
    ASSERT_TRUE(bridge->wait_for_log("discovery published", 2)) << bridge->err();
    size_t responded = responses().size();
    client->publish("kelvane/zz9/set", "ON");   // answered after what the bridge published as it connected
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return responses().size() > responded; }))
        << bridge->err();
    std::vector<std::string> states = on("kelvane/bridge/state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(std::count(states.begin(), states.end(), "online"), 0) << bridge->err();
    unlink(hold.c_str());
    ASSERT_TRUE(comes("kelvane/bridge/state", "online")) << bridge->err();
    EXPECT_EQ(bridge->log_count(command + ": sent"), 0u) << "online only once the command was done";
    ASSERT_TRUE(bridge->wait_for_log("COM1 answers again")) << bridge->err();
    ASSERT_TRUE(bridge->wait_for_log(command + ": sent")) << bridge->err();
    client->publish("kelvane/a2/set", "ON");
    ASSERT_TRUE(bridge->wait_for_log("a2 on: sent A2 ON")) << bridge->err();
    stop();
    EXPECT_EQ(words(), "4000 4010 4008 4018 6010") << bridge->err();
    EXPECT_EQ(bridge->log_count("does not answer"), 1u) << bridge->err();
    EXPECT_EQ(bridge->log_count("answers again"), 1u) << bridge->err();
    unlink(lock_file("/run/lock", tty).c_str());
}

// A house.def that cannot be taken on SIGHUP (a FIFO, which would wait for a writer; a file over the
// size limit) keeps the names in force and says why; SIGTERM then ends the bridge at once.
TEST_F(KeepTest, AHouseDefThatCannotBeReadKeepsTheNames)
{
    const struct {
        const char *name;
        std::function<void(const std::string &)> make;
        const char *why;
    } rows[] = {
        { "FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "is not a regular file" },
        { "1 MiB", [](const std::string &p) { write_file(p, std::string(1 << 20, '\n')); },
          "holds 1048576 bytes; at most 65536" },
        { "binary", [](const std::string &p) { write_file(p, "\x7f" "ELF\x02\x01\x01\xff\xfe\x80 \x01\x02\x03\n"); },
          "house.def:1: not text" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        write_file(folder.path("house.def"), HOUSE_DEF);
        start({ "1" }, {}, std::string(row.name) + ".vcd");
        unlink(folder.path("house.def").c_str());
        row.make(folder.path("house.def"));
        bridge->signal(SIGHUP);
        ASSERT_TRUE(bridge->wait_for_log("house.def not read again")) << bridge->err();
        EXPECT_EQ(bridge->log_count(row.why), 1u) << bridge->err();
        size_t sent = bridge->log_count("lamps on: sent");
        client->publish("kelvane/lamps/set", "ON");
        ASSERT_TRUE(bridge->wait_for_log("lamps on: sent", sent + 1)) << bridge->err();
        EXPECT_LT(stop(), 2.0);
        unlink(folder.path("house.def").c_str());
    }
}

// 100 SIGHUPs 2 ms apart, as a script that reloads in a loop sends them: those that come while
// house.def is being read again, or within a second of it, make one more reload, not one each.
TEST_F(KeepTest, SighupsDuringAReloadAreMerged)
{
    start({ "1" });
    for (int n = 0; n < 100; n++) {
        bridge->signal(SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(bridge->wait_for_log("house.def read again")) << bridge->err();
    send_marker();
    EXPECT_LT(bridge->log_count("house.def read again"), 10u) << bridge->err();
    stop();
}

// Settings that can never work end the bridge at the start with the reason: a device that is not a
// serial port, and an age limit of 0.
TEST(KeepStart, SettingsThatCanNeverWorkEndTheBridge)
{
    test_folder folder;
    ASSERT_EQ(mkfifo(folder.path("fifo").c_str(), 0644), 0);
    write_file(folder.path("file"), "not a device\n");
    std::string broker = "mqtt://127.0.0.1:" + std::to_string(free_port());
    const struct {
        std::vector<std::string> args;
        const char *error;
    } rows[] = {
        { { "-d", "/dev/null", "1" }, "/dev/null: not a serial device (a character device without modem lines)" },
        { { "-d", folder.path("fifo"), "1" }, "fifo: not a serial device (not a character device)" },
        { { "-d", folder.path("file"), "1" }, "file: not a serial device (not a character device)" },
        { { "--expire", "0", "1" }, "the age limit must be a number of seconds from 1 to 3600, not \"0\"" },
    };
    for (const auto &row : rows) {
        std::vector<std::string> args = { "--broker", broker };
        args.insert(args.end(), row.args.begin(), row.args.end());
        bridge_run run(KELVANE_MQTT_BIN, folder.path(), args, folder.env({ { "KELVANE_CLOCK", "real" } }));
        EXPECT_EQ(run.wait(), 1) << row.error;
        EXPECT_NE(run.err().find(row.error), std::string::npos) << run.err();
    }
}

// A JSON state with a NUL in it is refused, not taken for what comes before the NUL.
TEST_F(KeepTest, ANulInAJsonStringIsRefused)
{
    start({ "1" });
    client->publish("kelvane/a2/set", "{\"state\":\"ON\\u0000x\"}");
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return !responses().empty(); }));
    EXPECT_EQ(responses().back()["error"], "JSON payload with a NUL in its \"state\"");
    send_marker();
    stop();
    EXPECT_EQ(words(), "6000") << bridge->err();
}

// A 100 MB message never reaches the bridge's memory: the broker holds back what the bridge would
// refuse anyway, and the bridge goes on.
TEST_F(KeepTest, AHundredMegabytePayloadStaysOutOfTheBridge)
{
    start({ "1" });
    client->publish("kelvane/a1/set", std::string(100 << 20, 'O'));
    send_marker();
    if (RSS_MEASURED) {
        EXPECT_LT(peak_rss_kib(bridge->pid()), RSS_MAX_KIB);
    }
    stop();
}

// SIGTERM in the power-up reset of a device just opened (its second of power-off): the reset ends at
// once, and the lines go back as the device was found, both in one write, without the power-up's
// raise and its two seconds of standby first.
TEST_F(KeepTest, SigtermInThePowerUpEndsItAtOnce)
{
    std::string tty = device();
    plug_in(tty, TIOCM_DTR | TIOCM_RTS, CS8 | CREAD);      // up, as Linux leaves a port it has opened
    std::map<std::string, std::string> env = on_fake_tty(tty);
    bridge.reset(new bridge_run(KELVANE_MQTT_BIN, folder.path(), { "--broker", broker.url(), "--discovery", "off", "1" },
                                folder.env(env)));
    auto changes = [&] {
        std::vector<log_entry> c;
        for (const log_entry &e : parse_log(read_file(folder.path("tty.log"))))
            if (e.request != "open" && e.request != "TIOCMGET")
                c.push_back(e);
        return c;
    };
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return changes().size() >= 2; }))
        << bridge->err();
    EXPECT_LT(stop(), 2.0);
    std::vector<log_entry> c = changes();
    ASSERT_EQ(c.size(), 3u) << bridge->err();
    EXPECT_FALSE(c[1].dtr || c[1].rts) << "the power-off";
    EXPECT_EQ(c[2].request, "TIOCMSET");
    EXPECT_TRUE(c[2].dtr && c[2].rts);
    unlink(lock_file("/run/lock", tty).c_str());
}

}  // namespace
