// Home Assistant's MQTT discovery for the bridge's entities: the bridge a device of its own, which holds
// the lights of house.def's names, its transmitter's connectivity and a button that reads house.def
// again; each unit a name lists a device
// of its own behind the bridge, with its light as the device's main feature. Every light has a DIM
// and a BRIGHT button beside it.
#ifndef KELVANE_MQTT_DISCOVERY_H
#define KELVANE_MQTT_DISCOVERY_H

#include <string>
#include <vector>

#include "mqtt/entities.h"
#include "mqtt/mqtt_topics.h"

// One retained message: the topic, and the payload; an empty payload removes a configuration.
struct retained_message {
    std::string topic, payload;
};

// The configurations of the bridge and its entities under layout.prefix; model is the bridge device's
// model, which names the transmitter's device ("CM17A on /dev/ttyUSB0 (COM1)").
std::vector<retained_message> discovery_messages(const topic_layout &layout, const std::string &model,
                                                 const std::vector<entity> &entities);

// The topic filter under which the bridge's configurations stand, whatever their component.
std::string discovery_filter(const topic_layout &layout);

// What removes the thing a configuration found on topic announced, when topic is under the bridge's
// discovery filter and not among the topics of current (the bridge's configurations now): an empty
// configuration, and for a light the entity's empty retained state. None otherwise.
std::vector<retained_message> sweep_messages(const topic_layout &layout, const std::vector<retained_message> &current,
                                             const std::string &topic);

#endif
