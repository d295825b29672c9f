// Home Assistant's MQTT discovery for the bridge's entities: a light for each, with a DIM and a
// BRIGHT button beside it, all in one device, the bridge.
#ifndef KELVANE_MQTT_DISCOVERY_H
#define KELVANE_MQTT_DISCOVERY_H

#include <string>
#include <vector>

#include "mqtt/mqtt_topics.h"

// A name of house.def or a single unit (a1 ... p16) that the bridge offers.
struct entity {
    std::string id;         // entity_id of the name, made unique; the unit in lower case
    std::string name;       // as house.def writes it; the unit as A1
    bool unit;              // a single unit, which a name of house.def lists
};

// One retained message: the topic, and the payload; an empty payload removes a configuration.
struct retained_message {
    std::string topic, payload;
};

// The configurations of the entities under layout.prefix, each a light and its two buttons.
std::vector<retained_message> discovery_messages(const topic_layout &layout, const std::vector<entity> &entities);

// The empty configurations that remove the entities of before that now has not.
std::vector<retained_message> removal_messages(const topic_layout &layout, const std::vector<entity> &before,
                                               const std::vector<entity> &now);

#endif
