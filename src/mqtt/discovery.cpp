// Home Assistant's MQTT discovery payloads, as its documentation gives their keys.
#include "mqtt/discovery.h"

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The buttons beside each light: X10 dims and brightens by steps, so there is no brightness to set.
const struct {
    const char *suffix, *name, *payload, *icon;
} BUTTONS[] = {
    { "dim", "dim", "DIM", "mdi:brightness-5" },
    { "bright", "bright", "BRIGHT", "mdi:brightness-7" },
};

// The node of every configuration and the start of every unique id: the topic base as an id, so that
// two bridges with bases of their own do not meet.
std::string node_id(const topic_layout &layout)
{
    return entity_id(layout.base);
}

std::string config_topic(const topic_layout &layout, const char *component, const std::string &object)
{
    return layout.prefix + "/" + component + "/" + node_id(layout) + "/" + object + "/config";
}

// What every configuration of the bridge holds: its device and its availability.
json common(const topic_layout &layout, const std::string &unique_id)
{
    return {
        { "unique_id", unique_id },
        { "availability", json::array({ { { "topic", bridge_topic(layout, "state") },
                                          { "payload_available", "online" },
                                          { "payload_not_available", "offline" } } }) },
        { "device", { { "identifiers", json::array({ node_id(layout) }) },
                      { "name", "CM17A " + layout.base },
                      { "manufacturer", "X10" },
                      { "model", "CM17A" },
                      { "sw_version", KELVANE_VERSION } } },
        { "qos", 1 },
    };
}

std::string text(const json &j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::vector<retained_message> discovery_messages(const topic_layout &layout, const std::vector<entity> &entities)
{
    std::vector<retained_message> messages;
    for (const entity &e : entities) {
        std::string unique_id = node_id(layout) + "_" + e.id;
        json light = common(layout, unique_id);
        light["name"] = e.name;
        light["command_topic"] = set_topic(layout, e.id);
        light["state_topic"] = state_topic(layout, e.id);
        light["payload_on"] = "ON";
        light["payload_off"] = "OFF";
        light["retain"] = false;
        messages.push_back({ config_topic(layout, "light", e.id), text(light) });
        for (const auto &b : BUTTONS) {
            json button = common(layout, unique_id + "_" + b.suffix);
            button["name"] = e.name + " " + b.name;
            button["command_topic"] = set_topic(layout, e.id);
            button["payload_press"] = b.payload;
            button["icon"] = b.icon;
            button["retain"] = false;
            messages.push_back({ config_topic(layout, "button", e.id + "_" + b.suffix), text(button) });
        }
    }
    return messages;
}

std::vector<retained_message> removal_messages(const topic_layout &layout, const std::vector<entity> &before,
                                               const std::vector<entity> &now)
{
    std::vector<entity> gone;
    for (const entity &e : before) {
        bool kept = false;
        for (const entity &n : now)
            kept = kept || n.id == e.id;
        if (!kept)
            gone.push_back(e);
    }
    std::vector<retained_message> messages = discovery_messages(layout, gone);
    for (retained_message &m : messages)
        m.payload.clear();
    return messages;
}
