// kelvane-mqtt at its edges, against a real mosquitto (or, for the broker's refusals, a broker of one
// answer written here): payloads at the limits, what stays retained for a subscriber that comes late,
// the ways the bridge ends, and the settings and answers of the broker link.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "child.h"
#include "child_support.h"
#include "harness.h"
#include "mqtt_fixture.h"

namespace {

using nlohmann::json;

const std::string STATE = "kelvane/bridge/state", RESPONSE = "kelvane/bridge/response";

// The messages on topic among those received.
std::vector<received> on(const std::vector<received> &messages, const std::string &topic)
{
    std::vector<received> found;
    for (const received &m : messages)
        if (m.topic == topic)
            found.push_back(m);
    return found;
}

// A bridge on the virtual clock and the simulated port, its trace in the folder; a broker (persistent
// unless the test says not) and a client that hears everything under kelvane/ and homeassistant/.
class Edges : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access("/usr/sbin/mosquitto", X_OK) != 0)
            GTEST_SKIP() << "no mosquitto (Debian package mosquitto)";
        write_file(folder.path("house.def"), "lamps a1,a2 b3\n");
        broker->start();
        client.reset(new test_client(broker->port(), { "kelvane/#", "homeassistant/#" }));
    }

    void start(std::map<std::string, std::string> env = {})
    {
        env["KELVANE_CLOCK"] = "virtual";
        env["KELVANE_TRACE"] = folder.path("trace.vcd");
        bridge.reset(new bridge_run(KELVANE_MQTT_BIN, folder.path(), { "--broker", broker->url(), "-d", "sim", "1" },
                                    folder.env(env)));
        ASSERT_TRUE(comes(STATE, "online")) << bridge->err();
    }

    // Whether the last message on topic is payload, waiting for it to come.
    bool comes(const std::string &topic, const std::string &payload)
    {
        return client->wait_for([&](const std::vector<received> &all) {
            std::vector<received> m = on(all, topic);
            return !m.empty() && m.back().payload == payload;
        });
    }

    // Publishes and waits for one more message on topic: the response, or the state, that it gives.
    bool answered(const std::string &topic, const std::string &payload, const std::string &answer_topic)
    {
        const size_t before = on(client->messages(), answer_topic).size();
        client->publish(topic, payload);
        return client->wait_for([&](const std::vector<received> &all) {
            return on(all, answer_topic).size() > before;
        });
    }

    // A subscriber that comes now, to topics in order, and what it has received once the last of them
    // has given it a message: the retained messages of the topics before are then in.
    std::vector<received> late_subscriber(const std::vector<std::string> &topics)
    {
        test_client late(broker->port(), topics);
        EXPECT_TRUE(late.wait_for([&](const std::vector<received> &all) { return !on(all, topics.back()).empty(); }))
            << "nothing retained on " << topics.back();
        return late.messages();
    }

    test_folder folder;
    std::unique_ptr<test_broker> broker{ new test_broker(folder.path()) };
    std::unique_ptr<test_client> client;
    std::unique_ptr<bridge_run> bridge;
};

struct payload_case {
    const char *name;
    std::string payload;
    const char *error;          // part of the response's error; none: sent, as A1 ON
};

// Each refused one leaves the bridge serving the next; the last is sent.
const payload_case PAYLOAD_CASES[] = {
    { "a surrogate encoded as UTF-8", "O\xED\xA0\x80N", "not UTF-8" },
    { "a state that is a number", "{\"state\":1}", "without a \"state\" string" },
    { "a state that is an array", "{\"state\":[\"ON\"]}", "without a \"state\" string" },
    { "1025 bytes", "ON" + std::string(1023, ' '), "payload of 1025 bytes" },
    { "1024 bytes", "ON" + std::string(1022, ' '), nullptr },
};

TEST_F(Edges, PayloadsAtTheLimits)
{
    start();
    for (const payload_case &c : PAYLOAD_CASES) {
        SCOPED_TRACE(c.name);
        if (c.error) {
            ASSERT_TRUE(answered("kelvane/a1/set", c.payload, RESPONSE)) << bridge->err();
            json r = json::parse(on(client->messages(), RESPONSE).back().payload);
            EXPECT_NE(r["error"].get<std::string>().find(c.error), std::string::npos) << r.dump();
        } else {
            ASSERT_TRUE(answered("kelvane/a1/set", c.payload, "kelvane/a1")) << bridge->err();
            EXPECT_EQ(on(client->messages(), "kelvane/a1").back().payload, "ON");
        }
    }
    bridge->signal(SIGTERM);
    EXPECT_EQ(bridge->wait(), 0) << bridge->err();
    trace tr = parse_vcd(read_file(folder.path("trace.vcd")));
    EXPECT_EQ(frame_words(tr.decode("COM1")), (std::vector<uint16_t>{ 0x6000, 0x6000 })) << "A1 ON once";
}

// A subscriber that comes after the bridge went online finds online retained, and no old response:
// responses answer one message each, and are never retained.
TEST_F(Edges, OnlineIsRetainedAndResponsesAreNot)
{
    start();
    ASSERT_TRUE(answered("kelvane/a1/set", "TOGGLE", RESPONSE)) << bridge->err();
    std::vector<received> late = late_subscriber({ RESPONSE, STATE });
    EXPECT_EQ(on(late, RESPONSE).size(), 0u) << on(late, RESPONSE).front().payload;
    ASSERT_EQ(on(late, STATE).size(), 1u);
    EXPECT_EQ(on(late, STATE)[0].payload, "online");
    EXPECT_TRUE(on(late, STATE)[0].retained);
}

// Home Assistant keeps a light's state from its state topic, not from the broker's copy of a command.
TEST_F(Edges, LightsAskForCommandsNotRetained)
{
    start();
    size_t lights = 0;
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &all) {
        lights = 0;
        for (const received &m : all)
            lights += m.topic.rfind("homeassistant/light/", 0) == 0 && !m.payload.empty();
        return lights >= 4;     // lamps and its three units
    })) << bridge->err();
    for (const received &m : client->messages())
        if (m.topic.rfind("homeassistant/light/", 0) == 0 && !m.payload.empty()) {
            json config = json::parse(m.payload);
            ASSERT_TRUE(config.contains("retain")) << m.topic;
            EXPECT_EQ(config["retain"], false) << m.topic;
        }
}

// Each way the bridge ends leaves offline retained for a subscriber that comes later: a stop by its
// own publication, a kill by the broker's will.
TEST_F(Edges, EveryEndLeavesOfflineRetained)
{
    struct {
        int signal;
        int status;
    } cases[] = { { SIGTERM, 0 }, { SIGINT, 0 }, { SIGKILL, 128 + SIGKILL } };
    for (const auto &c : cases) {
        SCOPED_TRACE(sigabbrev_np(c.signal));
        start();
        bridge->signal(c.signal);
        EXPECT_EQ(bridge->wait(), c.status) << bridge->err();
        ASSERT_TRUE(comes(STATE, "offline")) << bridge->err();
        std::vector<received> late = late_subscriber({ STATE });
        ASSERT_FALSE(late.empty());
        EXPECT_EQ(late.back().payload, "offline");
        EXPECT_TRUE(late.back().retained);
    }
}

// A broker that comes back without what it had retained gets the states again from the bridge, retained.
TEST_F(Edges, StatesAreRetainedAgainAfterABrokerRestartWithoutPersistence)
{
    client.reset();
    broker.reset(new test_broker(folder.path(), false));
    broker->start();
    client.reset(new test_client(broker->port(), { "kelvane/#" }));
    start();
    ASSERT_TRUE(answered("kelvane/lamps/set", "ON", "kelvane/lamps")) << bridge->err();
    ASSERT_TRUE(comes("kelvane/b3", "ON"));
    client.reset();
    broker->stop();
    broker->start();
    client.reset(new test_client(broker->port(), { "kelvane/#" }));
    ASSERT_TRUE(comes("kelvane/b3", "ON")) << "no states after the restart\n" << bridge->err();
    std::vector<received> late = late_subscriber({ "kelvane/a1", "kelvane/b3" });
    ASSERT_EQ(late.size(), 2u);
    for (const received &m : late) {
        EXPECT_EQ(m.payload, "ON") << m.topic;
        EXPECT_TRUE(m.retained) << m.topic;
    }
}

// A command that waits for a device that is not there when the bridge is stopped is answered, not
// dropped.
TEST_F(Edges, StopWhileACommandWaitsForTheDeviceAnswersNotSent)
{
    bridge.reset(new bridge_run(KELVANE_MQTT_BIN, folder.path(),
                                { "--broker", broker->url(), "-d", folder.path("ttyUSB9"), "1" },
                                folder.env({ { "KELVANE_CLOCK", "real" } })));
    ASSERT_TRUE(comes(STATE, "offline")) << bridge->err();
    client->publish("kelvane/a1/set", "ON");
    // Refused at once, and after the command: once its answer is in, the command waits in the bridge.
    ASSERT_TRUE(answered("kelvane/a2/set", "TOGGLE", RESPONSE)) << bridge->err();
    bridge->signal(SIGTERM);
    EXPECT_EQ(bridge->wait(), 0) << bridge->err();
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &all) { return on(all, RESPONSE).size() >= 2; }))
        << bridge->err();
    json r = json::parse(on(client->messages(), RESPONSE)[1].payload);
    EXPECT_EQ(r["topic"], "kelvane/a1/set");
    EXPECT_NE(r["error"].get<std::string>().find("not sent"), std::string::npos) << r.dump();
}

// KELVANE_MQTT_PASSWORD stands in for the password file, which is then not read at all.
TEST_F(Edges, PasswordInTheEnvironmentLeavesAnUnreadableFileUnread)
{
    start({ { "KELVANE_MQTT_USER", "lamps" }, { "KELVANE_MQTT_PASSWORD", "secret" },
            { "KELVANE_MQTT_PASSWORD_FILE", folder.path("nonexistent/password") } });
    EXPECT_EQ(bridge->err().find("secret"), std::string::npos) << "the password in the log";
}

TEST(EdgesSettings, BrokerPortOutOfRangeIsRefused)
{
    test_folder folder;
    for (const char *url : { "mqtt://127.0.0.1:65536", "mqtt://127.0.0.1:0", "mqtt://127.0.0.1:99999999999999999999" }) {
        SCOPED_TRACE(url);
        bridge_run run(KELVANE_MQTT_BIN, folder.path(), { "--broker", url, "-d", "sim", "1" }, folder.env({}));
        EXPECT_EQ(run.wait(), 1);
        EXPECT_NE(run.err().find("bad port in the broker's URL"), std::string::npos) << run.err();
    }
}

// A broker of a few answers on 127.0.0.1, one for each CONNECT in turn and the last for every one
// after: a refusal with a CONNACK of its code in the protocol version the CONNECT asked for (3.1.1 or
// 5), the connection then closed; or an acceptance, the connection then held (what comes read and
// dropped) for held_s and closed. A broker of MQTT 3.1.1 alone answers an MQTT 5 CONNECT with 3.1.1's
// return code 1. When each CONNECT came is kept. On a free port, or on port.
class scripted_broker {
public:
    struct answer {
        int v3_code, v5_code;       // 0: accepted; v5_code V311_ONLY: a broker of MQTT 3.1.1 alone
        int held_s;
    };
    static const int V311_ONLY = 1;     // no reason code of MQTT 5's CONNACK

    explicit scripted_broker(const std::vector<answer> &script, int port = 0) : script_(script)
    {
        fd_ = listening_socket(port, &port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~scripted_broker()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    // When each CONNECT came, in seconds of the monotonic clock.
    std::vector<double> connects()
    {
        std::lock_guard<std::mutex> held(lock_);
        return connects_;
    }
    // Waits up to 60 s for the nth CONNECT; false if it never came.
    bool wait_for_connects(size_t n)
    {
        for (double until = monotonic_s() + 60; connects().size() < n; std::this_thread::sleep_for(std::chrono::milliseconds(5)))
            if (monotonic_s() > until)
                return false;
        return true;
    }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p = { fd_, POLLIN, 0 };
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            answer_connect(c);
            close(c);
        }
    }

    // Reads the CONNECT: its fixed header, its remaining length, then the protocol's name and level.
    void answer_connect(int c)
    {
        unsigned char b[64];
        size_t got = 0;
        for (pollfd p = { c, POLLIN, 0 }; got < 10 && poll(&p, 1, 5000) > 0;) {
            ssize_t n = read(c, b + got, sizeof b - got);
            if (n <= 0)
                return;
            got += (size_t)n;
        }
        size_t at = 1;
        while (at < got && (b[at] & 0x80))
            at++;
        at += 1 + 2 + 4;                    // past the remaining length, the name's length and "MQTT"
        if (got <= at || b[0] != 0x10)
            return;
        const bool v5 = b[at] == 5;
        answer a;
        {
            std::lock_guard<std::mutex> held(lock_);
            a = script_[std::min(connects_.size(), script_.size() - 1)];
            connects_.push_back(monotonic_s());
        }
        const bool v311_only = v5 && a.v5_code == V311_ONLY;    // refused in 3.1.1's form: 1, the level
        const unsigned char v3_answer[] = { 0x20, 2, 0, (unsigned char)(v311_only ? 1 : a.v3_code) };
        const unsigned char v5_answer[] = { 0x20, 3, 0, (unsigned char)a.v5_code, 0 };
        const bool written = v5 && !v311_only ? write(c, v5_answer, sizeof v5_answer) == (ssize_t)sizeof v5_answer
                                              : write(c, v3_answer, sizeof v3_answer) == (ssize_t)sizeof v3_answer;
        if (!written || v311_only)
            return;
        for (double until = monotonic_s() + (a.v3_code ? 0 : a.held_s); !stop_ && monotonic_s() < until;) {
            pollfd p = { c, POLLIN, 0 };
            if (poll(&p, 1, 50) > 0 && read(c, b, sizeof b) <= 0)
                return;
        }
    }

    std::vector<answer> script_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{ false };
    std::mutex lock_;
    std::vector<double> connects_;
    std::thread thread_;
};

const scripted_broker::answer IDENTIFIER_REJECTED = { 2, 0x85, 0 }, SERVER_UNAVAILABLE = { 3, 0x88, 0 };

// A broker that speaks MQTT 3.1.1 only, then Mosquitto 2 on the same port: the bridge falls back to
// 3.1.1 for the one and speaks MQTT 5 again with the other, where a command published as retained
// while the bridge listens is refused and never sent.
TEST(EdgesLink, EachConnectionTriesMqtt5First)
{
    if (access("/usr/sbin/mosquitto", X_OK) != 0)
        GTEST_SKIP() << "no mosquitto (Debian package mosquitto)";
    test_folder folder;
    test_broker mosquitto(folder.path());
    const scripted_broker::answer ONLY_311 = { 0, 0x84, 1 };     // 5: unsupported protocol version
    std::unique_ptr<scripted_broker> old_broker(new scripted_broker({ ONLY_311 }, mosquitto.port()));
    bridge_run run(KELVANE_MQTT_BIN, folder.path(), { "--broker", old_broker->url(), "--discovery", "off", "-d", "sim", "1" },
                   folder.env({ { "KELVANE_CLOCK", "virtual" }, { "KELVANE_TRACE", folder.path("trace.vcd") } }));
    ASSERT_TRUE(old_broker->wait_for_connects(2)) << run.err();
    ASSERT_TRUE(run.wait_for_log("does not speak MQTT 5; using MQTT 3.1.1")) << run.err();
    ASSERT_TRUE(run.wait_for_log("connected to")) << run.err();
    old_broker.reset();
    mosquitto.start();
    ASSERT_TRUE(run.wait_for_log("connected to", 2)) << run.err();
    test_client client(mosquitto.port(), { "kelvane/bridge/response" });
    client.publish("kelvane/a6/set", "ON", 1, true);
    client.publish("kelvane/bridge/send", "a1 on");
    ASSERT_TRUE(run.wait_for_log("a1 on: sent")) << run.err();
    EXPECT_EQ(run.log_count("refused a message on kelvane/a6/set: retained commands are not carried out"), 1u)
        << run.err();
    EXPECT_EQ(run.log_count("does not speak MQTT 5"), 1u) << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.err();
    std::string violations;
    EXPECT_EQ(words_once(parse_vcd(read_file(folder.path("trace.vcd"))).decode("COM1"), &violations), "6000")
        << run.err();
    EXPECT_EQ(violations, "");
}

// A refusal that a retry cannot mend ends the bridge with status 1; a broker that is only unavailable
// is tried again.
TEST(EdgesLink, RefusalsEndTheBridgeOrAreTriedAgain)
{
    test_folder folder;
    {
        scripted_broker broker({ IDENTIFIER_REJECTED });
        bridge_run run(KELVANE_MQTT_BIN, folder.path(), { "--broker", broker.url(), "-d", "sim", "1" },
                       folder.env({ { "KELVANE_CLOCK", "virtual" } }));
        EXPECT_EQ(run.wait(), 1) << run.err();
        EXPECT_EQ(broker.connects().size(), 1u) << run.err();
    }
    {
        scripted_broker broker({ SERVER_UNAVAILABLE });
        bridge_run run(KELVANE_MQTT_BIN, folder.path(), { "--broker", broker.url(), "-d", "sim", "1" },
                       folder.env({ { "KELVANE_CLOCK", "virtual" } }));
        EXPECT_TRUE(broker.wait_for_connects(2)) << run.err();
        run.signal(SIGTERM);
        EXPECT_EQ(run.wait(), 0) << run.err();
    }
}

// A connection that lasted 30 s is tried again at once when it is lost, however long the waits between
// the tries before it had grown: three refusals make the next wait 8 s, the connection then lasts 31 s.
TEST(EdgesLink, ALastingConnectionIsTriedAgainAtOnce)
{
    test_folder folder;
    scripted_broker broker({ SERVER_UNAVAILABLE, SERVER_UNAVAILABLE, SERVER_UNAVAILABLE, { 0, 0, 31 } });
    bridge_run run(KELVANE_MQTT_BIN, folder.path(), { "--broker", broker.url(), "-d", "sim", "1" },
                   folder.env({ { "KELVANE_CLOCK", "virtual" } }));
    ASSERT_TRUE(broker.wait_for_connects(5)) << run.err();
    std::vector<double> at = broker.connects();
    EXPECT_GE(at[4] - at[3], 31.0);
    EXPECT_LT(at[4] - at[3], 31.0 + 4) << "the grown wait of 8 s came first\n" << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.err();
}

// A broker that takes the bridge and drops it at once, again and again: each wait between the tries,
// as the bridge says it, is twice the one before until it stops growing at 30 s; each try comes no
// sooner than the wait said. The sixth drop comes some 31 s after the first.
TEST(EdgesLink, TheWaitBetweenTriesStopsGrowingAt30s)
{
    test_folder folder;
    scripted_broker broker({ { 0, 0, 0 } });
    bridge_run run(KELVANE_MQTT_BIN, folder.path(), { "--broker", broker.url(), "-d", "sim", "1" },
                   folder.env({ { "KELVANE_CLOCK", "virtual" } }));
    ASSERT_TRUE(broker.wait_for_connects(6)) << run.err();
    ASSERT_TRUE(run.wait_for_log("trying again in", 6)) << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.err();
    std::vector<int> waits;
    const std::string said = "trying again in ";
    for (size_t at = run.err().find(said); at != std::string::npos; at = run.err().find(said, at + 1))
        waits.push_back(atoi(run.err().c_str() + at + said.size()));
    waits.resize(6);
    EXPECT_EQ(waits, (std::vector<int>{ 1, 2, 4, 8, 16, 30 })) << run.err();
    std::vector<double> at = broker.connects();
    for (size_t k = 0; k + 1 < at.size() && k < waits.size(); k++)
        EXPECT_GE(at[k + 1] - at[k], waits[k] - 0.01) << "try " << k + 2;
}

// A broker that speaks only MQTT 3.1.1 answers the MQTT 5 CONNECT with its return code 1: the bridge
// connects again with MQTT 3.1.1, where a CONNACK 3 (server unavailable) is tried again too, and the
// connection that the broker then takes is the bridge's.
TEST(EdgesLink, ABrokerOfMqtt311AloneIsSpokenToInIt)
{
    test_folder folder;
    const int v311_only = scripted_broker::V311_ONLY;
    scripted_broker broker({ { 3, v311_only, 0 }, { 3, v311_only, 0 }, { 0, v311_only, 60 } });
    bridge_run run(KELVANE_MQTT_BIN, folder.path(), { "--broker", broker.url(), "-d", "sim", "1" },
                   folder.env({ { "KELVANE_CLOCK", "virtual" } }));
    ASSERT_TRUE(run.wait_for_log("connected to " + broker.url())) << run.err();
    // MQTT 5, refused; 3.1.1, server unavailable; then, as every new connection, MQTT 5 first again.
    EXPECT_EQ(broker.connects().size(), 4u) << run.err();
    EXPECT_EQ(run.log_count("does not speak MQTT 5; using MQTT 3.1.1"), 2u) << run.err();
    EXPECT_EQ(run.log_count(broker.url() + ": Connection Refused: broker unavailable"), 1u) << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.err();
}

// Whether a TCP connection to port on 127.0.0.1 waits for its SYN's answer (SYN_SENT), from the
// kernel's table of TCP sockets.
bool connect_waits(int port)
{
    char remote[16];
    snprintf(remote, sizeof remote, "0100007F:%04X", port);
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state;
        fields >> slot >> local >> rem >> state;
        if (rem == remote && state == "02")
            return true;
    }
    return false;
}

// A broker whose host does not answer the bridge's SYN (a listening queue that a connection of the
// test's own fills, so that the kernel drops the SYNs that follow): the bridge's connect waits, and
// meanwhile the bridge reads house.def again on SIGHUP and ends on SIGTERM with 0, the connect
// still waiting.
TEST(EdgesLink, AConnectThatWaitsHoldsNoSignal)
{
    test_folder folder;
    write_file(folder.path("house.def"), "lamps a1\n");
    int port = 0, listener = listening_socket(0, &port, 0), filler = connected_socket(port);
    ASSERT_GE(filler, 0) << strerror(errno);
    bridge_run run(KELVANE_MQTT_BIN, folder.path(),
                   { "--broker", "mqtt://127.0.0.1:" + std::to_string(port), "-d", "sim", "1" },
                   folder.env({ { "KELVANE_CLOCK", "virtual" } }));
    bool waits = false;
    for (double until = monotonic_s() + 20; !(waits = connect_waits(port)) && monotonic_s() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(waits) << "the bridge's connect never waited\n" << run.err();
    run.signal(SIGHUP);
    EXPECT_TRUE(run.wait_for_log("house.def read again")) << run.err();
    EXPECT_TRUE(connect_waits(port)) << "the connect did not wait all the while\n" << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(run.log_count("connected to"), 0u) << run.err();
    close(filler);
    close(listener);
}

// The bridge idle on a connection that a broker of a few answers took: it writes nothing more after
// its subscriptions until its keepalive of 60 s is due, and then pings, before the 90 s after which a
// broker drops a client that has said nothing; the broker's answer to the ping keeps the connection.
// When the CONNECT, each PINGREQ and the connection's end came, in seconds of the monotonic clock.
TEST(EdgesLink, AnIdleBridgePingsWhenItsKeepaliveIsDue)
{
    test_folder folder;
    int port = 0, listener = listening_socket(0, &port, 1);
    bridge_run run(KELVANE_MQTT_BIN, folder.path(),
                   { "--broker", "mqtt://127.0.0.1:" + std::to_string(port), "-d", "sim", "1" },
                   folder.env({ { "KELVANE_CLOCK", "virtual" } }));
    pollfd p = { listener, POLLIN, 0 };
    ASSERT_EQ(poll(&p, 1, 20000), 1) << run.err();
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(c, 0) << strerror(errno);
    // Each packet: its fixed header's first byte, its remaining length, then as many bytes.
    double connected = 0, ended = 0;
    std::vector<double> pings;
    std::vector<unsigned char> in;
    auto packet = [&](unsigned char *type) {
        size_t at = 1, length = 0;
        for (int shift = 0; at < in.size(); shift += 7) {
            length |= (size_t)(in[at] & 0x7f) << shift;
            if (!(in[at++] & 0x80))
                break;
            if (at == in.size())
                return false;
        }
        if (in.size() < 2 || in.size() < at + length)
            return false;
        *type = in[0];
        in.erase(in.begin(), in.begin() + (long)(at + length));
        return true;
    };
    for (double until = monotonic_s() + 95; pings.empty() && !ended && monotonic_s() < until;) {
        p = { c, POLLIN, 0 };
        if (poll(&p, 1, 1000) != 1)
            continue;
        unsigned char b[512];
        ssize_t n = read(c, b, sizeof b);
        if (n <= 0) {
            ended = monotonic_s();
            break;
        }
        in.insert(in.end(), b, b + n);
        for (unsigned char type; packet(&type);) {
            if (type == 0x10) {             // CONNECT, of MQTT 5: accepted
                connected = monotonic_s();
                const unsigned char connack[] = { 0x20, 3, 0, 0, 0 };
                ASSERT_EQ(write(c, connack, sizeof connack), (ssize_t)sizeof connack);
            } else if (type == 0xc0) {      // PINGREQ
                pings.push_back(monotonic_s());
                const unsigned char pingresp[] = { 0xd0, 0 };
                ASSERT_EQ(write(c, pingresp, sizeof pingresp), (ssize_t)sizeof pingresp);
            }
        }
    }
    ASSERT_GT(connected, 0) << run.err();
    ASSERT_EQ(pings.size(), 1u) << "no ping; the connection " << (ended ? "ended" : "stayed silent") << "\n" << run.err();
    EXPECT_GE(pings[0] - connected, 59.0) << "pinged before the keepalive was due (less libmosquitto's whole second)";
    EXPECT_LT(pings[0] - connected, 90.0) << "pinged after a broker would have dropped the bridge";
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(run.log_count("lost the connection"), 0u) << run.err();
    close(c);
    close(listener);
}

}  // namespace
