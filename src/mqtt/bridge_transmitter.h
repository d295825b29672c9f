// The bridge on the transmitter part: the part's settings from the bridge's, on the bridge's log, the
// entities of house.def's names, and what a word sent means, as the bridge says it.
#ifndef KELVANE_MQTT_BRIDGE_TRANSMITTER_H
#define KELVANE_MQTT_BRIDGE_TRANSMITTER_H

#include <string>
#include <vector>

#include "mqtt/bridge_log.h"
#include "mqtt/entities.h"
#include "mqtt/mqtt_settings.h"
#include "transmitter/transmitter.h"

// The transmitter's settings for the bridge's port with the run's settings run: its lines said on
// the bridge's log, and only a house.def whose names make entities taken.
transmitter_settings bridge_transmitter_settings(const bridge_settings &s, const run_settings &run, bridge_log *log);

// The names of house.def, and the units they list, as entities.
std::vector<entity> transmitter_entities(transmitter *t);

// A word sent as the bridge says it: "A1 ON", "A DIM".
std::string word_meaning(const sent_word &w);

#endif
