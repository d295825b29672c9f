// The bridge between the broker and the sender, as the loop keeps it: its state, and what it publishes
// of it (its availability, the discovery, the states) and answers on BASE/bridge/response.
#ifndef KELVANE_MQTT_BRIDGE_H
#define KELVANE_MQTT_BRIDGE_H

#include <stddef.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mqtt/bridge_log.h"
#include "mqtt/discovery.h"
#include "mqtt/entities.h"
#include "mqtt/mqtt_link.h"
#include "mqtt/mqtt_settings.h"
#include "mqtt/mqtt_topics.h"
#include "mqtt/refusals.h"
#include "mqtt/sender.h"
#include "mqtt/bridge_transmitter.h"

// The commands that may wait, for each second of the age limit: about what the transmitter sends in
// that time.
const size_t WAITING_PER_SECOND = 4;

// What the loop knows of the broker, the sender and the entities, and the parts it reaches them by.
struct bridge {
    bridge_log *log = nullptr;
    bridge_settings settings;
    topic_layout layout;
    transmitter *tx = nullptr;
    sender *tx_sender = nullptr;
    mqtt_link *link = nullptr;
    std::string model;                              // of the bridge's device: the transmitter behind it
    std::vector<entity> entities;
    std::vector<retained_message> configs;          // the discovery of the entities; none when it is off
    std::map<std::string, std::string> states;     // by entity id: ON or OFF, as last sent
    bool ready = false;                             // the transmitter, as the sender last said
    bool answering = true;                          // the device: the sender is in no step longer than STEP_MAX
    bool tried = false;                             // the sender has tried the device once
    std::string unusable;                           // why the device can never be a transmitter
    bool reload_wanted = false;                     // a SIGHUP came, and no reload was asked since
    bool reloading = false;                         // the sender reads house.def again
    std::chrono::steady_clock::time_point reloaded; // when it last did
    size_t ha_online = 0;                           // Home Assistant's online messages not yet answered
    std::chrono::steady_clock::time_point republished; // when the bridge last published all again for it
    bool online = false;                            // as last published
    bool connected = false;
    refusals refused;                               // said and not said, by kind
    std::set<std::string> retained_said;            // the topics whose retained command was logged
};

// The entities of house.def as the transmitter has it now, and their discovery; a name that switches
// no unit is said.
void take_entities(bridge &b, const std::vector<entity> &entities);

// Whether the bridge is online: the transmitter ready and the device answering.
bool available(const bridge &b);

void publish_availability(bridge &b);

// Everything retained that a broker or Home Assistant that has just come needs: the availability,
// the discovery, the states.
void publish_all(bridge &b);

// Home Assistant's online messages answered, at most once a second: everything retained published
// again, once for all that came since the last time, and logged once; gives the milliseconds until
// the next may be, -1 for none waiting.
int republish_for_home_assistant(bridge &b);

// The retained states that the words sent give: each unit switched, then each name that holds one.
void publish_states(bridge &b, const command_result &result);

// The response to the message of topic and payload: what result did (none: nothing was sent), and
// error when it is not empty.
void respond(bridge &b, const std::string &topic, const std::string &payload, const command_result *result,
             const std::string &error);

// Whether a refusal of kind may be said now; one that may not is counted for the next that may.
bool may_say(bridge &b, const std::string &kind, const std::string &error);

// The refusals not said since the last one of their kind, said in one line and one response once
// their kind may be said again, or at once at_end; gives the milliseconds until the next such, -1
// for none.
int say_unsaid(bridge &b, bool at_end = false);

// The message of topic and payload refused with error, logged and answered where its kind may be said.
void refuse(bridge &b, const std::string &topic, const std::string &payload, const std::string &error,
            const char *kind);

#endif
