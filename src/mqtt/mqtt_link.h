// The bridge's connection to the broker: libmosquitto's client in a network thread of its own, which
// connects and reconnects with growing waits, subscribes on every connection and hands what arrives to
// the worker through a queue; the worker publishes from its own thread.
#ifndef KELVANE_MQTT_LINK_H
#define KELVANE_MQTT_LINK_H

#include <stddef.h>

#include <chrono>
#include <string>

#include "mqtt/bridge_log.h"
#include "mqtt/mqtt_settings.h"
#include "mqtt/mqtt_topics.h"

struct mqtt_link;

enum link_event_kind {
    LINK_CONNECTED,         // a connection to the broker is up and subscribed: time to publish everything
    LINK_MESSAGE,           // a message on a topic subscribed to
    LINK_REFUSED,           // the broker refused the bridge (bad credentials): the end
};

struct link_event {
    link_event_kind kind;
    std::string topic;
    std::string payload;    // at most PAYLOAD_MAX + 1 bytes of it
    size_t length;          // of the whole payload
    std::chrono::steady_clock::time_point arrived;
    std::string error;      // LINK_REFUSED: why
    // LINK_MESSAGE: a retained message, which the broker held for a new subscription, or, on a command
    // topic with MQTT 5, one published as retained.
    bool retained = false;
    // LINK_MESSAGE: when the publisher's message expiry interval ends; max: never.
    std::chrono::steady_clock::time_point expires = std::chrono::steady_clock::time_point::max();
};

// A link for the settings, not yet connected, which writes to log; nullptr with *error for a setting libmosquitto refuses.
// The will is "offline" on the bridge's state topic.
mqtt_link *link_open(bridge_log *log, const bridge_settings &s, const topic_layout &layout, std::string *error);

// Starts the network thread, which connects and goes on until link_close.
bool link_start(mqtt_link *link, std::string *error);

// A descriptor that is readable while events wait, for poll.
int link_event_fd(mqtt_link *link);

// Takes the next event; false when there is none.
bool link_next(mqtt_link *link, link_event *event);

// The largest packet the broker is asked to send the bridge (MQTT 5): a message larger than that is
// dropped by the broker, never held in the bridge.
const size_t PACKET_MAX = 16384;

// Publishes with QoS 1; lost when the bridge is not connected (everything is published again on the
// next connection).
void link_publish(mqtt_link *link, const std::string &topic, const std::string &payload, bool retain);

// Whether the broker has acknowledged everything published, or the connection is down.
bool link_published(mqtt_link *link);

// Disconnects at once, stops the thread and frees the link. Gives the messages that came and were
// never taken: the network thread acknowledged each to the broker, and none can be answered now.
size_t link_close(mqtt_link *link);

#endif
