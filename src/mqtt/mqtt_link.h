// The bridge's connection to the broker: libmosquitto's client, whose socket the loop polls with its
// own descriptors. The link connects and reconnects with growing waits, subscribes on every connection
// and gives the loop what arrives as events, in the loop's own thread; only each try's name lookup and
// TCP connect, which libmosquitto makes in one blocking call, run on a thread of their own.
#ifndef KELVANE_MQTT_LINK_H
#define KELVANE_MQTT_LINK_H

#include <poll.h>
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

// Starts the first try to connect; the link goes on trying until link_close.
bool link_start(mqtt_link *link, std::string *error);

// The descriptors that the link has poll watch: a try's end, and the socket to the broker (-1 while
// there is none).
const size_t LINK_FDS = 2;

// Before each poll: what waits to be written goes out as far as the socket takes it now, and fds get
// the descriptors and the events to watch for.
void link_poll_fds(mqtt_link *link, pollfd fds[LINK_FDS]);

// When the link has something to do without a descriptor: the keepalive's ping or the next try; max
// when nothing.
std::chrono::steady_clock::time_point link_due(mqtt_link *link);

// After poll, with fds as poll left them: reads what came, making events of it, ends a try, and does
// what is due. Never waits.
void link_serve(mqtt_link *link, const pollfd fds[LINK_FDS]);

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

// Disconnects at once and frees the link. Gives the messages that came and were never taken: each was
// acknowledged to the broker as it was read, and none can be answered now.
size_t link_close(mqtt_link *link);

#endif
