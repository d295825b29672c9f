// The messages of the bridge's topics, each acted on or refused.
#include "mqtt/messages.h"

#include <strings.h>

#include <algorithm>

namespace {

// The topics whose retained command has been said, at most.
const size_t RETAINED_SAID_MAX = 256;

const entity *find_entity(const bridge &b, const std::string &id)
{
    for (const entity &e : b.entities)
        if (e.id == id)
            return &e;
    return nullptr;
}

// A command topic never acts on a retained message: one that waited on the broker would switch a
// lamp at every start of the bridge. Each topic's is logged once.
void refuse_retained(bridge &b, const link_event &e)
{
    const char *error = "retained commands are not carried out";
    if (!b.retained_said.count(e.topic) && b.retained_said.size() < RETAINED_SAID_MAX) {
        b.retained_said.insert(e.topic);
        log_line(b.log, PRIORITY_WARNING, "refused a message on %s: %s", e.topic.c_str(), error);
    }
    if (may_say(b, "retained", error))
        respond(b, e.topic, e.payload, nullptr, error);
}

// Hands a command to the sender: the newest state for an entity replaces one that still waits, in its
// place, and one that comes when the queue is full is answered at once.
void offer(bridge &b, const job &j)
{
    job replaced;
    switch (sender_offer(b.tx_sender, j, &replaced)) {
    case OFFER_QUEUED:
        break;
    case OFFER_REPLACED: {
        std::string error = "superseded: a newer command for " + j.entity + " came";
        if (may_say(b, "superseded", error)) {
            log_line(b.log, PRIORITY_WARNING, "%s: %s", replaced.topic.c_str(), error.c_str());
            respond(b, replaced.topic, replaced.payload, nullptr, error);
        }
        break;
    }
    case OFFER_BUSY:
        refuse(b, j.topic, j.payload, "busy: " + std::to_string(WAITING_PER_SECOND * b.settings.expire_s) +
               " commands wait already", "busy");
        break;
    }
}

// The unit lists and commands of a set topic's command, as its row of the command table says (set_args).
void set_command(job *j, const entity &target, const std::string &command)
{
    const CMDS *row = command_named(command);
    j->args = set_args(target, *row, command, &j->units_only);
    j->entity = target.id;
    j->state = row->state != nullptr;
}

// A retained configuration found under the bridge's discovery that none of its entities has now: one
// left by a run before this one, for a name gone from house.def, is removed with its entity's state.
// The bridge's own configurations, heard again as it publishes them, are not retained copies.
void sweep(bridge &b, const link_event &e)
{
    if (e.length == 0 || !e.retained)
        return;
    std::vector<retained_message> removal = sweep_messages(b.layout, b.configs, e.topic);
    if (removal.empty())
        return;
    for (const retained_message &m : removal)
        link_publish(b.link, m.topic, m.payload, true);
    log_line(b.log, PRIORITY_INFO, "removed %s: no entity of house.def has it now", e.topic.c_str());
}

// The bridge's own set topic, where its Reload button sends RELOAD: house.def read again.
void bridge_command(bridge &b, const link_event &e)
{
    std::string error;
    if (!check_payload(e.payload.data(), e.length, &error))
        return refuse(b, e.topic, e.payload, error, "payload");
    if (strcasecmp(e.payload.c_str(), "RELOAD") != 0)
        return refuse(b, e.topic, e.payload, "unknown command; the bridge's is RELOAD", "payload");
    std::string reading = e.topic + ": reading house.def again";
    if (may_say(b, RELOAD_KIND, reading))
        log_line(b.log, PRIORITY_INFO, "%s", reading.c_str());
    b.reload_wanted = true;
}

}  // namespace

void on_message(bridge &b, const link_event &e)
{
    std::string entity, error;
    job j = { e.topic, e.payload, {}, false, "", false, e.arrived,
              std::min(e.expires, e.arrived + std::chrono::seconds(b.settings.expire_s)) };
    const char *payload = e.payload.data();
    message_kind kind = classify_topic(b.layout, e.topic, &entity);
    if (e.retained && (kind == MESSAGE_SET || kind == MESSAGE_SEND))
        return refuse_retained(b, e);
    switch (kind) {
    case MESSAGE_HA_STATUS:
        if (e.payload == "online")
            b.ha_online++;      // answered by the loop, once for a burst
        return;
    case MESSAGE_SET: {
        if (entity == "bridge")
            return bridge_command(b, e);
        std::string command;
        // Every unit has its topic, listed in house.def or not.
        struct entity unit = { entity, entity, true, {} };
        const struct entity *target = find_entity(b, entity);
        if (!target && is_unit_id(entity))
            target = &unit;
        if (!target)
            return refuse(b, e.topic, e.payload, "no entity " + entity, "entity");
        if (!target->unit && target->units.empty())
            return refuse(b, e.topic, e.payload, target->name + " switches no unit: nothing to send", "entity");
        if (!parse_set_payload(payload, e.length, &command, &error))
            return refuse(b, e.topic, e.payload, error, "payload");
        set_command(&j, *target, command);
        break;
    }
    case MESSAGE_SEND:
        if (!parse_send_payload(payload, e.length, &j.args, &error))
            return refuse(b, e.topic, e.payload, error, "payload");
        break;
    case MESSAGE_CONFIG:
        return sweep(b, e);
    case MESSAGE_OTHER:
        return refuse(b, e.topic, e.payload, "not a topic of the bridge", "topic");
    }
    offer(b, j);
}
