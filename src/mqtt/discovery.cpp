// Home Assistant's MQTT discovery payloads, as its documentation gives their keys.
#include "mqtt/discovery.h"

#include <ctype.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// A button beside each light for each command that leaves no state, a step of the brightness, such as
// DIM: X10 dims and brightens by steps, so there is no brightness to set. Home Assistant's icon for
// those it knows, a button's for another.
const char *button_icon(const std::string &command)
{
    return command == "dim" ? "mdi:brightness-5" : command == "bright" ? "mdi:brightness-7" : "mdi:gesture-tap-button";
}

// The node of every configuration and the start of every unique id: the topic base as an id, so that
// two bridges with bases of their own do not meet. The bridge's device has it as its identifier.
std::string node_id(const topic_layout &layout)
{
    return entity_id(layout.base);
}

std::string config_topic(const topic_layout &layout, const char *component, const std::string &object)
{
    return layout.prefix + "/" + component + "/" + node_id(layout) + "/" + object + "/config";
}

json bridge_device(const topic_layout &layout, const std::string &model)
{
    return { { "identifiers", json::array({ node_id(layout) }) },
             { "name", "CM17A " + layout.base },
             { "manufacturer", "X10" },
             { "model", model },
             { "sw_version", KELVANE_VERSION } };
}

// A unit's device: the module at its address, reached through the bridge.
json unit_device(const topic_layout &layout, const entity &e)
{
    return { { "identifiers", json::array({ node_id(layout) + "_" + e.id }) },
             { "name", "X10 " + e.name },
             { "manufacturer", "X10" },
             { "model", "X10 module" },
             { "via_device", node_id(layout) } };
}

// What every configuration of the bridge holds: its unique id, its device, the program that made it.
json common(const std::string &unique_id, const json &device)
{
    return {
        { "unique_id", unique_id },
        { "device", device },
        { "origin",
          { { "name", "kelvane-mqtt" }, { "sw_version", KELVANE_VERSION }, { "support_url", KELVANE_SUPPORT_URL } } },
        { "qos", 1 },
    };
}

// An entity that can be switched only while the transmitter is there.
json switched(const topic_layout &layout, const std::string &unique_id, const json &device)
{
    json j = common(unique_id, device);
    j["availability"] = json::array({ { { "topic", bridge_topic(layout, "state") },
                                        { "payload_available", "online" },
                                        { "payload_not_available", "offline" } } });
    j["retain"] = false;
    return j;
}

std::string text(const json &j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::vector<retained_message> discovery_messages(const topic_layout &layout, const std::string &model,
                                                 const std::vector<entity> &entities)
{
    std::vector<retained_message> messages;
    json bridge = bridge_device(layout, model);
    // The transmitter's state as a diagnostic of the bridge, shown even while it is offline.
    json transmitter = common(node_id(layout) + "_bridge_transmitter", bridge);
    transmitter["name"] = "Transmitter";
    transmitter["state_topic"] = bridge_topic(layout, "state");
    transmitter["payload_on"] = "online";
    transmitter["payload_off"] = "offline";
    transmitter["device_class"] = "connectivity";
    transmitter["entity_category"] = "diagnostic";
    messages.push_back({ config_topic(layout, "binary_sensor", "bridge_transmitter"), text(transmitter) });
    // house.def read again, as SIGHUP does it; the bridge takes it with or without its device.
    json reload = common(node_id(layout) + "_bridge_reload", bridge);
    reload["name"] = "Reload house.def";
    reload["command_topic"] = set_topic(layout, "bridge");
    reload["payload_press"] = "RELOAD";
    reload["entity_category"] = "config";
    reload["icon"] = "mdi:file-refresh";
    reload["retain"] = false;
    messages.push_back({ config_topic(layout, "button", "bridge_reload"), text(reload) });

    for (const entity &e : entities) {
        std::string unique_id = node_id(layout) + "_" + e.id;
        json device = e.unit ? unit_device(layout, e) : bridge;
        json light = switched(layout, unique_id, device);
        light["name"] = e.unit ? json(nullptr) : json(e.name);
        light["command_topic"] = set_topic(layout, e.id);
        light["state_topic"] = state_topic(layout, e.id);
        light["payload_on"] = "ON";
        light["payload_off"] = "OFF";
        messages.push_back({ config_topic(layout, "light", e.id), text(light) });
        for (const CMDS &c : Commands) {
            if (c.state)
                continue;
            std::string suffix = lowered(c.text), name = suffix;
            name[0] = (char)toupper((unsigned char)name[0]);
            json button = switched(layout, unique_id + "_" + suffix, device);
            button["name"] = e.unit ? name : e.name + " " + suffix;
            button["command_topic"] = set_topic(layout, e.id);
            button["payload_press"] = c.text;
            button["icon"] = button_icon(suffix);
            messages.push_back({ config_topic(layout, "button", e.id + "_" + suffix), text(button) });
        }
    }
    return messages;
}

std::string discovery_filter(const topic_layout &layout)
{
    return layout.prefix + "/+/" + node_id(layout) + "/+/config";
}

std::vector<retained_message> sweep_messages(const topic_layout &layout, const std::vector<retained_message> &current,
                                             const std::string &topic)
{
    std::string light = layout.prefix + "/light/" + node_id(layout) + "/", end = "/config";
    std::string unused;
    if (layout.prefix.empty() || classify_topic(layout, topic, &unused) != MESSAGE_CONFIG ||
        std::any_of(current.begin(), current.end(), [&](const retained_message &m) { return m.topic == topic; }))
        return {};
    std::vector<retained_message> messages = { { topic, "" } };
    if (topic.compare(0, light.size(), light) == 0) {
        std::string id = topic.substr(light.size(), topic.size() - light.size() - end.size());
        messages.push_back({ state_topic(layout, id), "" });
    }
    return messages;
}
