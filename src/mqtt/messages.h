// What each message from the broker does: a command handed to the sender, the bridge's reload, Home
// Assistant come online, a configuration left by an earlier run swept, or a refusal.
#ifndef KELVANE_MQTT_MESSAGES_H
#define KELVANE_MQTT_MESSAGES_H

#include "mqtt/bridge.h"
#include "mqtt/mqtt_link.h"

// Acts on the message of e, or answers it with a refusal.
void on_message(bridge &b, const link_event &e);

#endif
