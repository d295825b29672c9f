// What the bridge publishes: its availability, the discovery of its entities, their states, and the
// responses and refusals that answer the messages.
#include "mqtt/bridge.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/host/pc/cm17a_model.h"

namespace {

using nlohmann::json;
using steady = std::chrono::steady_clock;

std::string text(const json &j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// "1 name", "2 names".
std::string counted(size_t n, const char *what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Whether a line of kelvane's echo is of a group that was sent: a unit 1 to 16 or a whole house with a
// known command, not an unknown unit, name or command.
bool echoes_sent_group(const std::string &line)
{
    if (line.compare(0, 6, "House ") != 0 || line.find(" UKNOWN!") != std::string::npos)
        return false;
    size_t unit = line.find(", unit ");
    if (unit == std::string::npos)
        return line.find(", all units, ") != std::string::npos;
    int number = atoi(line.c_str() + unit + 7);
    return number >= 1 && number <= 16;
}

}  // namespace

void take_entities(bridge &b, const std::vector<entity> &entities)
{
    b.entities = entities;
    b.configs.clear();
    if (!b.layout.prefix.empty())
        b.configs = discovery_messages(b.layout, b.model, b.entities);
}

void publish_availability(bridge &b)
{
    b.online = b.ready;
    link_publish(b.link, bridge_topic(b.layout, "state"), b.online ? "online" : "offline", true);
}

void publish_all(bridge &b)
{
    if (!b.connected)
        return;
    publish_availability(b);
    if (!b.layout.prefix.empty()) {
        for (const retained_message &m : b.configs)
            link_publish(b.link, m.topic, m.payload, true);
        size_t units = std::count_if(b.entities.begin(), b.entities.end(), [](const entity &e) { return e.unit; });
        log_line(b.log, PRIORITY_INFO, "discovery published under %s/: %zu configurations, of the bridge, %s and %s",
            b.layout.prefix.c_str(), b.configs.size(), counted(b.entities.size() - units, "name").c_str(),
            counted(units, "unit").c_str());
    }
    for (const auto &s : b.states)
        link_publish(b.link, state_topic(b.layout, s.first), s.second, true);
}

void respond(bridge &b, const std::string &topic, const std::string &payload, const command_result *result,
             const std::string &error)
{
    json r = { { "topic", topic } };
    if (valid_utf8(payload.data(), payload.size()) && payload.size() <= PAYLOAD_MAX)
        r["payload"] = payload;
    json echo = json::array(), words = json::array(), skipped = json::array();
    if (result) {
        for (const pair_result &p : result->pairs) {
            for (size_t at = 0, nl; at < p.echo.size(); at = nl + 1) {
                nl = p.echo.find('\n', at);
                if (nl == std::string::npos)
                    nl = p.echo.size();
                if (echoes_sent_group(p.echo.substr(at, nl - at)))
                    echo.push_back(p.echo.substr(at, nl - at));
            }
            for (uint16_t w : p.words) {
                char hex[8];
                snprintf(hex, sizeof hex, "0x%04X", w);
                words.push_back(std::string(hex) + " " + x10_meaning(w));
            }
            for (const std::string &n : p.notes)
                skipped.push_back(n);
        }
    }
    r["echo"] = echo;
    r["words"] = words;
    r["skipped"] = skipped;
    if (!error.empty())
        r["error"] = error;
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
        log_line(b.log, PRIORITY_WARNING, "and %zu more refused: %s", u.count, u.error.c_str());
        json r = { { "error", u.error }, { "more", u.count } };
        link_publish(b.link, bridge_topic(b.layout, "response"), text(r), false);
    }
    return next_ms;
}

void refuse(bridge &b, const std::string &topic, const std::string &payload, const std::string &error,
            const char *kind)
{
    if (!may_say(b, kind, error))
        return;
    log_line(b.log, PRIORITY_WARNING, "refused a message on %s: %s", topic.c_str(), error.c_str());
    respond(b, topic, payload, nullptr, error);
}

void publish_states(bridge &b, const command_result &result)
{
    std::map<std::string, std::string> changed;
    for (const pair_result &p : result.pairs) {
        for (uint16_t w : p.words) {
            std::string meaning = x10_meaning(w);       // "A1 ON", "A DIM"
            size_t space = meaning.find(' ');
            const CMDS *c = space != std::string::npos && space > 1 ? command_named(meaning.substr(space + 1)) : nullptr;
            if (c && c->state)
                changed[entity_id(meaning.substr(0, space))] = c->state;
        }
    }
    for (const auto &c : changed)
        b.states[c.first] = c.second;
    std::map<std::string, std::string> names = name_states(b.entities, b.states, changed);
    changed.insert(names.begin(), names.end());
    for (const auto &c : changed) {
        b.states[c.first] = c.second;
        link_publish(b.link, state_topic(b.layout, c.first), c.second, true);
    }
}
