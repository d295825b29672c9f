// What the bridge publishes: its availability, the discovery of its entities, their states, and the
// responses and refusals that answer the messages.
#include "mqtt/bridge.h"

#include <stdio.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mqtt/bridge_transmitter.h"

namespace {

using nlohmann::json;
using steady = std::chrono::steady_clock;

// Compact JSON on one line. The replace handler puts U+FFFD for bytes that are not UTF-8, where
// dump's default would throw; the echo, notes and error texts go in without a check of their own.
std::string text(const json &j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// "1 name", "2 names".
std::string counted(size_t n, const char *what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

void take_entities(bridge &b, const std::vector<entity> &entities)
{
    b.entities = entities;
    for (const entity &e : b.entities)
        if (!e.unit && e.units.empty())
            log_line(b.log, PRIORITY_WARNING, "house.def: %s switches no unit (none of its units is valid), so its "
                     "commands are refused", e.name.c_str());
    // Cleared before the test of the prefix, so that with discovery off no configurations of an
    // earlier load stay behind.
    b.configs.clear();
    if (!b.layout.prefix.empty())
        b.configs = discovery_messages(b.layout, b.model, b.entities);
}

bool available(const bridge &b)
{
    return b.ready && b.answering;
}

void publish_availability(bridge &b)
{
    b.online = available(b);
    link_publish(b.link, bridge_topic(b.layout, "state"), b.online ? "online" : "offline", true);
}

void publish_all(bridge &b)
{
    // Without a connection nothing is sent or queued here; the entities, configurations and states
    // stay in b, so a later call publishes them as they then are.
    if (!b.connected)
        return;
    publish_availability(b);
    if (!b.layout.prefix.empty()) {
        for (const retained_message &m : b.configs)
            link_publish(b.link, m.topic, m.payload, true);
        // An entity is either a unit or a name, so one count gives both: of 5 entities with 3
        // units, the line says "2 names" and "3 units".
        size_t units = std::count_if(b.entities.begin(), b.entities.end(), [](const entity &e) { return e.unit; });
        log_line(b.log, PRIORITY_INFO, "discovery published under %s/: %zu configurations, of the bridge, %s and %s",
            b.layout.prefix.c_str(), b.configs.size(), counted(b.entities.size() - units, "name").c_str(),
            counted(units, "unit").c_str());
    }
    for (const auto &s : b.states)
        link_publish(b.link, state_topic(b.layout, s.first), s.second, true);
}

int republish_for_home_assistant(bridge &b)
{
    const auto EVERY = std::chrono::seconds(1);
    if (!b.ha_online)
        return -1;
    steady::time_point now = steady::now();
    // The cast cuts off the part of a millisecond, so 1 is added to keep the caller from coming
    // back too early: 400 ms after the last publishing this gives 601.
    if (now < b.republished + EVERY)
        return (int)std::chrono::duration_cast<std::chrono::milliseconds>(b.republished + EVERY - now).count() + 1;
    if (b.ha_online == 1)
        log_line(b.log, PRIORITY_INFO, "Home Assistant is online: publishing again");
    else
        log_line(b.log, PRIORITY_INFO, "Home Assistant is online (said %zu times): publishing again", b.ha_online);
    b.ha_online = 0;
    b.republished = now;
    publish_all(b);
    return -1;
}

void respond(bridge &b, const std::string &topic, const std::string &payload, const command_result *result,
             const std::string &error)
{
    json r = { { "topic", topic } };
    // A payload that is too long or not UTF-8 is left out of the response altogether, not cut or
    // altered.
    if (valid_utf8(payload.data(), payload.size()) && payload.size() <= PAYLOAD_MAX)
        r["payload"] = payload;
    // The three arrays are in each response, empty when there is no result, so a reader need not
    // test for them.
    json echo = json::array(), words = json::array(), skipped = json::array();
    if (result) {
        for (const std::string &e : result->echo)
            echo.push_back(e);
        for (const sent_word &w : result->words) {
            // "0x", four digits and the terminator take 7 bytes: the word 0x20 becomes "0x0020".
            char hex[8];
            snprintf(hex, sizeof hex, "0x%04X", w.word);
            words.push_back(std::string(hex) + " " + word_meaning(w));
        }
        for (const std::string &n : result->notes)
            skipped.push_back(n);
    }
    r["echo"] = echo;
    r["words"] = words;
    r["skipped"] = skipped;
    if (!error.empty())
        r["error"] = error;
    // Not retained, unlike the states: a later subscriber must not take an old answer for a new
    // one.
    link_publish(b.link, bridge_topic(b.layout, "response"), text(r), false);
}

bool may_say(bridge &b, const std::string &kind, const std::string &error)
{
    return refusals_may_say(&b.refused, kind, error, steady::now());
}

int say_unsaid(bridge &b, bool at_end)
{
    std::vector<unsaid_refusals> due;
    int next_ms = refusals_due(&b.refused, steady::now(), at_end, &due);
    for (const unsaid_refusals &u : due) {
        // Reloads held back are only counted in the log, at the lower priority; they answer no
        // message, so no response goes out for them.
        if (u.kind == RELOAD_KIND) {
            log_line(b.log, PRIORITY_INFO, "and %zu more: %s", u.count, u.error.c_str());
            continue;
        }
        log_line(b.log, PRIORITY_WARNING, "and %zu more refused: %s", u.count, u.error.c_str());
        json r = { { "error", u.error }, { "more", u.count } };
        link_publish(b.link, bridge_topic(b.layout, "response"), text(r), false);
    }
    return next_ms;
}

void refuse(bridge &b, const std::string &topic, const std::string &payload, const std::string &error,
            const char *kind)
{
    // A refusal held back here is neither logged nor answered on its own; say_unsaid later gives
    // the count of its kind.
    if (!may_say(b, kind, error))
        return;
    log_line(b.log, PRIORITY_WARNING, "refused a message on %s: %s", topic.c_str(), error.c_str());
    respond(b, topic, payload, nullptr, error);
}

void publish_states(bridge &b, const command_result &result)
{
    std::map<std::string, std::string> changed;
    std::vector<uint16_t> words;
    for (const sent_word &w : result.words)
        words.push_back(w.word);
    // A later entry for the same unit overwrites the earlier one, so a unit switched on and then
    // off within one command is published once, with its last state.
    for (const auto &s : word_states(words))
        changed[s.first] = s.second;
    // The units' new states must be in b.states before name_states runs, since a name's state is
    // worked out from those together with the units that did not change.
    for (const auto &c : changed)
        b.states[c.first] = c.second;
    std::map<std::string, std::string> names = name_states(b.entities, b.states, changed);
    // insert leaves keys that are there already, so a state taken from the words sent is not
    // replaced by one worked out for a name.
    changed.insert(names.begin(), names.end());
    for (const auto &c : changed) {
        b.states[c.first] = c.second;
        link_publish(b.link, state_topic(b.layout, c.first), c.second, true);
    }
}
