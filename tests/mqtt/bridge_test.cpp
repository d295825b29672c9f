// kelvane-mqtt end to end against a real mosquitto: messages in, the words decoded from the trace of
// the simulated transmitter, the retained states and the responses out; the discovery; the faults.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "child_support.h"
#include "emulated.h"
#include "fake_tty.h"
#include "fake_tty_journal.h"
#include "harness.h"
#include "mqtt_fixture.h"
#include "platform/host/pc/pc_clock.h"

namespace {

using nlohmann::json;

const char HOUSE_DEF[] = "* the test's names\nlamps a1,a2 b3\nHall+#/x c4\n";

// The lines up, as the power-up reset left them, and the timer and the vector as the start found them.
void expect_left_powered(const trace &tr)
{
    EXPECT_EQ(tr.last("COM1.DTR"), 1u);
    EXPECT_EQ(tr.last("COM1.RTS"), 1u);
    EXPECT_EQ(tr.last("PC.PIT0"), tr.initial.at("PC.PIT0"));
    EXPECT_EQ(tr.last("PC.INT08"), 0u);
}

// A bridge on the virtual clock with its trace, a broker and a client that hears everything.
class BridgeTest : public broker_test {
protected:
    BridgeTest() : broker_test(HOUSE_DEF, { "kelvane/#", "homeassistant/#" }) {}

    void start(const std::vector<std::string> &args = { "1" }, std::map<std::string, std::string> env = {})
    {
        std::vector<std::string> all = { "--broker", broker.url() };
        all.insert(all.end(), args.begin(), args.end());
        std::map<std::string, std::string> settings = { { "KELVANE_CLOCK", "virtual" }, { "KELVANE_COM1", "sim" },
                                                        { "KELVANE_TRACE", folder.path("trace.vcd") } };
        for (const auto &kv : env)
            settings[kv.first] = kv.second;
        bridge.reset(new bridge_run(KELVANE_MQTT_BIN, folder.path(), all, folder.env(settings)));
        ASSERT_TRUE(bridge->wait_for_log("discovery published")) << bridge->err();
        // The log line comes once the messages are queued; the broker has the bridge's subscriptions
        // once its state, sent after them, comes back (a slow bridge, as under qemu-user, lags).
        ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return !on("kelvane/bridge/state").empty(); }))
            << bridge->err();
    }

    // Ends the bridge with SIGTERM and reads its trace.
    trace stop()
    {
        bridge->signal(SIGTERM);
        EXPECT_EQ(bridge->wait(), 0) << bridge->err();
        return parse_vcd(read_file(folder.path("trace.vcd")));
    }

    // The messages on topic, in order.
    std::vector<std::string> on(const std::string &topic) { return client->payloads(topic); }

    // Whether the last message on topic is payload, waiting for it to come.
    bool comes(const std::string &topic, const std::string &payload)
    {
        return client->wait_for([&](const std::vector<received> &) {
            std::vector<std::string> p = on(topic);
            return !p.empty() && p.back() == payload;
        });
    }

    // Publishes and waits until the bridge has dealt with it: one more log line of a command or a refusal.
    void deliver(const std::string &topic, const std::string &payload)
    {
        size_t done = bridge->log_count(": sent") + bridge->log_count("refused a message");
        client->publish(topic, payload);
        ASSERT_TRUE(bridge->wait_for_log(": sent", 0));
        for (int n = 0; n < 4000 && bridge->log_count(": sent") + bridge->log_count("refused a message") == done; n++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT(bridge->log_count(": sent") + bridge->log_count("refused a message"), done) << bridge->err();
    }
};

struct message_case {
    const char *name;
    std::string topic, payload;
    const char *words;                              // sent, each frame once
    std::map<std::string, std::string> states;      // retained states published, by topic
    const char *error;                              // part of the response's error; none: no error
    std::vector<std::string> echo;                  // the response's echo, where it has one
};

const message_case MESSAGE_CASES[] = {
    { "unit on", "kelvane/a1/set", "ON", "6000", { { "kelvane/a1", "ON" } }, nullptr, {} },
    { "name off as JSON", "kelvane/lamps/set", "{\"state\":\"off\"}", "6020 6030 7028",
      { { "kelvane/a1", "OFF" }, { "kelvane/a2", "OFF" }, { "kelvane/b3", "OFF" }, { "kelvane/lamps", "OFF" } },
      nullptr, {} },
    { "dim in lower case: the unit addressed first", "kelvane/c4/set", "dim", "4018 4098",
      { { "kelvane/c4", "ON" }, { "kelvane/hall___x", "ON" } }, nullptr, {} },
    { "a name with wildcards", "kelvane/hall___x/set", " On\n", "4018",
      { { "kelvane/c4", "ON" }, { "kelvane/hall___x", "ON" } }, nullptr, {} },
    { "send", "kelvane/bridge/send", "a1 on lamps bright", "6000 6088 6088 7088",
      { { "kelvane/a1", "ON" } }, nullptr,
      { "House A, unit 1,  ON", "House A, unit 1,  BRIGHT", "House A, unit 2,  BRIGHT", "House B, unit 3,  BRIGHT" } },
    { "send with a group skipped", "kelvane/bridge/send", "q1 on b16 OFF", "7478", { { "kelvane/b16", "OFF" } },
      nullptr, { "House B, unit 16,  OFF" } },
    { "unknown command", "kelvane/a1/set", "TOGGLE", "", {}, "unknown command", {} },
    { "empty", "kelvane/a1/set", "", "", {}, "empty payload", {} },
    { "4 KiB", "kelvane/a1/set", std::string(4096, 'O'), "", {}, "payload of 4096 bytes", {} },
    { "invalid UTF-8", "kelvane/a1/set", "O\xC3\x28N", "", {}, "not UTF-8", {} },
    { "bad JSON", "kelvane/a1/set", "{\"state\":", "", {}, "not a JSON object", {} },
    { "JSON without a state", "kelvane/a1/set", "{\"brightness\":3}", "", {}, "without a \"state\"", {} },
    { "a unit that no name lists", "kelvane/p16/set", "ON", "3458", { { "kelvane/p16", "ON" } }, nullptr, {} },
    { "unknown entity", "kelvane/zz9/set", "ON", "", {}, "no entity zz9", {} },
    { "no unit 17", "kelvane/a17/set", "ON", "", {}, "no entity a17", {} },
    { "send without a command", "kelvane/bridge/send", "a1 on a2", "", {}, "\"a2\" without a command", {} },
};

TEST_F(BridgeTest, EachMessageGivesItsWordsStatesAndResponse)
{
    start();
    std::string expected_words;
    for (const message_case &c : MESSAGE_CASES) {
        SCOPED_TRACE(c.name);
        size_t responses = on("kelvane/bridge/response").size();
        std::map<std::string, size_t> states_before;
        for (const auto &s : c.states)
            states_before[s.first] = on(s.first).size();
        deliver(c.topic, c.payload);
        if (*c.words)
            expected_words += (expected_words.empty() ? "" : " ") + std::string(c.words);
        for (const auto &s : c.states) {
            ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
                return on(s.first).size() > states_before[s.first];
            })) << s.first;
            EXPECT_EQ(on(s.first).back(), s.second) << s.first;
        }
        bool answered = c.error || c.topic == "kelvane/bridge/send";
        if (!answered)
            continue;
        ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
            return on("kelvane/bridge/response").size() > responses;
        }));
        json r = json::parse(on("kelvane/bridge/response").back());
        EXPECT_EQ(r["topic"], c.topic);
        if (c.error)
            EXPECT_NE(r.value("error", "").find(c.error), std::string::npos) << r.dump();
        else
            EXPECT_FALSE(r.contains("error")) << r.dump();
        EXPECT_EQ(r["echo"], json(c.echo)) << r.dump();
    }
    // Nothing was sent by a refused message: the retained state of a1 is the last one sent.
    std::string a1;
    ASSERT_TRUE(client->last("kelvane/a1", &a1));
    EXPECT_EQ(a1, "ON");
    trace tr = stop();
    std::string violations;
    std::vector<cm17a_event> events = tr.decode("COM1");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, cm17a_event::RESET) << "one power-up reset first";
    size_t resets = 0;
    for (const cm17a_event &e : events)
        resets += e.kind == cm17a_event::RESET;
    EXPECT_EQ(resets, 1u) << event_summary(events);
    EXPECT_EQ(words_once(events, &violations), expected_words);
    EXPECT_EQ(violations, "");
    expect_left_powered(tr);
    EXPECT_TRUE(comes("kelvane/bridge/state", "offline"));
}

// Every configuration holds the keys that Home Assistant's discovery needs, and every command topic
// in them leads to a send.
TEST_F(BridgeTest, DiscoveryAnnouncesEveryNameAndUnitAndEachCommandTopicSends)
{
    start();
    std::map<std::string, json> configs;
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &m) {
        configs.clear();
        for (const received &r : m)
            if (r.topic.rfind("homeassistant/", 0) == 0)
                configs[r.topic] = json::parse(r.payload);
        return configs.size() == 20;
    }));
    std::set<std::string> unique_ids;
    for (const char *id : { "lamps", "hall___x", "a1", "a2", "b3", "c4" }) {
        SCOPED_TRACE(id);
        std::string topic = std::string("homeassistant/light/kelvane/") + id + "/config";
        ASSERT_EQ(configs.count(topic), 1u);
        const json &light = configs[topic];
        EXPECT_EQ(light["unique_id"], std::string("kelvane_") + id);
        EXPECT_EQ(light["command_topic"], std::string("kelvane/") + id + "/set");
        EXPECT_EQ(light["state_topic"], std::string("kelvane/") + id);
        EXPECT_EQ(light["payload_on"], "ON");
        EXPECT_EQ(light["payload_off"], "OFF");
        EXPECT_EQ(light["availability"][0]["topic"], "kelvane/bridge/state");
        EXPECT_EQ(light["availability"][0]["payload_available"], "online");
        EXPECT_EQ(light["availability"][0]["payload_not_available"], "offline");
        bool unit = strlen(id) == 2;
        EXPECT_EQ(light["device"]["model"], unit ? "X10 module" : "CM17A, simulated (COM1)");
        EXPECT_EQ(light["device"]["identifiers"][0], unit ? std::string("kelvane_") + id : "kelvane");
        EXPECT_EQ(light["device"]["name"],
                  unit ? "X10 " + std::string(1, (char)toupper(id[0])) + id[1] : "CM17A kelvane");
        EXPECT_EQ(light["origin"]["sw_version"], "1.3");
        EXPECT_FALSE(light.contains("brightness_command_topic")) << "X10 dims by steps";
        for (const char *b : { "dim", "bright" }) {
            std::string bt = std::string("homeassistant/button/kelvane/") + id + "_" + b + "/config";
            ASSERT_EQ(configs.count(bt), 1u);
            EXPECT_EQ(configs[bt]["command_topic"], light["command_topic"]);
            EXPECT_EQ(configs[bt]["payload_press"], std::string(b) == "dim" ? "DIM" : "BRIGHT");
            EXPECT_EQ(configs[bt]["device"], light["device"]);
            EXPECT_EQ(configs[bt]["availability"], light["availability"]);
        }
    }
    EXPECT_EQ(configs["homeassistant/light/kelvane/hall___x/config"]["name"], "Hall+#/x");
    for (const auto &c : configs)
        EXPECT_TRUE(unique_ids.insert(c.second["unique_id"]).second) << c.first;
    configs.erase("homeassistant/binary_sensor/kelvane/bridge_transmitter/config");
    configs.erase("homeassistant/button/kelvane/bridge_reload/config");

    size_t sent = 0;
    for (const auto &c : configs) {
        SCOPED_TRACE(c.first);
        std::string press = c.second.value("payload_press", c.second.value("payload_on", ""));
        ASSERT_FALSE(press.empty());
        deliver(c.second["command_topic"], press);
        EXPECT_EQ(bridge->log_count(": sent "), ++sent) << "a command topic that sent nothing";
    }
    // The lights' ON: 3 words for lamps, 1 for Hall's c4, 1 for each unit; their buttons' DIM and
    // BRIGHT twice as many, each unit's ON word before the house's.
    std::string violations;
    std::vector<cm17a_event> events = stop().decode("COM1");
    EXPECT_EQ(frame_words(events).size(), 2 * (1 + 2 * 2) * (3 + 1 + 4)) << event_summary(events);
    words_once(events, &violations);
    EXPECT_EQ(violations, "");
}

// SIGHUP reads house.def again: a name that went, and the unit only it listed, get an empty retained
// configuration, which removes them from Home Assistant; the others stay.
TEST_F(BridgeTest, HangupRemovesTheEntitiesThatWent)
{
    start();
    write_file(folder.path("house.def"), "lamps a1,a2 b3\n");
    bridge->signal(SIGHUP);
    ASSERT_TRUE(bridge->wait_for_log("house.def read again"));
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
        return on("homeassistant/light/kelvane/c4/config").size() == 2 &&
               on("homeassistant/light/kelvane/lamps/config").size() == 2;
    }));
    for (const char *gone : { "light/kelvane/hall___x", "button/kelvane/hall___x_dim", "button/kelvane/hall___x_bright",
                              "light/kelvane/c4", "button/kelvane/c4_dim" }) {
        std::vector<std::string> c = on(std::string("homeassistant/") + gone + "/config");
        ASSERT_EQ(c.size(), 2u) << gone;
        EXPECT_EQ(c.back(), "") << gone;
    }
    EXPECT_EQ(on("homeassistant/light/kelvane/lamps/config").size(), 2u);
    EXPECT_NE(on("homeassistant/light/kelvane/lamps/config").back(), "");
    deliver("kelvane/hall___x/set", "ON");
    EXPECT_EQ(bridge->log_count("refused a message on kelvane/hall___x/set"), 1u);
    stop();
}

// Home Assistant's restart: everything published again.
TEST_F(BridgeTest, HomeAssistantOnlineRepublishes)
{
    start();
    deliver("kelvane/a2/set", "OFF");
    size_t configs = on("homeassistant/light/kelvane/a2/config").size(), states = on("kelvane/a2").size();
    client->publish("homeassistant/status", "online");
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
        return on("kelvane/a2").size() > states && on("homeassistant/light/kelvane/a2/config").size() > configs;
    }));
    EXPECT_EQ(on("kelvane/a2").back(), "OFF");
    EXPECT_TRUE(comes("kelvane/bridge/state", "online"));
    stop();
}

// The length of the whole MQTT packet at the start of bytes (its fixed header, remaining length and
// body); 0 while it has not all come.
size_t packet_length(const std::string &bytes)
{
    size_t length = 0;
    for (size_t at = 1; at < bytes.size() && at <= 4; at++) {
        length |= (size_t)((unsigned char)bytes[at] & 0x7F) << (7 * (at - 1));
        if (!((unsigned char)bytes[at] & 0x80))
            return at + 1 + length <= bytes.size() ? at + 1 + length : 0;
    }
    return 0;
}

// Where the packet's body begins, after its fixed header and remaining length.
size_t body_at(const std::string &packet)
{
    size_t at = 1;
    while ((unsigned char)packet[at] & 0x80)
        at++;
    return at + 1;
}

// Sends all of bytes on the socket fd; false when the connection is gone (no SIGPIPE).
bool write_all(int fd, const std::string &bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// A relay between the bridge and a broker on 127.0.0.1, on a port of its own, that passes each
// connection's packets on both ways until the broker's bytes toward the bridge carry a PUBLISH on
// topic: it passes that packet on and at once closes the connection to the broker and ends the
// bridge's, before anything more of the bridge's (its PUBACK or PUBREC) can reach the broker; it
// does so once, and passes the later connections on whole. It counts the PUBLISHes on topic and the
// PUBRELs it passed on toward the bridge. With only_311 it answers an MQTT 5 CONNECT as a broker of
// MQTT 3.1.1 alone does, with 3.1.1's return code 1.
class cutting_relay {
public:
    cutting_relay(int broker_port, const std::string &topic, bool only_311)
        : broker_port_(broker_port), topic_(topic), only_311_(only_311)
    {
        listen_fd_ = listening_socket(0, &port_);
        if (pipe2(stop_, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + strerror(errno));
        thread_ = std::thread([this] { serve(); });
    }
    ~cutting_relay()
    {
        if (write(stop_[1], "", 1) != 1)
            perror("cutting_relay");
        thread_.join();
        for (const connection &c : connections_) {
            close(c.bridge);
            if (c.broker >= 0)
                close(c.broker);
        }
        close(listen_fd_);
        close(stop_[0]);
        close(stop_[1]);
    }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    size_t publishes() const { return publishes_; }
    size_t releases() const { return releases_; }

private:
    struct connection {
        int bridge, broker;             // broker -1 until the bridge's CONNECT has come whole
        std::string from_bridge, from_broker;   // what has come of a packet not yet passed on
        bool cut = false;               // what the bridge sends is dropped
        bool gone = false;
    };

    void serve()
    {
        for (;;) {
            std::vector<pollfd> fds = { { stop_[0], POLLIN, 0 }, { listen_fd_, POLLIN, 0 } };
            for (const connection &c : connections_) {
                fds.push_back({ c.bridge, POLLIN, 0 });
                fds.push_back({ c.broker, c.broker >= 0 ? (short)POLLIN : (short)0, 0 });
            }
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                return;
            if (fds[0].revents)
                return;
            if (fds[1].revents & POLLIN) {
                int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    connections_.push_back({ c, -1, "", "", false, false });
            }
            for (size_t i = 0; i + 2 < fds.size(); i++) {
                connection &c = connections_[i / 2];
                if (c.gone || !(fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char b[4096];
                ssize_t n = read(fds[2 + i].fd, b, sizeof b);
                if (n <= 0)
                    c.gone = true;
                else if (i % 2 == 0)
                    from_bridge(c, std::string(b, (size_t)n));
                else
                    from_broker(c, std::string(b, (size_t)n));
            }
            for (auto c = connections_.begin(); c != connections_.end();) {
                if (!c->gone) {
                    ++c;
                    continue;
                }
                close(c->bridge);
                if (c->broker >= 0)
                    close(c->broker);
                c = connections_.erase(c);
            }
        }
    }

    // The bridge's CONNECT, once it has come whole, decides: refused as an MQTT 3.1.1 broker refuses
    // MQTT 5, or passed on to the broker with all that follows.
    void from_bridge(connection &c, const std::string &bytes)
    {
        if (c.cut)
            return;
        if (c.broker >= 0) {
            c.gone = !write_all(c.broker, bytes);
            return;
        }
        c.from_bridge += bytes;
        size_t length = packet_length(c.from_bridge);
        if (length == 0)
            return;
        const size_t level_at = body_at(c.from_bridge) + 6;    // past the name's length and "MQTT"
        if (only_311_ && level_at < length && c.from_bridge[level_at] == 5) {
            write_all(c.bridge, std::string("\x20\x02\x00\x01", 4));
            c.gone = true;
            return;
        }
        c.broker = connected_socket(broker_port_);
        c.gone = c.broker < 0 || !write_all(c.broker, c.from_bridge);
        c.from_bridge.clear();
    }

    // The broker's packets passed on whole, each counted, until the first PUBLISH on topic.
    void from_broker(connection &c, const std::string &bytes)
    {
        c.from_broker += bytes;
        for (size_t length; (length = packet_length(c.from_broker)) > 0;) {
            std::string packet = c.from_broker.substr(0, length);
            c.from_broker.erase(0, length);
            unsigned char type = (unsigned char)packet[0] >> 4;
            size_t at = body_at(packet);
            bool on_topic = type == 3 && at + 2 <= length &&
                            packet.compare(at + 2, ((unsigned char)packet[at] << 8) | (unsigned char)packet[at + 1],
                                           topic_) == 0;
            publishes_ += on_topic;
            releases_ += type == 6;
            if (!write_all(c.bridge, packet)) {
                c.gone = true;
                return;
            }
            if (on_topic && !cut_) {
                // The bridge reads the PUBLISH and then the end of its connection; what it answers is
                // read and dropped until it closes it.
                cut_ = true;
                close(c.broker);
                c.broker = -1;
                c.cut = true;
                shutdown(c.bridge, SHUT_WR);
                return;
            }
        }
    }

    int broker_port_;
    std::string topic_;
    bool only_311_;
    int listen_fd_ = -1, port_ = 0, stop_[2] = { -1, -1 };
    std::vector<connection> connections_;
    bool cut_ = false;
    std::atomic<size_t> publishes_{ 0 }, releases_{ 0 };
    std::thread thread_;
};

// The broker goes away and comes back: the bridge reconnects, says the failure once, and a QoS 1
// command published before it is back is delivered by its session and sent.
TEST_F(BridgeTest, BrokerRestartKeepsAQueuedCommand)
{
    start();
    broker.stop();
    ASSERT_TRUE(bridge->wait_for_log("lost the connection"));
    broker.start();
    {
        test_client other(broker.port(), { "kelvane/a1" });
        other.publish("kelvane/a1/set", "ON", 1);
    }
    ASSERT_TRUE(bridge->wait_for_log("connected to", 2)) << bridge->err();
    ASSERT_TRUE(bridge->wait_for_log("a1 on: sent A1 ON")) << bridge->err();
    EXPECT_LE(bridge->log_count("cannot connect"), 1u) << bridge->err();
    std::string violations;
    EXPECT_EQ(words_once(stop().decode("COM1"), &violations), "6000");
}

// A command whose PUBLISH reached the bridge while its acknowledgement never reached the broker (the
// connection cut between them, through a relay): the broker sends it again on the bridge's next
// connection, in the same session. Published with QoS 2 it is carried out once, with MQTT 5 and with
// MQTT 3.1.1: the bridge takes it at the broker's PUBREL, which comes once; with QoS 1 it is carried
// out on each delivery, as QoS 1 allows. A command after it is sent after it.
TEST_F(BridgeTest, ACommandSentAgainByTheBrokerIsCarriedOutAsItsQosSays)
{
    const struct {
        const char *name;
        int qos;
        bool only_311;
        const char *words;
    } rows[] = {
        { "QoS 2, MQTT 5", 2, false, "6000 6010" },
        { "QoS 2, MQTT 3.1.1", 2, true, "6000 6010" },
        { "QoS 1: at least once", 1, false, "6000 6000 6010" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        cutting_relay relay(broker.port(), "kelvane/a1/set", row.only_311);
        start({ "--broker", relay.url(), "1" });
        size_t connected = bridge->log_count("connected to");
        client->publish("kelvane/a1/set", "ON", row.qos);
        ASSERT_TRUE(bridge->wait_for_log("connected to", connected + 1)) << bridge->err();
        ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return relay.publishes() >= 2; }))
            << "not sent again: " << bridge->err();
        if (row.qos == 2) {
            EXPECT_TRUE(client->wait_for([&](const std::vector<received> &) { return relay.releases() >= 1; }))
                << "no PUBREL";
        }
        client->publish("kelvane/a2/set", "ON", row.qos);
        ASSERT_TRUE(bridge->wait_for_log("a2 on: sent A2 ON")) << bridge->err();
        std::string violations;
        EXPECT_EQ(words_once(stop().decode("COM1"), &violations), row.words) << bridge->err();
        EXPECT_EQ(violations, "");
        EXPECT_EQ(relay.publishes(), 2u);
    }
}

TEST_F(BridgeTest, KilledBridgeLeavesItsWill)
{
    start();
    ASSERT_TRUE(comes("kelvane/bridge/state", "online"));
    bridge->signal(SIGKILL);
    EXPECT_EQ(bridge->wait(), 128 + SIGKILL);
    EXPECT_TRUE(comes("kelvane/bridge/state", "offline"));
}

// A second bridge with the same topic, and so the same client id, makes the broker drop the first as
// it connects, and the first the second: each tries again only after growing waits, and says why it
// may be, instead of taking the id back and forth as fast as the broker answers.
TEST_F(BridgeTest, TwoBridgesOfOneClientIdDoNotFloodTheBroker)
{
    start();
    bridge_run second(KELVANE_MQTT_BIN, folder.path(), { "--broker", broker.url(), "1" },
                      folder.env({ { "KELVANE_CLOCK", "virtual" }, { "KELVANE_COM1", "sim" } }), "second");
    ASSERT_TRUE(second.wait_for_log("connected to")) << second.err();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    size_t logins = occurrences(read_file(folder.path("mosquitto.err")), "as kelvane-mqtt-kelvane");
    EXPECT_GE(logins, 3u);
    EXPECT_LE(logins, 8u) << read_file(folder.path("mosquitto.err"));
    EXPECT_TRUE(bridge->wait_for_log("is another client connected as kelvane-mqtt-kelvane?")) << bridge->err();
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(), 0) << second.err();
}

TEST(Bridge, BadSettingsEndAtOnce)
{
    test_folder folder;
    // The environment of a run whose kelvane.conf, in a folder of its own, is the one line setting.
    int confs = 0;
    auto conf = [&](const std::string &setting) {
        std::string config = folder.path("conf" + std::to_string(++confs));
        std::filesystem::create_directories(config + "/kelvane");
        write_file(config + "/kelvane/kelvane.conf", setting + "\n");
        return std::map<std::string, std::string>{ { "XDG_CONFIG_HOME", config } };
    };
    struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char *error;
    } cases[] = {
        { { "--bogus", "1" }, {}, "unknown option --bogus" },
        { { "--broker", "http://x", "1" }, {}, "mqtt://HOST[:PORT]" },
        { { "--broker", "mqtt://u:p@x", "1" }, {}, "no user or password" },
        { { "--topic", "a/+/b", "1" }, {}, "the topic base must be" },
        { { "3" }, {}, "bad port \"3\"" },
        { { "1" }, { { "KELVANE_MQTT_CA_FILE", "/nonexistent/ca.pem" } }, "cannot read the CA file" },
        { { "1" }, { { "KELVANE_MQTT_PASSWORD", "secret" } }, "a password without a user" },
        { { "--topic=", "1" }, {}, "missing value for option --topic=" },
        { { "-f", "", "1" }, {}, "missing value for option -f" },
        { { "--d", "sim", "1" }, {}, "unknown option --d;" },
        { { "-xV", "1" }, {}, "unknown option -x;" },
        { { "--", "/?" }, {}, "bad port \"/?\"" },
        // Each of the bridge's keys in kelvane.conf is read as that key.
        { { "1" }, conf("MQTT_BROKER = http://x"), "kelvane.conf:1: MQTT_BROKER: the broker must be mqtt://" },
        { { "1" }, conf("MQTT_TOPIC = a/+/b"), "kelvane.conf:1: MQTT_TOPIC: the topic base must be" },
        { { "1" }, conf("MQTT_DISCOVERY = a/#"), "kelvane.conf:1: MQTT_DISCOVERY: the discovery prefix must be" },
        { { "1" }, conf("MQTT_EXPIRE = 0"), "kelvane.conf:1: MQTT_EXPIRE: the age limit must be" },
        { { "1" }, conf("MQTT_PASSWORD_FILE = /nonexistent/pw"), "kelvane.conf:1: MQTT_PASSWORD_FILE): No such" },
        { { "1" }, conf("MQTT_CA_FILE = /nonexistent/ca.pem"), "kelvane.conf:1: MQTT_CA_FILE): No such" },
    };
    for (const auto &c : cases) {
        bridge_run run(KELVANE_MQTT_BIN, folder.path(), c.args, folder.env(c.env));
        EXPECT_EQ(run.wait(), 1) << c.error;
        EXPECT_NE(run.err().find(c.error), std::string::npos) << run.err();
        EXPECT_EQ(run.err().find("secret"), std::string::npos) << "the password in the log";
    }
}

// The options as kelvane takes them: a long option cut to a beginning, a value after = or its
// letter, letters in one argument, /? for the help, and -h or -V before any setting is read (here a
// bad kelvane.conf). Each row gives what the bridge reads: the first line of standard output for -h
// and -V; or else, for a bridge that runs, the base of the topics it goes online on and its log line
// of the discovery (none: no discovery).
TEST_F(BridgeTest, ReadsItsOptionsAsKelvaneDoes)
{
    write_file(folder.path("other.def"), "porch d1\n");
    std::filesystem::create_directories(folder.path("bad/kelvane"));
    write_file(folder.path("bad/kelvane/kelvane.conf"), "MQTT_BOGUS = 1\n");
    test_client everything(broker.port(), { "#" });
    const std::map<std::string, std::string> bad_conf = { { "XDG_CONFIG_HOME", folder.path("bad") } };
    const std::string url = broker.url();
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char *out, *base, *discovery;
    } cases[] = {
        { { "/?" }, bad_conf, "Usage: kelvane-mqtt [options] <port>", nullptr, nullptr },
        { { "-hV" }, bad_conf, "Usage: kelvane-mqtt [options] <port>", nullptr, nullptr },
        { { "--vers", "--bogus" }, bad_conf, "kelvane-mqtt 1.3", nullptr, nullptr },
        { { "--br=" + url, "--top", "house", "--disc=ha", "1" }, {}, nullptr, "house",
          "under ha/: 20 configurations, of the bridge, 2 names and 4 units" },
        { { "--bro", url, "-fother.def", "--", "2" }, {}, nullptr, "kelvane",
          "under homeassistant/: 8 configurations, of the bridge, 1 name and 1 unit" },
        { { "--broker", url, "--fi=other.def", "--dis", "off", "1" }, {}, nullptr, "kelvane", nullptr },
        // The broker, the topics and the user from kelvane.conf alone.
        { { "1" }, { { "XDG_CONFIG_HOME", folder.path("good") } }, nullptr, "casa",
          "under hadisc/: 20 configurations, of the bridge, 2 names and 4 units" },
    };
    std::filesystem::create_directories(folder.path("good/kelvane"));
    write_file(folder.path("good/kelvane/kelvane.conf"), "MQTT_BROKER = " + url + "\nMQTT_TOPIC = casa\n"
               "MQTT_DISCOVERY = hadisc\nMQTT_USER = conf_user\n");
    for (const auto &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        std::map<std::string, std::string> env = c.env;
        env["KELVANE_CLOCK"] = "virtual";
        env["KELVANE_COM1"] = env["KELVANE_COM2"] = "sim";
        std::string state = std::string(c.base ? c.base : "") + "/bridge/state";
        auto online = [&](const std::vector<received> &messages) {
            return std::count_if(messages.begin(), messages.end(), [&](const received &m) {
                return m.topic == state && m.payload == "online";
            });
        };
        auto was_online = online(everything.messages());
        bridge_run run(KELVANE_MQTT_BIN, folder.path(), c.args, folder.env(env));
        if (c.out) {
            EXPECT_EQ(run.wait(), 0) << run.err();
            std::string out = read_file(folder.path("bridge.out"));
            EXPECT_EQ(out.substr(0, out.find('\n')), c.out);
            continue;
        }
        EXPECT_TRUE(everything.wait_for([&](const std::vector<received> &m) { return online(m) > was_online; }))
            << run.err();
        run.signal(SIGTERM);
        EXPECT_EQ(run.wait(), 0) << run.err();
        EXPECT_EQ(run.log_count("discovery published"), c.discovery ? 1u : 0u) << run.err();
        if (c.discovery) {
            EXPECT_NE(run.err().find(c.discovery), std::string::npos) << run.err();
        }
    }
    EXPECT_NE(read_file(folder.path("mosquitto.err")).find("u'conf_user'"), std::string::npos) << "MQTT_USER";
}

// A password the broker refuses ends the bridge with a clear message, not a retry loop; the password
// is never logged.
TEST_F(BridgeTest, RefusedCredentialsEndTheBridge)
{
    test_folder strict;
    if (access("/usr/bin/mosquitto_passwd", X_OK) != 0)
        GTEST_SKIP() << "no mosquitto_passwd (Debian package mosquitto)";
    std::string passwd = "mosquitto_passwd -c -b " + strict.path("passwords") + " kelvane nottheone";
    ASSERT_EQ(system(passwd.c_str()), 0);
    test_broker secured(strict.path());
    std::string conf = read_file(strict.path("mosquitto.conf"));
    write_file(strict.path("mosquitto.conf"), conf.replace(conf.find("allow_anonymous true"), 20,
                                                            "allow_anonymous false\npassword_file " +
                                                                strict.path("passwords")));
    secured.start();
    bridge_run run(KELVANE_MQTT_BIN, folder.path(), { "--broker", secured.url(), "1" },
                   folder.env({ { "KELVANE_CLOCK", "virtual" }, { "KELVANE_COM1", "sim" },
                                { "KELVANE_MQTT_USER", "kelvane" },
                                { "KELVANE_MQTT_PASSWORD", "secret-word" } }));
    EXPECT_EQ(run.wait(), 1);
    EXPECT_NE(run.err().find("refused the bridge"), std::string::npos) << run.err();
    EXPECT_EQ(run.err().find("secret-word"), std::string::npos) << run.err();
}

// SIGTERM while a command's first frame is on the air: the bridge finishes that word, both its frames,
// sends none of the command's other words, answers that it stopped, says offline and ends with 0, the
// lines as the command line leaves them. On the real clock, where a frame takes its time; also with
// the wall clock stepped ahead, which the end's waits do not run on.
TEST_F(BridgeTest, TerminatedMidFrameFinishesTheWordAndNoMore)
{
    const struct {
        const char *name;
        std::map<std::string, std::string> settings;
    } rows[] = {
        { "the wall clock steady", { { "KELVANE_CLOCK", "real" } } },
        { "the wall clock stepped ahead", { { "KELVANE_CLOCK", "real" }, { "LD_PRELOAD", WALL_CLOCK_AHEAD_LIB },
                                            { "ASAN_OPTIONS", "verify_asan_link_order=0" } } },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        size_t responded = on("kelvane/bridge/response").size();
        start({ "1" }, row.settings);
        client->publish("kelvane/bridge/send", "a* on");
        ASSERT_TRUE(bridge->wait_for_log("COM1 (simulated): 0x6000 A1 ON")) << bridge->err();
        trace tr = stop();
        std::string violations;
        std::string words = words_once(tr.decode("COM1"), &violations);
        EXPECT_EQ(violations, "");
        // A1 at least, the word in flight when the signal came; A16 (0x6458) never.
        EXPECT_EQ(words.substr(0, 4), "6000") << words;
        EXPECT_EQ(words.find("6458"), std::string::npos) << words;
        expect_left_powered(tr);
        EXPECT_TRUE(comes("kelvane/bridge/state", "offline"));
        ASSERT_EQ(on("kelvane/bridge/response").size(), responded + 1) << bridge->err();
        json r = json::parse(on("kelvane/bridge/response").back());
        EXPECT_NE(r.value("error", "").find("the bridge is ending"), std::string::npos) << r.dump();
        EXPECT_EQ(r["words"].size() * 5 - 1, words.size()) << r.dump() << " against " << words;
        EXPECT_TRUE(comes("kelvane/bridge/state", "offline"));
    }
}

// On the real clock a command that comes when the lines have stood in standby for longer than the
// pause sends its first frame at once; one that follows another closely, and every later frame, gets
// the whole pause. Measured from the fast clock's start to the first line change, and from each
// frame's last line change to the next frame's first, in the trace: the pause is never shorter than
// 5 whole ticks of the fast clock.
TEST_F(BridgeTest, RestedLinesSendTheFirstFrameAtOnce)
{
    start({ "1" }, { { "KELVANE_CLOCK", "real" } });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    deliver("kelvane/a1/set", "ON");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client->publish("kelvane/bridge/send", "a1 on a2 on");
    client->publish("kelvane/b1/set", "ON");       // comes while a1 on a2 on is sent, and waits for it
    ASSERT_TRUE(bridge->wait_for_log("b1 on: sent")) << bridge->err();
    trace tr = stop();
    std::string violations;
    EXPECT_EQ(words_once(tr.decode("COM1"), &violations), "6000 6000 6010 7000");
    EXPECT_EQ(violations, "");

    const uint64_t shortest_pause = pit_clocks_to_ns(5 * 1024);
    const uint32_t slow = tr.initial.at("PC.PIT0");
    std::vector<uint64_t> to_first_change;      // of each command after the power-up
    std::vector<uint64_t> between_frames;       // within each command
    uint64_t started = 0, last_change = 0;
    int commands = -1, changes = 0;             // the power-up is not counted
    for (const trace_change &c : tr.changes) {
        if (c.wire == "PC.PIT0" && c.value != slow) {
            started = c.ns;
            commands++;
            changes = 0;
        } else if (commands >= 1 && (c.wire == "COM1.DTR" || c.wire == "COM1.RTS")) {
            if (changes == 0)
                to_first_change.push_back(c.ns - started);
            else if (changes % 80 == 0)         // a frame is 40 bits, two line changes each
                between_frames.push_back(c.ns - last_change);
            changes++;
            last_change = c.ns;
        }
    }
    ASSERT_EQ(to_first_change.size(), 3u);
    EXPECT_LT(to_first_change[0], shortest_pause) << "a1, after the lines rested";
    EXPECT_LT(to_first_change[1], shortest_pause) << "a1 on a2 on, after the lines rested";
    EXPECT_GE(to_first_change[2], shortest_pause) << "b1, right after a1 on a2 on";
    ASSERT_EQ(between_frames.size(), 1u + 3u + 1u);
    for (uint64_t ns : between_frames)
        EXPECT_GE(ns, shortest_pause);
}

// Where the real-time policy is allowed, every thread of the bridge runs under it, before a command
// and after it: the loop that reads a message and hands it on, the sender that sends it and the clock
// that times it. A thread left to the ordinary policy waits its turn behind every busy process of the
// machine.
TEST_F(BridgeTest, EveryThreadRunsRealTimeWhereAllowed)
{
    bool allowed = false;
    std::thread probe([&] {
        sched_param param;
        memset(&param, 0, sizeof param);
        param.sched_priority = 1;
        allowed = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
    });
    probe.join();
    if (!allowed)
        GTEST_SKIP() << "the real-time policy is not allowed here (needs root, CAP_SYS_NICE or RLIMIT_RTPRIO)";
    if (EMULATED)
        GTEST_SKIP() << "under qemu-user the process holds the emulator's own threads too";
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "under ThreadSanitizer the process holds the sanitizer's own thread too";
#endif
    start({ "1" }, { { "KELVANE_CLOCK", "real" } });
    auto policies = [&] {
        std::string found;
        for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(bridge->pid()) + "/task")) {
            int policy = sched_getscheduler(atoi(task.path().filename().c_str()));
            found += policy < 0 ? "" : (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO ? "F" : "o";
        }
        return found;
    };
    EXPECT_EQ(policies(), "FFF") << "idle";
    deliver("kelvane/a1/set", "ON");
    EXPECT_EQ(policies(), "FFF") << "after a command";
    stop();
}

// The device lost mid-command (the fake tty's lines failing after some changes): the command gets an
// error, the bridge says offline, tries the device again, saying the failure once, and a command that
// waits for it is answered as expired after 10 s, never sent late.
TEST_F(BridgeTest, LostDeviceGoesOfflineAndExpiresWhatWaits)
{
    std::string device = fake_device();
    plug_in(device, 0);
    std::map<std::string, std::string> tty = on_fake_tty(device);
    tty["FAKE_TTY_FAIL_AFTER"] = "12";
    start({ "1" }, tty);
    client->publish("kelvane/a1/set", "ON");
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
        return !on("kelvane/bridge/response").empty();
    })) << bridge->err();
    EXPECT_TRUE(comes("kelvane/bridge/state", "offline"));
    json lost = json::parse(on("kelvane/bridge/response").back());
    EXPECT_EQ(lost["error"], "the device was lost");
    EXPECT_EQ(lost["words"], json::array());
    client->publish("kelvane/a2/set", "ON");
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
        return on("kelvane/bridge/response").size() == 2;
    })) << bridge->err();
    json expired = json::parse(on("kelvane/bridge/response").back());
    EXPECT_EQ(expired["topic"], "kelvane/a2/set");
    EXPECT_NE(expired.value("error", "").find("expired"), std::string::npos) << expired.dump();
    size_t opens = 0;
    for (const log_entry &e : parse_log(read_file(folder.path("tty.log"))))
        opens += e.request == "open";
    EXPECT_GE(opens, 3u) << "the device was not tried again, every 3 s";
    EXPECT_EQ(bridge->log_count("cannot change the lines of COM1"), 1u) << bridge->err();
    EXPECT_EQ(on("kelvane/a1").size() + on("kelvane/a2").size(), 0u) << "a state for a command not sent";
    stop();
    unlink(lock_file("/run/lock", device).c_str());
}

// The adapter unplugged (the fake device's file removed) while the bridge is idle: the bridge sees the
// hang-up at once and says offline, without a command to find it out, and says so once. It tries the
// device every 3 s, saying each new failure: no node, then a node that cannot be opened (a folder).
// Plugged in again (a new file at its path, the lines up as an open leaves them) 9 s after it went,
// it is opened and the transmitter powered up with a new reset; the bridge says online and sends the
// commands that waited for it, younger than their age limit (30 s here) when they go, and the ones after.
TEST_F(BridgeTest, UnpluggedDeviceIsOpenedAgainWithAResetWhenItIsBack)
{
    std::string device = fake_device();
    plug_in(device, 0);
    start({ "--expire", "30", "1" }, on_fake_tty(device));
    ASSERT_TRUE(comes("kelvane/bridge/state", "online"));
    std::string first_lock = lock_file("/run/lock", device);
    ASSERT_EQ(unlink(device.c_str()), 0);
    EXPECT_TRUE(comes("kelvane/bridge/state", "offline")) << bridge->err();

    ASSERT_TRUE(bridge->wait_for_log("kelvane-mqtt: there is no " + device + ";")) << bridge->err();
    ASSERT_EQ(mkdir(device.c_str(), 0755), 0);
    ASSERT_TRUE(bridge->wait_for_log(device + ": Is a directory")) << bridge->err();
    // Published one try before the device is back, so that they wait for it well within the 10 s
    // however late a loaded machine makes each try.
    client->publish("kelvane/a2/set", "ON");
    client->publish("kelvane/a3/set", "ON");
    ASSERT_EQ(rmdir(device.c_str()), 0);
    plug_in(device, TIOCM_DTR | TIOCM_RTS);
    ASSERT_TRUE(bridge->wait_for_log("a3 on: sent A3 ON")) << bridge->err();
    EXPECT_TRUE(comes("kelvane/bridge/state", "online"));
    client->publish("kelvane/a1/set", "ON");
    ASSERT_TRUE(bridge->wait_for_log("a1 on: sent A1 ON")) << bridge->err();
    EXPECT_EQ(bridge->log_count("COM1 lost"), 1u) << bridge->err();
    EXPECT_EQ(bridge->log_count("COM1 ready"), 2u) << bridge->err();
    EXPECT_EQ(on("kelvane/bridge/response"), std::vector<std::string>{}) << "a command not sent";
    stop();
    unlink(first_lock.c_str());
    unlink(lock_file("/run/lock", device).c_str());

    // The journal from the second open: the lines found up, dropped for the reset's power-off and raised
    // again, then the three commands' frames.
    std::vector<log_entry> journal = parse_log(read_file(folder.path("tty.log"))), reopened;
    size_t opens = 0;
    for (const log_entry &e : journal) {
        opens += e.request == "open";
        if (opens == 2 && e.request != "open")
            reopened.push_back(e);
    }
    ASSERT_EQ(opens, 2u) << bridge->err();
    ASSERT_FALSE(reopened.empty());
    EXPECT_TRUE(reopened.front().dtr && reopened.front().rts);
    std::vector<cm17a_event> events = decode_journal(reopened, { 0, 0 });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, cm17a_event::RESET) << event_summary(events);
    std::string violations;
    EXPECT_EQ(words_once(events, &violations), "6010 6008 6000");
    EXPECT_EQ(violations, "");
}

// A device that is not there from the start: the bridge is offline, says the refusal once however
// often it tries the device, and a command that waits for it expires.
TEST_F(BridgeTest, MissingDeviceIsSaidOnceWhileTheBridgeTriesIt)
{
    std::string device = folder.path("ttyUSB9");
    start({ "1" }, { { "KELVANE_CLOCK", "real" }, { "KELVANE_COM1", device } });
    EXPECT_TRUE(comes("kelvane/bridge/state", "offline"));
    client->publish("kelvane/a1/set", "ON");
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
        return !on("kelvane/bridge/response").empty();
    })) << bridge->err();
    EXPECT_NE(on("kelvane/bridge/response").back().find("expired"), std::string::npos);
    EXPECT_EQ(bridge->log_count(device + ": No such file or directory"), 1u) << bridge->err();
    EXPECT_EQ(bridge->log_count("kelvane-mqtt: there is no " + device + ";"), 1u) << bridge->err();
    stop();
}

// kelvane on the bridge's device while the bridge sends: it waits for the command in flight, then
// sends; the two never change the lines in turns with each other.
TEST_F(BridgeTest, KelvaneOnTheSameDeviceWaitsForTheCommandInFlight)
{
    std::string device = fake_device();
    plug_in(device, 0, CS8 | CREAD | HUPCL);
    std::map<std::string, std::string> tty = on_fake_tty(device);
    start({ "1" }, tty);
    auto ours = [&](pid_t pid) {
        size_t n = 0;
        for (const log_entry &e : parse_log(read_file(folder.path("tty.log"))))
            n += e.pid == pid && e.request != "open";
        return n;
    };
    size_t after_reset = ours(bridge->pid());
    client->publish("kelvane/bridge/send", "a* on");
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return ours(bridge->pid()) > after_reset + 4; }));
    bridge_run kelvane(KELVANE_BIN, folder.path(), { "1", "b1", "on" }, folder.env(tty), "kelvane");
    EXPECT_EQ(kelvane.wait(), 0) << kelvane.err();
    EXPECT_NE(kelvane.err().find("in use by another program; waiting"), std::string::npos) << kelvane.err();
    ASSERT_TRUE(bridge->wait_for_log("a* on: sent")) << bridge->err();
    stop();
    unlink(lock_file("/run/lock", device).c_str());

    // The pids of the line changes after the reset, one entry per run of the same pid.
    std::vector<log_entry> journal = parse_log(read_file(folder.path("tty.log")));
    std::vector<int> runs;
    size_t seen = 0, kelvane_open = 0, bridge_last = 0;
    for (size_t i = 0; i < journal.size(); i++) {
        const log_entry &e = journal[i];
        if (e.pid == kelvane.pid() && e.request == "open" && !kelvane_open)
            kelvane_open = i;
        if (e.request != "TIOCMBIS" && e.request != "TIOCMBIC")
            continue;
        if (e.pid == bridge->pid() && ++seen <= after_reset)
            continue;
        if (e.pid == bridge->pid())
            bridge_last = i;
        if (runs.empty() || runs.back() != e.pid)
            runs.push_back(e.pid);
    }
    EXPECT_EQ(runs, (std::vector<int>{ bridge->pid(), kelvane.pid() }));
    EXPECT_GT(kelvane_open, bridge_last) << "kelvane opened the device while the bridge was sending";
    // The bridge's command: the sixteen units of house A, each word's two frames.
    std::vector<log_entry> bridge_changes;
    for (const log_entry &e : journal)
        if (e.pid == bridge->pid() && e.request != "open")
            bridge_changes.push_back(e);
    std::vector<uint16_t> words = frame_words(decode_journal(bridge_changes, cm17a_strict));
    EXPECT_EQ(words.size(), 32u);
}

// A signal that means nothing to the bridge, sent to it while it is idle and again while it sends: it
// is said and passed over, the command in flight goes on whole, the next one too, and the device is
// never taken for lost.
class StraySignal : public BridgeTest, public ::testing::WithParamInterface<int> {};

TEST_P(StraySignal, IsPassedOverAndCutsNoFrame)
{
    const int sig = GetParam();
    start({ "1" }, { { "KELVANE_CLOCK", "real" } });
    bridge->signal(sig);
    ASSERT_TRUE(bridge->wait_for_log("passed over")) << bridge->err();
    client->publish("kelvane/bridge/send", "a1,a3,a5 on");
    ASSERT_TRUE(bridge->wait_for_log("COM1 (simulated): 0x6000 A1 ON")) << bridge->err();
    bridge->signal(sig);
    ASSERT_TRUE(bridge->wait_for_log("a1,a3,a5 on: sent")) << bridge->err();
    EXPECT_TRUE(bridge->wait_for_log("passed over", 2)) << bridge->err();     // read once the command is sent
    deliver("kelvane/a2/set", "ON");
    trace tr = stop();
    std::string violations;
    EXPECT_EQ(words_once(tr.decode("COM1"), &violations), "6000 6008 6040 6010");
    EXPECT_EQ(violations, "");
    EXPECT_EQ(bridge->log_count("lost"), 0u) << bridge->err();
    for (const std::string &r : on("kelvane/bridge/response"))
        EXPECT_EQ(r.find("error"), std::string::npos) << r;
    expect_left_powered(tr);
}

INSTANTIATE_TEST_SUITE_P(Bridge, StraySignal, ::testing::Values(SIGALRM, SIGPWR, SIGPOLL, SIGUSR1, SIGRTMIN + 3),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param >= SIGRTMIN ? "SIGRTMIN_" + std::to_string(info.param - SIGRTMIN)
                                                           : std::string("SIG") + sigabbrev_np(info.param);
                         });

// The responses, each parsed.
std::vector<json> parsed(const std::vector<std::string> &payloads)
{
    std::vector<json> r;
    for (const std::string &p : payloads)
        r.push_back(json::parse(p));
    return r;
}

// A command that comes while as many wait as the age limit lets wait (4 a second; the device is not
// there, so none goes) is answered busy at once; a newer command for an entity that waits takes the
// older one's place, which is answered superseded, and waits in its turn (here until it expires).
TEST_F(BridgeTest, AFullQueueRefusesMoreAndANewerCommandTakesItsEntitysPlace)
{
    start({ "--expire", "1", "1" }, { { "KELVANE_CLOCK", "real" }, { "KELVANE_COM1", folder.path("ttyUSB9") } });
    ASSERT_TRUE(comes("kelvane/bridge/state", "offline"));
    for (const char *unit : { "a1", "a2", "a3", "a4", "a5" })
        client->publish(std::string("kelvane/") + unit + "/set", "ON");
    client->publish("kelvane/a1/set", "OFF");
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return on("kelvane/bridge/response").size() >= 6; }))
        << bridge->err();
    stop();
    std::map<std::string, std::string> errors;      // by topic and payload
    for (const json &r : parsed(on("kelvane/bridge/response")))
        errors[r.value("topic", "") + " " + r.value("payload", "")] = r.value("error", "");
    const std::string expired = "expired: not sent within 1 s, the device was not there";
    EXPECT_EQ(errors, (std::map<std::string, std::string>{ { "kelvane/a1/set ON", "superseded: a newer command for a1 came" },
                                                            { "kelvane/a2/set ON", expired },
                                                            { "kelvane/a3/set ON", expired },
                                                            { "kelvane/a4/set ON", expired },
                                                            { "kelvane/a5/set ON", "busy: 4 commands wait already" },
                                                            { "kelvane/a1/set OFF", expired } }))
        << bridge->err();
    EXPECT_EQ(on("kelvane/bridge/response").size(), 6u);
}

// Twenty bad messages at once: the first ten answered each, the other ten in one answer that counts
// them ("more"), once refusals may be said again; and nothing else.
TEST_F(BridgeTest, TwentyBadMessagesAtOnceGetTenAnswersAndOneForTheRest)
{
    start();
    for (int n = 0; n < 20; n++)
        client->publish("kelvane/a1/set", "BOGUS" + std::to_string(n));
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
        std::vector<std::string> r = on("kelvane/bridge/response");
        return !r.empty() && json::parse(r.back()).contains("more");
    })) << bridge->err();
    deliver("kelvane/a2/set", "ON");
    stop();
    std::vector<json> r = parsed(on("kelvane/bridge/response"));
    ASSERT_EQ(r.size(), 11u) << bridge->err();
    for (size_t n = 0; n < 10; n++) {
        EXPECT_EQ(r[n].value("payload", ""), "BOGUS" + std::to_string(n)) << r[n].dump();
        EXPECT_FALSE(r[n].contains("more")) << r[n].dump();
    }
    EXPECT_EQ(r[10].value("more", 0), 10) << r[10].dump();
    EXPECT_EQ(bridge->log_count("and 10 more refused: "), 1u) << bridge->err();
}

// A command whose publisher gave it a message expiry of 1 s, with the device not there and the
// bridge's own limit 10 s: it expires once that second has passed, and its answer names that limit.
TEST_F(BridgeTest, APublishersExpiryEndsTheCommandAndItsAnswerNamesIt)
{
    start({ "--expire", "10", "1" }, { { "KELVANE_CLOCK", "real" }, { "KELVANE_COM1", folder.path("ttyUSB9") } });
    ASSERT_TRUE(comes("kelvane/bridge/state", "offline"));
    std::chrono::steady_clock::time_point published = std::chrono::steady_clock::now();
    bridge_run publish("/usr/bin/mosquitto_pub", folder.path(),
                       { "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-V", "mqttv5", "-q", "1", "-D",
                         "publish", "message-expiry-interval", "1", "-t", "kelvane/a1/set", "-m", "ON" },
                       {}, "publish");
    ASSERT_EQ(publish.wait(), 0) << publish.err();
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return !on("kelvane/bridge/response").empty(); }))
        << bridge->err();
    stop();
    for (const received &m : client->messages())
        if (m.topic == "kelvane/bridge/response") {
            EXPECT_GE(m.at - published, std::chrono::seconds(1));
            EXPECT_EQ(json::parse(m.payload).value("error", ""), "expired: not sent within 1 s, the device was not there");
        }
}

// The bridge's sockets to the broker send each packet at once (TCP_NODELAY), not held back until the
// broker has acknowledged the one before: the option read on the bridge's own descriptors, taken
// through a pidfd.
TEST_F(BridgeTest, ItsSocketToTheBrokerSendsEachPacketAtOnce)
{
    start();
    int pidfd = (int)syscall(SYS_pidfd_open, bridge->pid(), 0);
    if (pidfd < 0 && errno == ENOSYS)
        GTEST_SKIP() << "no pidfd_open here";
    ASSERT_GE(pidfd, 0) << strerror(errno);
    std::map<ino_t, int> nodelay;       // by socket
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(bridge->pid()) + "/fd")) {
        int fd = (int)syscall(SYS_pidfd_getfd, pidfd, atoi(e.path().filename().c_str()), 0);
        if (fd < 0 && (errno == EPERM || errno == ENOSYS))
            GTEST_SKIP() << "no pidfd_getfd on the bridge here: " << strerror(errno);
        sockaddr_in peer;
        socklen_t length = sizeof peer;
        struct stat st;
        if (fd >= 0 && getpeername(fd, (sockaddr *)&peer, &length) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == broker.port() && fstat(fd, &st) == 0) {
            int on = -1;
            socklen_t size = sizeof on;
            EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size), 0) << strerror(errno);
            nodelay[st.st_ino] = on;
        }
        if (fd >= 0)
            close(fd);
    }
    close(pidfd);
    stop();
    ASSERT_FALSE(nodelay.empty()) << "no socket to the broker";
    for (const auto &socket : nodelay)
        EXPECT_EQ(socket.second, 1) << "socket " << socket.first;
}

}  // namespace
