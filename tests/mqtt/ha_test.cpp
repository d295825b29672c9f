// kelvane-mqtt as Home Assistant's users meet it, against a real mosquitto: dims that address their
// unit, entities that follow house.def across restarts and reloads, names whose state follows their
// units, no simulation unless named, the log's priorities for the journal, and every discovery
// configuration checked key by key against Home Assistant's documented keys for its component.
#include <ctype.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "child_support.h"
#include "harness.h"
#include "mqtt/discovery.h"
#include "mqtt/entities.h"
#include "mqtt_fixture.h"

namespace {

using nlohmann::json;

const char HOUSE_DEF[] = "lamps a1,a2 b3\nporch a*\nhall c4 b3\n";

// The bridge on the simulated transmitter and the virtual clock with its trace, a broker and a
// client that hears everything the bridge publishes.
class HaTest : public broker_test {
protected:
    HaTest() : broker_test(HOUSE_DEF, { "kelvane/#", "homeassistant/#" }) {}

    std::map<std::string, std::string> settings(const std::map<std::string, std::string> &more = {})
    {
        std::map<std::string, std::string> s = { { "KELVANE_CLOCK", "virtual" }, { "KELVANE_COM1", "sim" },
                                                 { "KELVANE_TRACE", folder.path("trace.vcd") } };
        for (const auto &kv : more)
            s[kv.first] = kv.second;
        return folder.env(s);
    }

    // Starts the bridge and waits for its discovery; false when it never came.
    bool start(const std::map<std::string, std::string> &more = {})
    {
        bridge.reset(new bridge_run(KELVANE_MQTT_BIN, folder.path(), { "--broker", broker.url(), "1" }, settings(more)));
        return bridge->wait_for_log("discovery published");
    }

    // Ends the bridge with SIGTERM and gives the words its trace holds, each frame of each.
    std::vector<uint16_t> stop()
    {
        bridge->signal(SIGTERM);
        EXPECT_EQ(bridge->wait(), 0) << bridge->err();
        return frame_words(parse_vcd(read_file(folder.path("trace.vcd"))).decode("COM1"));
    }

    std::vector<std::string> on(const std::string &topic)
    {
        std::vector<std::string> payloads;
        for (const received &m : client->messages())
            if (m.topic == topic)
                payloads.push_back(m.payload);
        return payloads;
    }

    // The last payload on topic; none when nothing came.
    std::string last(const std::string &topic)
    {
        std::string payload = "(none)";
        client->last(topic, &payload);
        return payload;
    }

    // Publishes and waits until the bridge has sent the command or refused it.
    void deliver(const std::string &topic, const std::string &payload)
    {
        size_t done = handled();
        client->publish(topic, payload);
        EXPECT_TRUE(client->wait_for([&](const std::vector<received> &) { return handled() > done; }))
            << bridge->err();
    }

    size_t handled() const { return bridge->log_count(": sent") + bridge->log_count("refused a message"); }

    // The configurations a client that comes now is given, by topic, once expected_configs of them are
    // there: the retained ones, and those the bridge is still publishing.
    std::map<std::string, json> retained_configs()
    {
        test_client late(broker.port(), { "homeassistant/#" });
        std::map<std::string, json> configs;
        late.wait_for([&](const std::vector<received> &m) {
            configs.clear();
            for (const received &r : m)
                if (r.payload.empty())
                    configs.erase(r.topic);
                else
                    configs[r.topic] = json::parse(r.payload);
            return configs.size() >= expected_configs;
        });
        return configs;
    }

    size_t expected_configs = 0;
};

// Each word of words twice, as a frame is sent.
std::vector<uint16_t> twice(const std::vector<uint16_t> &words)
{
    std::vector<uint16_t> frames;
    for (uint16_t w : words)
        frames.insert(frames.end(), { w, w });
    return frames;
}

// DIM and BRIGHT on a set topic: the unit addressed by its ON word, then the house's word; a name's
// units each in turn; a house that a name lists whole, by its word alone; bridge/send as kelvane
// sends it. The unit's state and the state of each name that holds it become ON.
TEST_F(HaTest, DimsAndBrightsAddressTheirUnits)
{
    ASSERT_TRUE(start());
    const struct {
        const char *topic, *payload;
        std::vector<uint16_t> words;
        std::vector<std::string> on;        // states published ON
    } cases[] = {
        { "kelvane/a1/set", "DIM", { 0x6000, 0x6098 }, { "kelvane/a1", "kelvane/lamps", "kelvane/porch" } },
        { "kelvane/b3/set", "{\"state\":\"bright\"}", { 0x7008, 0x7088 }, { "kelvane/b3", "kelvane/hall" } },
        { "kelvane/lamps/set", "dim", { 0x6000, 0x6098, 0x6010, 0x6098, 0x7008, 0x7098 }, { "kelvane/a2", "kelvane/lamps" } },
        { "kelvane/porch/set", "BRIGHT", { 0x6088 }, {} },
        { "kelvane/p16/set", "DIM", { 0x3458, 0x3098 }, { "kelvane/p16" } },
        { "kelvane/bridge/send", "a1 dim", { 0x6098 }, {} },
    };
    std::vector<uint16_t> all;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.topic) + " " + c.payload);
        std::map<std::string, size_t> before;
        for (const std::string &t : c.on)
            before[t] = on(t).size();
        deliver(c.topic, c.payload);
        all.insert(all.end(), c.words.begin(), c.words.end());
        for (const std::string &t : c.on) {
            EXPECT_TRUE(client->wait_for([&](const std::vector<received> &) { return on(t).size() > before[t]; })) << t;
            EXPECT_EQ(last(t), "ON") << t;
        }
    }
    std::vector<uint16_t> frames = stop();
    // The power-up reset sends no frame: every frame is a command's.
    EXPECT_EQ(frames, twice(all)) << bridge->err();
}

// A name's state follows its units: ON while any of them is ON, OFF once all are; every name that
// holds a unit is published again when the unit changes.
TEST_F(HaTest, ANamesStateFollowsItsUnits)
{
    ASSERT_TRUE(start());
    const struct {
        const char *topic, *payload;
        std::map<std::string, std::string> states;      // published after it, each the last on its topic
    } steps[] = {
        { "kelvane/lamps/set", "ON", { { "kelvane/lamps", "ON" }, { "kelvane/hall", "ON" }, { "kelvane/porch", "ON" } } },
        { "kelvane/a2/set", "OFF", { { "kelvane/lamps", "ON" }, { "kelvane/porch", "ON" }, { "kelvane/a2", "OFF" } } },
        { "kelvane/bridge/send", "a1 off b3 off", { { "kelvane/lamps", "OFF" }, { "kelvane/hall", "OFF" }, { "kelvane/porch", "OFF" } } },
        { "kelvane/c4/set", "ON", { { "kelvane/hall", "ON" } } },
        { "kelvane/hall/set", "OFF", { { "kelvane/hall", "OFF" }, { "kelvane/lamps", "OFF" }, { "kelvane/c4", "OFF" } } },
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.topic) + " " + s.payload);
        std::map<std::string, size_t> before;
        for (const auto &st : s.states)
            before[st.first] = on(st.first).size();
        deliver(s.topic, s.payload);
        for (const auto &st : s.states) {
            EXPECT_TRUE(client->wait_for([&](const std::vector<received> &) { return on(st.first).size() > before[st.first]; }))
                << st.first;
            EXPECT_EQ(last(st.first), st.second) << st.first;
        }
    }
    stop();
}

// A restart with names gone from house.def removes their configurations and their retained states,
// which the run before left; the names that stay keep their ids and configurations, however the
// lines are ordered.
TEST_F(HaTest, ARestartRemovesTheEntitiesThatWentAndKeepsTheIds)
{
    write_file(folder.path("house.def"), "Living-Room a1\nlamps a2 b3\nporch c*\n");
    expected_configs = 2 + 3 * (3 + 3 + 16);
    ASSERT_TRUE(start());
    deliver("kelvane/lamps/set", "ON");
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return !on("kelvane/lamps").empty(); }));
    std::map<std::string, json> first = retained_configs();
    stop();
    ASSERT_EQ(first.size(), expected_configs);

    write_file(folder.path("house.def"), "* lamps went, the others were turned round\nporch c*\nLiving-Room a1\n");
    expected_configs = 2 + 3 * (2 + 1 + 16);
    ASSERT_TRUE(start());
    for (const char *gone : { "light/kelvane/lamps", "button/kelvane/lamps_dim", "button/kelvane/lamps_bright",
                              "light/kelvane/a2", "light/kelvane/b3", "button/kelvane/b3_bright" }) {
        std::string topic = std::string("homeassistant/") + gone + "/config";
        EXPECT_TRUE(client->wait_for([&](const std::vector<received> &) {
            return !on(topic).empty() && on(topic).back().empty();
        })) << gone;
    }
    for (const char *state : { "kelvane/lamps", "kelvane/a2", "kelvane/b3" })
        EXPECT_TRUE(client->wait_for([&](const std::vector<received> &) {
            return !on(state).empty() && on(state).back().empty();
        })) << state;
    std::map<std::string, json> second = retained_configs();
    stop();
    EXPECT_EQ(second.size(), expected_configs);
    for (const auto &c : second) {
        SCOPED_TRACE(c.first);
        ASSERT_EQ(first.count(c.first), 1u);
        EXPECT_EQ(c.second["unique_id"], first[c.first]["unique_id"]);
        EXPECT_EQ(c.second["name"], first[c.first]["name"]);
    }
    EXPECT_EQ(second["homeassistant/light/kelvane/living_room/config"]["command_topic"], "kelvane/living_room/set");
}

// Two names of one id, and a name that is a unit's address, end the bridge at start with exit status
// 1, naming both lines; read at a reload they leave the names in force, and the log says why.
TEST_F(HaTest, CollidingNamesAndUnitAddressesAreRefused)
{
    const struct {
        const char *house_def, *said;
    } cases[] = {
        { "Living-Room a1\nlamps a2\nliving_room b2\n",
          "house.def:3: the names \"living_room\" and \"Living-Room\" (line 1) would have one entity id, living_room" },
        { "a1 b1\nlamp+1 a1\n", "house.def:1: the name \"a1\" is the address of unit A1, which it would take over; "
                                "give it another name (line 2, \"lamp+1\", names it)" },
        { "lamps a2\nP016 b2\n", "house.def:2: the name \"P016\" is the address of unit P16" },
        { "b* a1\n", "house.def:1: the name \"b*\" is the address of house B" },
        { "Bridge a1\n", "house.def:1: the name \"Bridge\" would have the topics of the bridge itself" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.house_def);
        write_file(folder.path("house.def"), c.house_def);
        bridge_run run(KELVANE_MQTT_BIN, folder.path(), { "--broker", broker.url(), "1" }, settings());
        EXPECT_EQ(run.wait(), 1);
        EXPECT_EQ(run.log_count(c.said), 1u) << run.err();
        EXPECT_EQ(run.log_count("connected to"), 0u) << run.err();
    }

    write_file(folder.path("house.def"), HOUSE_DEF);
    ASSERT_TRUE(start());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.house_def);
        size_t refused = bridge->log_count("house.def not read again");
        write_file(folder.path("house.def"), c.house_def);
        bridge->signal(SIGHUP);
        ASSERT_TRUE(bridge->wait_for_log("house.def not read again", refused + 1));
        EXPECT_EQ(bridge->log_count(c.said), 1u) << bridge->err();
    }
    deliver("kelvane/lamps/set", "ON");
    EXPECT_EQ(bridge->log_count("lamps on: sent A1 ON A2 ON B3 ON"), 1u) << bridge->err();
    EXPECT_EQ(bridge->log_count("house.def read again"), 0u) << bridge->err();
    EXPECT_EQ(on("homeassistant/light/kelvane/lamps/config").size(), 1u) << "the discovery was not published again";
    stop();
}

// Without a device named for its port the bridge does not start: it says how to name one. Named,
// the simulated transmitter runs, and the log and the bridge's device say it is simulated.
TEST_F(HaTest, TheSimulatedTransmitterRunsOnlyWhereItIsNamed)
{
    std::map<std::string, std::string> none = settings();
    none.erase("KELVANE_COM1");
    bridge_run run(KELVANE_MQTT_BIN, folder.path(), { "--broker", broker.url(), "1" }, none);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.log_count("kelvane-mqtt: COM1 has no device: name the transmitter's with -d /dev/ttyUSB0"), 1u)
        << run.err();
    EXPECT_EQ(run.log_count("-d sim runs the simulated transmitter"), 1u) << run.err();
    EXPECT_EQ(run.log_count("ready"), 0u) << run.err();

    bridge.reset(new bridge_run(KELVANE_MQTT_BIN, folder.path(), { "--broker", broker.url(), "-d", "sim", "1" }, none));
    ASSERT_TRUE(bridge->wait_for_log("discovery published")) << bridge->err();
    EXPECT_EQ(bridge->log_count("kelvane-mqtt: COM1 holds a simulated transmitter, so nothing is sent."), 1u) << bridge->err();
    EXPECT_EQ(bridge->log_count("simulated transmitter"), 1u) << "said once: " << bridge->err();
    std::string light;
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
        return client->last("homeassistant/light/kelvane/lamps/config", &light);
    }));
    EXPECT_EQ(json::parse(light)["device"]["model"], "CM17A, simulated (COM1)");
    stop();
}

// The log's lines carry sd-daemon's priorities where standard error is the journal's stream, as
// JOURNAL_STREAM names it (the device and inode of standard error), and none where it is not.
TEST_F(HaTest, LogPrioritiesOnlyForTheJournal)
{
    const struct {
        const char *name, *journal_stream;     // a shell word for JOURNAL_STREAM; none: unset
        bool prefixed;
    } cases[] = {
        { "the journal", "$(stat -L -c %d:%i /proc/self/fd/2)", true },
        { "another stream", "$(stat -L -c %d:%i /dev/null)", false },
        { "not the journal", nullptr, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = std::string(c.journal_stream ? "JOURNAL_STREAM=" + std::string(c.journal_stream) + " " : "") +
                             "exec \"$0\" \"$@\"";
        bridge.reset(new bridge_run("/bin/sh", folder.path(), { "-c", script, KELVANE_MQTT_BIN, "--broker", broker.url(), "1" },
                                    settings()));
        ASSERT_TRUE(bridge->wait_for_log("discovery published")) << bridge->err();
        deliver("kelvane/zz9/set", "ON");
        write_file(folder.path("house.def"), "a1 b1\n");
        bridge->signal(SIGHUP);
        ASSERT_TRUE(bridge->wait_for_log("house.def not read again")) << bridge->err();
        write_file(folder.path("house.def"), HOUSE_DEF);
        stop();
        const char *info = "kelvane-mqtt: discovery published", *warning = "kelvane-mqtt: refused a message",
                   *error = "kelvane-mqtt: house.def not read again";
        std::string log = bridge->err();
        EXPECT_EQ(occurrences(log, std::string(c.prefixed ? "\n<6>" : "\n") + info), 1u) << log;
        EXPECT_EQ(occurrences(log, std::string(c.prefixed ? "\n<4>" : "\n") + warning), 1u) << log;
        EXPECT_EQ(occurrences(log, std::string(c.prefixed ? "\n<3>" : "\n") + error), 1u) << log;
        // The broker link's lines and the transmitter's too, not the bridge's worker's alone.
        EXPECT_EQ(occurrences(log, std::string(c.prefixed ? "\n<6>" : "\n") + "kelvane-mqtt: connected to"), 1u) << log;
        EXPECT_EQ(occurrences(log, std::string(c.prefixed ? "\n<6>" : "\n") + "kelvane-mqtt: COM1 ready"), 1u) << log;
        EXPECT_TRUE(c.prefixed || occurrences("\n" + log, "\n<") == 0) << log;
    }
}

// The keys that Home Assistant's MQTT documentation gives each component's discovery configuration
// (its pages light.mqtt default schema, button.mqtt, binary_sensor.mqtt), with the shared device and
// origin keys.
const std::set<std::string> AVAILABILITY_KEYS = { "availability", "availability_mode", "availability_template",
                                                  "availability_topic", "payload_available", "payload_not_available" };
const std::set<std::string> ENTITY_KEYS = { "device", "enabled_by_default", "encoding", "entity_category",
                                            "entity_picture", "icon", "json_attributes_template", "json_attributes_topic",
                                            "name", "object_id", "default_entity_id", "origin", "platform", "qos",
                                            "unique_id" };
const std::map<std::string, std::set<std::string>> COMPONENT_KEYS = {
    { "light", { "command_topic", "state_topic", "state_value_template", "payload_on", "payload_off", "retain",
                 "optimistic", "on_command_type", "schema", "brightness_command_topic", "brightness_state_topic",
                 "brightness_scale", "supported_color_modes", "effect_list", "effect_command_topic", "white_scale" } },
    { "button", { "command_topic", "command_template", "payload_press", "retain", "device_class" } },
    { "binary_sensor", { "state_topic", "value_template", "payload_on", "payload_off", "device_class", "expire_after",
                         "force_update", "off_delay" } },
};
const std::set<std::string> DEVICE_KEYS = { "configuration_url", "connections", "hw_version", "identifiers",
                                            "manufacturer", "model", "model_id", "name", "serial_number",
                                            "suggested_area", "sw_version", "via_device" };
const std::set<std::string> ORIGIN_KEYS = { "name", "sw_version", "support_url" };
const std::set<std::string> AVAILABILITY_ITEM_KEYS = { "topic", "payload_available", "payload_not_available",
                                                       "value_template" };

// The keys of j that keys does not hold.
std::vector<std::string> unknown_keys(const json &j, const std::set<std::string> &a, const std::set<std::string> &b = {},
                                      const std::set<std::string> &c = {})
{
    std::vector<std::string> unknown;
    for (const auto &kv : j.items())
        if (!a.count(kv.key()) && !b.count(kv.key()) && !c.count(kv.key()))
            unknown.push_back(kv.key());
    return unknown;
}

// Every retained configuration, key by key: only documented keys, of the documented kinds; the
// required ones there; a unique id of its own; origin in each; the bridge one device, each unit a
// device behind it with its light as the main feature (name null) and its two buttons.
TEST_F(HaTest, EveryDiscoveryConfigurationHasTheDocumentedKeysOnly)
{
    expected_configs = 2 + 3 * (3 + 2 + 16);
    ASSERT_TRUE(start());
    std::map<std::string, json> configs = retained_configs();
    stop();
    ASSERT_EQ(configs.size(), expected_configs);
    std::set<std::string> unique_ids;
    std::map<std::string, std::vector<std::string>> by_device;      // the object ids of each device's entities
    json bridge_device;
    for (const auto &c : configs) {
        SCOPED_TRACE(c.first);
        const json &j = c.second;
        std::string rest = c.first.substr(strlen("homeassistant/"));
        std::string component = rest.substr(0, rest.find('/'));
        std::string object = rest.substr(rest.find("/kelvane/") + 9);
        object = object.substr(0, object.find('/'));
        ASSERT_EQ(COMPONENT_KEYS.count(component), 1u);
        EXPECT_EQ(unknown_keys(j, ENTITY_KEYS, COMPONENT_KEYS.at(component), AVAILABILITY_KEYS), std::vector<std::string>{});
        EXPECT_TRUE(unique_ids.insert(j.at("unique_id").get<std::string>()).second);
        EXPECT_EQ(j.at("qos"), 1);
        EXPECT_TRUE(j.at("name").is_null() || (j.at("name").is_string() && !j.at("name").get<std::string>().empty()));

        const json &origin = j.at("origin");
        EXPECT_EQ(unknown_keys(origin, ORIGIN_KEYS), std::vector<std::string>{});
        EXPECT_EQ(origin.at("name"), "kelvane-mqtt");
        EXPECT_EQ(origin.at("sw_version"), "1.3");
        EXPECT_EQ(origin.at("support_url").get<std::string>().rfind("https://", 0), 0u);

        const json &device = j.at("device");
        EXPECT_EQ(unknown_keys(device, DEVICE_KEYS), std::vector<std::string>{});
        ASSERT_TRUE(device.at("identifiers").is_array());
        ASSERT_EQ(device.at("identifiers").size(), 1u);
        EXPECT_TRUE(device.at("name").is_string());
        by_device[device["identifiers"][0]].push_back(component + "/" + object);
        if (device["identifiers"][0] == "kelvane") {
            if (bridge_device.is_null())
                bridge_device = device;
            EXPECT_EQ(device, bridge_device) << "one bridge device, the same in every configuration";
            EXPECT_FALSE(device.contains("via_device"));
        } else {
            EXPECT_EQ(device.at("via_device"), "kelvane");
        }

        if (component == "binary_sensor") {
            EXPECT_EQ(j.at("state_topic"), "kelvane/bridge/state");
            EXPECT_EQ(j.at("device_class"), "connectivity");
            EXPECT_EQ(j.at("payload_on"), "online") << "the bridge's availability when the transmitter is ready";
            EXPECT_EQ(j.at("payload_off"), "offline");
            EXPECT_EQ(j.at("entity_category"), "diagnostic");
            EXPECT_FALSE(j.contains("availability")) << "shown as disconnected, not unavailable, while offline";
            continue;
        }
        if (object == "bridge_reload") {
            EXPECT_EQ(j.at("command_topic"), "kelvane/bridge/set");
            EXPECT_EQ(j.at("payload_press"), "RELOAD");
            EXPECT_EQ(j.at("entity_category"), "config");
            EXPECT_FALSE(j.contains("availability")) << "house.def is read again without the device too";
            continue;
        }
        ASSERT_TRUE(j.at("availability").is_array());
        for (const json &a : j.at("availability"))
            EXPECT_EQ(unknown_keys(a, AVAILABILITY_ITEM_KEYS), std::vector<std::string>{});
        EXPECT_EQ(j.at("availability")[0].at("topic"), "kelvane/bridge/state");
        EXPECT_EQ(j.at("retain"), false);
        std::string id = component == "light" ? object : object.substr(0, object.rfind('_'));
        EXPECT_EQ(j.at("command_topic"), "kelvane/" + id + "/set");
        if (component == "light") {
            EXPECT_EQ(j.at("state_topic"), "kelvane/" + id);
            EXPECT_EQ(j.at("payload_on"), "ON");
            EXPECT_EQ(j.at("payload_off"), "OFF");
        } else {
            EXPECT_EQ(j.at("payload_press"), object.substr(object.rfind('_') + 1) == "dim" ? "DIM" : "BRIGHT");
        }
    }
    EXPECT_EQ(bridge_device.at("name"), "CM17A kelvane");
    EXPECT_EQ(bridge_device.at("sw_version"), "1.3");
    EXPECT_EQ(bridge_device.at("model"), "CM17A, simulated (COM1)");
    // The bridge: its sensor and its button, and each name's light and buttons; each unit: its light
    // and buttons.
    EXPECT_EQ(by_device["kelvane"].size(), 2u + 3 * 3);
    EXPECT_EQ(by_device.size(), 1u + 2 + 16);
    for (const char *unit : { "a1", "a2", "b3", "c4", "a9", "a16" }) {
        SCOPED_TRACE(unit);
        std::vector<std::string> entities = by_device[std::string("kelvane_") + unit];
        std::sort(entities.begin(), entities.end());
        EXPECT_EQ(entities, (std::vector<std::string>{ "button/" + std::string(unit) + "_bright",
                                                       "button/" + std::string(unit) + "_dim", "light/" + std::string(unit) }));
        const json &light = configs["homeassistant/light/kelvane/" + std::string(unit) + "/config"];
        EXPECT_TRUE(light.at("name").is_null()) << "the device's main feature";
        std::string shown = std::string("X10 ") + (char)toupper(unit[0]) + (unit + 1);
        EXPECT_EQ(light.at("device").at("name"), shown);
        EXPECT_EQ(configs["homeassistant/button/kelvane/" + std::string(unit) + "_dim/config"].at("name"), "Dim");
    }
    EXPECT_EQ(configs["homeassistant/light/kelvane/lamps/config"].at("name"), "lamps");
    EXPECT_EQ(configs["homeassistant/button/kelvane/lamps_bright/config"].at("name"), "lamps bright");
}

// A response echoes only the groups that were sent, and lists each skipped one with its reason, as
// kelvane says it; the log line of the command names the skipped groups too.
TEST_F(HaTest, ResponsesAndTheLogSayWhatWasSentAndWhatWasSkipped)
{
    ASSERT_TRUE(start());
    client->publish("kelvane/bridge/send", "a1,a2 on lamsp off a17,q1 on");
    ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return !on("kelvane/bridge/response").empty(); }));
    json r = json::parse(on("kelvane/bridge/response").back());
    EXPECT_EQ(r["echo"], json({ "House A, unit 1,  ON", "House A, unit 2,  ON" })) << r.dump();
    EXPECT_EQ(r["skipped"], json({ "skipped \"lamsp\": no such unit or name",
                                   "skipped \"a17\" in \"a17,q1\": no unit 1 to 16",
                                   "skipped \"q1\" in \"a17,q1\": no house letter A to P" })) << r.dump();
    EXPECT_EQ(r["words"], json({ "0x6000 A1 ON", "0x6010 A2 ON" })) << r.dump();
    EXPECT_EQ(bridge->log_count("a1,a2 on lamsp off a17,q1 on: sent A1 ON A2 ON; skipped \"lamsp\": no such unit or "
                                "name; skipped \"a17\" in \"a17,q1\": no unit 1 to 16; skipped \"q1\""),
              1u) << bridge->err();
    EXPECT_EQ(twice({ 0x6000, 0x6010 }), stop());
}

// Entities at their edges: a name with a bad group sends what it can and says what it skipped; unit
// 16, listed by a name (a*) or not (p16), has its topic, and the listed one its discovery; a name that
// comes close to "bridge" has an id and topics of its own, beside the bridge's.
TEST_F(HaTest, EntitiesAtTheirEdges)
{
    write_file(folder.path("house.def"), "lamps a1 q7\nporch a*\nBridge-2 b2\n");
    ASSERT_TRUE(start());
    const struct {
        const char *topic, *payload;
        std::vector<uint16_t> words;
        std::map<std::string, std::string> states;     // published after it, each the last on its topic
        std::vector<std::string> skipped;               // in its response; none: no response
    } cases[] = {
        { "kelvane/lamps/set", "ON", { 0x6000 }, { { "kelvane/a1", "ON" }, { "kelvane/lamps", "ON" }, { "kelvane/porch", "ON" } },
          { "skipped \"q7\": no house letter A to P" } },
        { "kelvane/a16/set", "ON", { 0x6458 }, { { "kelvane/a16", "ON" }, { "kelvane/porch", "ON" } }, {} },
        { "kelvane/p16/set", "ON", { 0x3458 }, { { "kelvane/p16", "ON" } }, {} },
        { "kelvane/porch/set", "OFF",
          { 0x6020, 0x6030, 0x6028, 0x6038, 0x6060, 0x6070, 0x6068, 0x6078, 0x6420, 0x6430, 0x6428, 0x6438, 0x6460,
            0x6470, 0x6468, 0x6478 },
          { { "kelvane/a16", "OFF" }, { "kelvane/porch", "OFF" }, { "kelvane/lamps", "OFF" } }, {} },
        { "kelvane/bridge_2/set", "ON", { 0x7010 }, { { "kelvane/bridge_2", "ON" }, { "kelvane/b2", "ON" } }, {} },
    };
    std::vector<uint16_t> all;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.topic) + " " + c.payload);
        std::map<std::string, size_t> before;
        for (const auto &s : c.states)
            before[s.first] = on(s.first).size();
        size_t responses = on("kelvane/bridge/response").size();
        deliver(c.topic, c.payload);
        all.insert(all.end(), c.words.begin(), c.words.end());
        for (const auto &s : c.states) {
            EXPECT_TRUE(client->wait_for([&](const std::vector<received> &) { return on(s.first).size() > before[s.first]; }))
                << s.first;
            EXPECT_EQ(last(s.first), s.second) << s.first;
        }
        if (c.skipped.empty()) {
            EXPECT_EQ(on("kelvane/bridge/response").size(), responses) << on("kelvane/bridge/response").back();
            continue;
        }
        ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
            return on("kelvane/bridge/response").size() > responses;
        })) << bridge->err();
        json r = json::parse(on("kelvane/bridge/response").back());
        EXPECT_EQ(r["topic"], c.topic) << r.dump();
        EXPECT_EQ(r["skipped"], json(c.skipped)) << r.dump();
        EXPECT_EQ(r["echo"], json({ "House A, unit 1,  ON" })) << r.dump();
        EXPECT_FALSE(r.contains("error")) << r.dump();
    }
    // The configurations of unit 16 and of the name, and the bridge's own, each under its own id.
    expected_configs = 2 + 3 * (3 + 16 + 1);
    std::map<std::string, json> configs = retained_configs();
    ASSERT_EQ(configs.size(), expected_configs);
    const struct {
        const char *config, *unique_id, *command_topic, *device;
    } lights[] = {
        { "light/kelvane/a16", "kelvane_a16", "kelvane/a16/set", "X10 A16" },
        { "light/kelvane/bridge_2", "kelvane_bridge_2", "kelvane/bridge_2/set", "CM17A kelvane" },
        { "button/kelvane/bridge_2_dim", "kelvane_bridge_2_dim", "kelvane/bridge_2/set", "CM17A kelvane" },
        { "button/kelvane/bridge_reload", "kelvane_bridge_reload", "kelvane/bridge/set", "CM17A kelvane" },
    };
    for (const auto &l : lights) {
        SCOPED_TRACE(l.config);
        const json &j = configs["homeassistant/" + std::string(l.config) + "/config"];
        ASSERT_TRUE(j.is_object());
        EXPECT_EQ(j["unique_id"], l.unique_id);
        EXPECT_EQ(j["command_topic"], l.command_topic);
        EXPECT_EQ(j["device"]["name"], l.device);
    }
    EXPECT_EQ(configs["homeassistant/light/kelvane/a16/config"]["state_topic"], "kelvane/a16");
    EXPECT_EQ(configs["homeassistant/light/kelvane/bridge_2/config"]["name"], "Bridge-2");
    EXPECT_EQ(configs.count("homeassistant/light/kelvane/p16/config"), 0u) << "p16 is in no name";
    EXPECT_EQ(last("kelvane/bridge/state"), "online");
    std::vector<uint16_t> frames = stop();
    EXPECT_EQ(frames, twice(all)) << bridge->err();
}

// The bridge's Reload button reads house.def again, as SIGHUP does: the log names what came and
// went, and what went leaves Home Assistant. Its topic takes RELOAD alone.
TEST_F(HaTest, TheReloadButtonReadsHouseDefAgain)
{
    ASSERT_TRUE(start());
    deliver("kelvane/bridge/set", "ON");
    EXPECT_EQ(bridge->log_count("refused a message on kelvane/bridge/set: unknown command; the bridge's is RELOAD"), 1u)
        << bridge->err();
    write_file(folder.path("house.def"), "lamps a1,a2 b3\nporch a*\nyard d1\n");
    client->publish("kelvane/bridge/set", "reload");
    ASSERT_TRUE(bridge->wait_for_log("house.def read again: 21 entities; came: yard d1; went: hall c4")) << bridge->err();
    for (const char *gone : { "light/kelvane/hall", "button/kelvane/c4_dim" }) {
        std::string topic = std::string("homeassistant/") + gone + "/config";
        EXPECT_TRUE(client->wait_for([&](const std::vector<received> &) {
            return !on(topic).empty() && on(topic).back().empty();
        })) << gone;
    }
    EXPECT_TRUE(client->wait_for([&](const std::vector<received> &) {
        return !on("homeassistant/light/kelvane/yard/config").empty();
    }));
    stop();
}

// A name removed at a reload leaves the state map with its configurations: its retained state,
// emptied by the reload (with its configuration, or alone without discovery), is never published
// again, neither by the reload's republication nor when Home Assistant comes online again, nor at a
// reconnection to a broker restarted.
TEST_F(HaTest, ANameRemovedAtAReloadStaysGone)
{
    const struct {
        const char *name;
        std::map<std::string, std::string> settings;
        bool restart;                   // the broker restarted, else Home Assistant online again
    } rows[] = { { "Home Assistant restarted", {}, false },
                 { "no discovery, the broker restarted", { { "KELVANE_MQTT_DISCOVERY", "off" } }, true } };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        write_file(folder.path("house.def"), HOUSE_DEF);
        bridge.reset(new bridge_run(KELVANE_MQTT_BIN, folder.path(), { "--broker", broker.url(), "1" },
                                    settings(row.settings), row.restart ? "restarted" : "online"));
        ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
            return last("kelvane/bridge/state") == "online";
        })) << bridge->err();
        deliver("kelvane/hall/set", "ON");
        deliver("kelvane/a1/set", "ON");
        ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) {
            return last("kelvane/hall") == "ON" && last("kelvane/a1") == "ON";
        }));
        write_file(folder.path("house.def"), "lamps a1,a2 b3\nporch a*\n");
        bridge->signal(SIGHUP);
        ASSERT_TRUE(bridge->wait_for_log("went: hall c4")) << bridge->err();
        if (row.restart) {
            broker.stop();
            broker.start();
            listen();
            ASSERT_TRUE(bridge->wait_for_log("connected to", 2)) << bridge->err();
        } else {
            client->publish("homeassistant/status", "online");
            ASSERT_TRUE(bridge->wait_for_log("Home Assistant is online")) << bridge->err();
        }
        // The bridge's messages come in the order it publishes them: once a1's OFF is here, all are.
        deliver("kelvane/a1/set", "OFF");
        ASSERT_TRUE(client->wait_for([&](const std::vector<received> &) { return last("kelvane/a1") == "OFF"; }));
        for (const char *gone : { "kelvane/hall", "kelvane/c4" }) {
            std::vector<std::string> state = on(gone);
            EXPECT_TRUE(state.empty() || state.back().empty()) << gone << " republished after it went";
        }
        stop();
    }
}

// The entity table as a pure function: the same ids and units whatever the order of the names, the
// units in the order they first come; the unit lists and commands of a dim for each kind of entity.
TEST(Entities, IdsAreTheNamesAloneAndDimsAddressEachUnit)
{
    std::vector<house_name> names = { { "Living-Room", "a1", { "a1" }, 1 }, { "lamps", "a2 b3", { "a2", "b3" }, 2 },
                                      { "porch", "c*", {}, 3 } };
    for (int u = 1; u <= 16; u++)
        names[2].units.push_back("c" + std::to_string(u));
    std::vector<entity> forward, backward;
    std::string error;
    ASSERT_TRUE(make_entities(names, "house.def", &forward, &error)) << error;
    std::vector<house_name> reversed(names.rbegin(), names.rend());
    ASSERT_TRUE(make_entities(reversed, "house.def", &backward, &error)) << error;
    auto ids = [](const std::vector<entity> &es) {
        std::map<std::string, std::string> by_name;
        for (const entity &e : es)
            by_name[e.name] = e.id;
        return by_name;
    };
    EXPECT_EQ(ids(forward), ids(backward));
    EXPECT_EQ(ids(forward)["Living-Room"], "living_room");
    EXPECT_EQ(ids(forward)["C16"], "c16");
    ASSERT_EQ(forward.size(), 3u + 3 + 16);
    EXPECT_EQ(forward[3].id, "a1");
    EXPECT_EQ(forward[5].id, "b3");

    const struct {
        size_t entity;
        const char *command;
        std::vector<std::string> args;
    } dims[] = {
        { 3, "dim", { "a1", "on", "a1", "dim" } },                                     // the unit A1
        { 1, "bright", { "a2", "on", "a2", "bright", "b3", "on", "b3", "bright" } },   // lamps
        { 2, "dim", { "c*", "dim" } },                                                 // porch, all of house C
    };
    for (const auto &d : dims)
        EXPECT_EQ(dim_args(forward[d.entity], d.command), d.args) << forward[d.entity].name;

    std::map<std::string, std::string> states = { { "a2", "OFF" }, { "b3", "ON" }, { "a1", "OFF" } };
    EXPECT_EQ(name_states(forward, states, { { "a2", "OFF" } }), (std::map<std::string, std::string>{ { "lamps", "ON" } }));
    states["b3"] = "OFF";
    EXPECT_EQ(name_states(forward, states, { { "b3", "OFF" }, { "a1", "OFF" } }),
              (std::map<std::string, std::string>{ { "lamps", "OFF" }, { "living_room", "OFF" } }));
}

}  // namespace
