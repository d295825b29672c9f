// Fuzz target: any topic and payload (NUL separated) through the bridge's topic and payload parsing.
// An entity from a topic is made only of a-z, 0-9 and _ and gives back that topic; every entity id is
// too, and as long as its name; a unit id is a letter a to p and 1 to 16; a payload refused by its check is never parsed further; a set gives
// one of the four commands; a send gives pairs of words without blanks that are the payload's words.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "mqtt/mqtt_topics.h"

namespace {

const topic_layout LAYOUTS[] = { { "kelvane", "homeassistant" }, { "home/x10", "" } };

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "bridge parsing property broken: %s\n", what);
        abort();
    }
}

bool only_id_chars(const std::string &text)
{
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input((const char *)data, size);
    size_t nul = input.find('\0');
    std::string topic = input.substr(0, nul);
    std::string payload = nul == std::string::npos ? "" : input.substr(nul + 1);

    std::string id = entity_id(topic);
    check(only_id_chars(id) && id.size() == topic.size(), "an entity id of other characters or length");
    bool levels = true;
    for (size_t at = 0, slash; levels; at = slash + 1) {
        slash = topic.find('/', at);
        std::string level = topic.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        levels = !level.empty() && only_id_chars(level);
        if (slash == std::string::npos)
            break;
    }
    check(valid_topic_base(topic) == levels, "a topic base taken or refused that is not levels of a-z, 0-9 and _");

    if (is_unit_id(topic)) {
        int unit = atoi(topic.c_str() + 1);
        check(topic[0] >= 'a' && topic[0] <= 'p' && unit >= 1 && unit <= 16 &&
                  topic == topic.substr(0, 1) + std::to_string(unit),
              "a unit id that is not a letter a to p and a unit 1 to 16");
    }

    for (const topic_layout &layout : LAYOUTS) {
        std::string entity;
        message_kind kind = classify_topic(layout, topic, &entity);
        if (kind == MESSAGE_SET)
            check(!entity.empty() && only_id_chars(entity) && set_topic(layout, entity) == topic,
                  "a set topic whose entity is not its own, or not of a-z, 0-9 and _");
        else
            check(entity.empty(), "an entity from a topic that is no set topic");
        if (kind == MESSAGE_HA_STATUS)
            check(!layout.prefix.empty(), "a status topic with discovery off");
    }

    std::string error;
    bool passes = check_payload(payload.data(), payload.size(), &error);
    check(passes != (payload.empty() || payload.size() > PAYLOAD_MAX || payload.find('\0') != std::string::npos ||
                     !valid_utf8(payload.data(), payload.size())),
          "the payload's check");
    std::string command;
    bool set = parse_set_payload(payload.data(), payload.size(), &command, &error);
    check(!set || passes, "a set payload parsed that its check refuses");
    check(!set || command == "on" || command == "off" || command == "dim" || command == "bright",
          "a set payload gives another command");
    check(set || !error.empty(), "a set payload refused without a reason");
    std::vector<std::string> args;
    bool send = parse_send_payload(payload.data(), payload.size(), &args, &error);
    check(!send || passes, "a send payload parsed that its check refuses");
    check(!send || (!args.empty() && args.size() % 2 == 0), "a send payload of no pairs");
    std::string joined;
    for (const std::string &a : args) {
        check(!a.empty() && a.find_first_of(" \t\r\n") == std::string::npos, "a word of a send with a blank");
        joined += a;
    }
    if (send) {
        std::string words;
        for (char c : payload)
            if (!strchr(" \t\r\n", c))
                words += c;
        check(joined == words, "a send's words are not the payload's");
    }
    return 0;
}
