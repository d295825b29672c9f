// The bridge's topic layout and the parsing of what arrives on it: entity ids, the topics of an
// entity, and the payloads of set and send messages. Pure functions, no network.
#ifndef KELVANE_MQTT_TOPICS_H
#define KELVANE_MQTT_TOPICS_H

#include <stddef.h>

#include <string>
#include <vector>

#include "x10.h"

// A payload longer than this is refused before it is parsed.
const size_t PAYLOAD_MAX = 1024;

// The id of an entity: the name in lower case, every character but a-z, 0-9 and _ as _.
std::string entity_id(const std::string &name);

// Whether id is a single unit's entity id: a house letter a to p and a unit 1 to 16, as a1 or p16.
bool is_unit_id(const std::string &id);

// Whether text is a topic base or a discovery prefix the bridge takes: levels of a-z, 0-9 and _ joined
// by single slashes.
bool valid_topic_base(const std::string &text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool valid_utf8(const char *bytes, size_t len);

enum message_kind {
    MESSAGE_SET,            // BASE/ENTITY/set
    MESSAGE_SEND,           // BASE/bridge/send
    MESSAGE_HA_STATUS,      // PREFIX/status
    MESSAGE_CONFIG,         // PREFIX/COMPONENT/NODE/OBJECT/config: a configuration of the bridge's discovery
    MESSAGE_OTHER,          // anything else: refused
};

struct topic_layout {
    std::string base;       // BASE
    std::string prefix;     // PREFIX; empty: discovery off
};

// What a message on topic is (NODE the entity id of BASE); for a set, *entity gets the entity id from
// the topic, which may be one
// the bridge does not have.
message_kind classify_topic(const topic_layout &layout, const std::string &topic, std::string *entity);

// The topics of the layout.
std::string set_topic(const topic_layout &layout, const std::string &entity);
std::string state_topic(const topic_layout &layout, const std::string &entity);
std::string bridge_topic(const topic_layout &layout, const char *what);    // "state", "send", "response"

// The row of the interpreter's command table that text names in any case; none for another text.
const CMDS *command_named(const std::string &text);

// text in lower case.
std::string lowered(const char *text);

// The command of a set payload: ON, OFF, DIM or BRIGHT in any case, or a JSON object whose "state" is
// one of them, as "on", "off", "dim" or "bright"; false and *error for anything else.
bool parse_set_payload(const char *payload, size_t len, std::string *command, std::string *error);

// The arguments of a send payload, as kelvane takes them after the port: words split at blanks,
// unit lists and commands in turn. False and *error for an empty or bad payload.
bool parse_send_payload(const char *payload, size_t len, std::vector<std::string> *args, std::string *error);

// The payload's check that comes before any parsing: not empty, within PAYLOAD_MAX, UTF-8.
bool check_payload(const char *payload, size_t len, std::string *error);

#endif
