// kelvane-mqtt: the CM17A transmitter as an MQTT bridge. The loop, on the main thread, serves the
// signals and what the network thread hands it, and queues the commands for the sender thread, which
// sends one at a time through the command line's own code. Every message is acted on or answered on
// BASE/bridge/response; one log line per event, and refusals of one kind bounded.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mqtt/bridge_log.h"
#include "mqtt/discovery.h"
#include "mqtt/entities.h"
#include "mqtt/mqtt_link.h"
#include "mqtt/mqtt_settings.h"
#include "mqtt/mqtt_topics.h"
#include "mqtt/sender.h"
#include "mqtt/transmitter.h"
#include "platform/host/pc/cm17a_model.h"
#include "platform/host/settings.h"

namespace {

using nlohmann::json;
using steady = std::chrono::steady_clock;

// The commands that may wait, for each second of the age limit: about what the transmitter sends in
// that time.
const size_t WAITING_PER_SECOND = 4;
// Refusals of one kind: the first few are logged and answered each, then one a second at most, and
// the rest counted in the next.
const double REFUSALS_AT_ONCE = 10;
// At the end, how long the command in flight may take to finish its word; then how long the bridge
// answers the messages that still come, and how long it waits for the broker's acknowledgements.
const auto LAST_WORD = std::chrono::milliseconds(1000);
const auto SETTLE = std::chrono::milliseconds(500), LAST_ACK = std::chrono::milliseconds(1000);
const int SETTLE_SLICE_MS = 10;
// The topics whose retained command has been said, at most.
const size_t RETAINED_SAID_MAX = 256;

// The refusals of one kind: a bucket that one refusal said empties by one and each second fills by
// one, up to REFUSALS_AT_ONCE.
struct refusal_limit {
    double said = REFUSALS_AT_ONCE;     // refusals that may be said now
    steady::time_point filled;          // when said was last filled
    size_t unsaid = 0;                  // since the last one said
    std::string error;                  // the last one's
};

struct bridge {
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
    bool tried = false;                             // the sender has tried the device once
    std::string unusable;                           // why the device can never be a transmitter
    bool reload_wanted = false;                     // a SIGHUP came, and no reload was asked since
    bool reloading = false;                         // the sender reads house.def again
    steady::time_point reloaded;                    // when it last did
    bool online = false;                            // as last published
    bool connected = false;
    std::map<std::string, refusal_limit> limits;    // by kind of refusal
    std::set<std::string> retained_said;            // the topics whose retained command was logged
};

std::string text(const json &j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

const entity *find_entity(const bridge &b, const std::string &id)
{
    for (const entity &e : b.entities)
        if (e.id == id)
            return &e;
    return nullptr;
}

// The entities of house.def as the transmitter has it now, and their discovery.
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

// "1 name", "2 names".
std::string counted(size_t n, const char *what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Everything retained that a broker or Home Assistant that has just come needs: the availability,
// the discovery, the states.
void publish_all(bridge &b)
{
    if (!b.connected)
        return;
    publish_availability(b);
    if (!b.layout.prefix.empty()) {
        for (const retained_message &m : b.configs)
            link_publish(b.link, m.topic, m.payload, true);
        size_t units = std::count_if(b.entities.begin(), b.entities.end(), [](const entity &e) { return e.unit; });
        log(PRIORITY_INFO, "discovery published under %s/: %zu configurations, of the bridge, %s and %s",
            b.layout.prefix.c_str(), b.configs.size(), counted(b.entities.size() - units, "name").c_str(),
            counted(units, "unit").c_str());
    }
    for (const auto &s : b.states)
        link_publish(b.link, state_topic(b.layout, s.first), s.second, true);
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

// Whether a refusal of kind may be said now; one that may not is counted for the next that may.
bool may_say(bridge &b, const std::string &kind, const std::string &error)
{
    refusal_limit &l = b.limits[kind];
    steady::time_point now = steady::now();
    l.said = std::min(REFUSALS_AT_ONCE, l.said + std::chrono::duration<double>(now - l.filled).count());
    l.filled = now;
    l.error = error;
    if (l.said < 1) {
        l.unsaid++;
        return false;
    }
    l.said -= 1;
    return true;
}

// The refusals not said since the last one of their kind, said in one line and one response once
// their kind may be said again, or at once at_end; gives the milliseconds until the next such, -1
// for none.
int say_unsaid(bridge &b, bool at_end = false)
{
    int next_ms = -1;
    steady::time_point now = steady::now();
    for (auto &kl : b.limits) {
        refusal_limit &l = kl.second;
        if (!l.unsaid)
            continue;
        double said = std::min(REFUSALS_AT_ONCE, l.said + std::chrono::duration<double>(now - l.filled).count());
        if (said < 1 && !at_end) {
            int ms = (int)((1 - said) * 1000) + 1;
            next_ms = next_ms < 0 ? ms : std::min(next_ms, ms);
            continue;
        }
        l.said = std::max(0.0, said - 1);
        l.filled = now;
        log(PRIORITY_WARNING, "and %zu more refused: %s", l.unsaid, l.error.c_str());
        json r = { { "error", l.error }, { "more", l.unsaid } };
        link_publish(b.link, bridge_topic(b.layout, "response"), text(r), false);
        l.unsaid = 0;
    }
    return next_ms;
}

void refuse(bridge &b, const std::string &topic, const std::string &payload, const std::string &error,
            const char *kind)
{
    if (!may_say(b, kind, error))
        return;
    log(PRIORITY_WARNING, "refused a message on %s: %s", topic.c_str(), error.c_str());
    respond(b, topic, payload, nullptr, error);
}

// The retained states that the words sent give: each unit switched, then each name that holds one.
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

// The signals that stop the bridge, besides SIGHUP, which reads house.def again. SIGTERM and SIGINT end
// it with exit status 0, SIGQUIT as it does by default, once the bridge is shut down.
const int STOP_SIGNALS[] = { SIGTERM, SIGINT, SIGQUIT };
// The signals whose default would end the bridge but that mean nothing to it: each is said and passed
// over, and none comes between the transmitter and its lines. The real-time ones too.
const int IGNORED_SIGNALS[] = { SIGUSR1, SIGUSR2, SIGALRM, SIGPWR, SIGPOLL, SIGVTALRM, SIGPROF, SIGSTKFLT };

bool stops(int sig)
{
    for (int s : STOP_SIGNALS)
        if (sig == s)
            return true;
    return false;
}

// What a command did: logged, its states published, and answered where a set topic's state does not
// say it all.
void finish_job(bridge &b, const job &j, const command_result &result)
{
    std::string what;
    for (const std::string &a : j.args)
        what += (what.empty() ? "" : " ") + a;
    std::string words, skips;
    for (const pair_result &p : result.pairs) {
        for (uint16_t w : p.words)
            words += " " + x10_meaning(w);
        for (const std::string &n : p.notes)
            skips += "; " + n;
    }
    bool skipped = !skips.empty();
    if (!result.error.empty())
        log(PRIORITY_ERROR, "%s: %s (sent:%s)%s", what.c_str(), result.error.c_str(),
            words.empty() ? " nothing" : words.c_str(), skips.c_str());
    else
        log(skipped ? PRIORITY_WARNING : PRIORITY_INFO, "%s: sent%s%s", what.c_str(),
            words.empty() ? " nothing" : words.c_str(), skips.c_str());
    publish_states(b, result);
    if (j.entity.empty() || skipped || !result.error.empty())
        respond(b, j.topic, j.payload, &result, result.error);
}

// house.def is read again at most once a second: SIGHUPs that come meanwhile, or while it is being
// read, make one more reload.
const auto RELOAD_EVERY = std::chrono::seconds(1);

// A command not sent within its age limit: the bridge's, or its publisher's where that ends sooner.
void expire(bridge &b, const job &j, bool device_there)
{
    long long limit_s = std::chrono::duration_cast<std::chrono::seconds>(j.deadline - j.arrived).count();
    std::string error = "expired: not sent within " + std::to_string(limit_s) + " s" +
                        (device_there ? "" : ", the device was not there");
    if (may_say(b, "expired", error)) {
        log(PRIORITY_WARNING, "%s: %s", j.topic.c_str(), error.c_str());
        respond(b, j.topic, j.payload, nullptr, error);
    }
}

// A command topic never acts on a retained message: one that waited on the broker would switch a
// lamp at every start of the bridge. Each topic's is logged once.
void refuse_retained(bridge &b, const link_event &e)
{
    const char *error = "retained commands are not carried out";
    if (!b.retained_said.count(e.topic) && b.retained_said.size() < RETAINED_SAID_MAX) {
        b.retained_said.insert(e.topic);
        log(PRIORITY_WARNING, "refused a message on %s: %s", e.topic.c_str(), error);
    }
    if (may_say(b, "retained", error))
        respond(b, e.topic, e.payload, nullptr, error);
}

// Hands a command to the sender: the newest command for an entity replaces one that still waits,
// and one that comes when the queue is full is answered at once.
void offer(bridge &b, const job &j)
{
    job replaced;
    switch (sender_offer(b.tx_sender, j, &replaced)) {
    case OFFER_QUEUED:
        break;
    case OFFER_REPLACED:
        if (may_say(b, "superseded", "superseded: a newer command for " + j.entity + " came"))
            respond(b, replaced.topic, replaced.payload, nullptr, "superseded: a newer command for " + j.entity + " came");
        break;
    case OFFER_BUSY:
        refuse(b, j.topic, j.payload, "busy: " + std::to_string(WAITING_PER_SECOND * b.settings.expire_s) +
               " commands wait already", "busy");
        break;
    }
}

// The unit lists and commands of a set topic's command: ON and OFF as kelvane sends them for the
// entity; DIM and BRIGHT, which leave no state and address no unit, for each unit it switches, which
// is addressed first.
void set_command(job *j, const entity &target, const std::string &command)
{
    const CMDS *c = command_named(command);
    if (c && !c->state) {
        j->args = dim_args(target, command);
        j->units_only = true;
    } else {
        j->args = { target.unit ? target.id : target.name, command };
        j->units_only = target.unit;
    }
    j->entity = target.id;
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
    log(PRIORITY_INFO, "removed %s: no entity of house.def has it now", e.topic.c_str());
}

// The bridge's own set topic, where its Reload button sends RELOAD: house.def read again.
void bridge_command(bridge &b, const link_event &e)
{
    std::string error;
    if (!check_payload(e.payload.data(), e.length, &error))
        return refuse(b, e.topic, e.payload, error, "payload");
    if (strcasecmp(e.payload.c_str(), "RELOAD") != 0)
        return refuse(b, e.topic, e.payload, "unknown command; the bridge's is RELOAD", "payload");
    log(PRIORITY_INFO, "%s: reading house.def again", e.topic.c_str());
    b.reload_wanted = true;
}

void on_message(bridge &b, const link_event &e)
{
    std::string entity, error;
    job j = { e.topic, e.payload, {}, false, "", e.arrived,
              std::min(e.expires, e.arrived + std::chrono::seconds(b.settings.expire_s)) };
    const char *payload = e.payload.data();
    message_kind kind = classify_topic(b.layout, e.topic, &entity);
    if (e.retained && (kind == MESSAGE_SET || kind == MESSAGE_SEND))
        return refuse_retained(b, e);
    switch (kind) {
    case MESSAGE_HA_STATUS:
        if (e.payload == "online") {
            log(PRIORITY_INFO, "Home Assistant is online: publishing again");
            publish_all(b);
        }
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

// house.def read again by the sender, or not, saying why.
void reloaded(bridge &b, const sender_event &e)
{
    b.reloading = false;
    b.reloaded = steady::now();
    if (!b.reload_wanted)
        sd_notify(0, "READY=1");
    if (!e.error.empty()) {
        log(PRIORITY_ERROR, "house.def not read again: %s; the entities stay as they were", e.error.c_str());
        return;
    }
    std::vector<entity> before = b.entities;
    std::vector<retained_message> configs = b.configs;
    take_entities(b, e.entities);
    std::string came, went;
    for (const entity &n : b.entities)
        if (std::none_of(before.begin(), before.end(), [&](const entity &o) { return o.id == n.id; }))
            came += " " + n.id;
    for (const entity &o : before)
        if (std::none_of(b.entities.begin(), b.entities.end(), [&](const entity &n) { return n.id == o.id; }))
            went += " " + o.id;
    log(PRIORITY_INFO, "house.def read again: %zu entities; came:%s; went:%s", b.entities.size(),
        came.empty() ? " none" : came.c_str(), went.empty() ? " none" : went.c_str());
    if (b.connected)
        for (const retained_message &c : configs)
            for (const retained_message &m : sweep_messages(b.layout, b.configs, c.topic))
                link_publish(b.link, m.topic, m.payload, true);
    publish_all(b);
}

// What the sender says: a command's outcome, the device come or gone, house.def read again.
void on_sender_event(bridge &b, const sender_event &e)
{
    switch (e.kind) {
    case SENDER_DONE:
        finish_job(b, e.command, e.result);
        break;
    case SENDER_EXPIRED:
        expire(b, e.command, e.ready);
        break;
    case SENDER_READY:
        b.ready = e.ready;
        b.tried = true;
        b.unusable = e.error;
        break;
    case SENDER_RELOADED:
        reloaded(b, e);
        break;
    }
    if (b.connected && b.online != b.ready)
        publish_availability(b);
}

// The signals of the bridge come through a descriptor, one at a time, between commands: the word
// being sent is finished first. They are blocked in every thread, those the bridge starts later too.
int signal_descriptor()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : STOP_SIGNALS)
        sigaddset(&set, sig);
    for (int sig : IGNORED_SIGNALS)
        sigaddset(&set, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        sigaddset(&set, sig);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The loop and the network thread, which hand each message on to the sender, take the real-time
// policy where the bridge may have it (root, CAP_SYS_NICE, or an RLIMIT_RTPRIO such as the unit's
// LimitRTPRIO=), at the sender's priority or the limit: on a busy machine a message then reaches
// the lines within a millisecond or two. Taken before the threads start, each of which takes the
// policy of the loop (bridge_thread.h); not passed on to children.
void take_realtime_policy()
{
    const int PRIORITY = 10;
    sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = PRIORITY;
    rlimit limit;
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0)
        return;
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 && limit.rlim_cur < PRIORITY) {
        param.sched_priority = (int)limit.rlim_cur;
        sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
    }
}

// The milliseconds from now to then, at least 0 and at most cap (-1: no cap, and none for max).
int ms_until(steady::time_point then, int cap)
{
    if (then == steady::time_point::max())
        return cap;
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(then - steady::now()).count() + 1;
    ms = std::max(0LL, ms);
    return (int)(cap < 0 ? std::min<long long>(ms, INT32_MAX) : std::min<long long>(ms, cap));
}

// Serves until a signal stops the bridge, which gives it, or the broker refuses it or the device
// cannot be used (-1). It never waits for the device: the sender does.
int serve(bridge &b, int sigfd)
{
    for (;;) {
        steady::time_point next_expiry;
        for (const job &j : sender_expire(b.tx_sender, steady::now(), &next_expiry))
            expire(b, j, b.ready);
        int wait_ms = ms_until(next_expiry, say_unsaid(b));
        if (b.reload_wanted && !b.reloading && steady::now() >= b.reloaded + RELOAD_EVERY) {
            sender_reload(b.tx_sender);
            b.reload_wanted = false;
            b.reloading = true;
        } else if (b.reload_wanted && !b.reloading) {
            wait_ms = ms_until(b.reloaded + RELOAD_EVERY, wait_ms);
        }
        pollfd fds[3] = { { sigfd, POLLIN, 0 }, { link_event_fd(b.link), POLLIN, 0 },
                          { sender_event_fd(b.tx_sender), POLLIN, 0 } };
        if (poll(fds, 3, wait_ms) < 0 && errno != EINTR) {
            log(PRIORITY_ERROR, "poll: %s", strerror(errno));
            return -1;
        }
        signalfd_siginfo si;
        while (read(sigfd, &si, sizeof si) == (ssize_t)sizeof si) {
            if (stops((int)si.ssi_signo)) {
                log(PRIORITY_INFO, "%s: stopping", strsignal((int)si.ssi_signo));
                return (int)si.ssi_signo;
            }
            if (si.ssi_signo != SIGHUP) {
                log(PRIORITY_WARNING, "%s (from process %u): passed over; the bridge stops on SIGTERM",
                    strsignal((int)si.ssi_signo), si.ssi_pid);
                continue;
            }
            sd_notify(0, "RELOADING=1");
            b.reload_wanted = true;
        }
        sender_event se;
        bool tried = b.tried;
        while (sender_next(b.tx_sender, &se))
            on_sender_event(b, se);
        if (!b.unusable.empty()) {
            log(PRIORITY_ERROR, "%s; the bridge cannot drive it", b.unusable.c_str());
            return -1;
        }
        // The broker is first connected once the device has been tried, so that the bridge does not
        // say it is offline only because the transmitter is powering up.
        std::string error;
        if (b.tried && !tried && !link_start(b.link, &error)) {
            log(PRIORITY_ERROR, "%s", error.c_str());
            return -1;
        }
        link_event e;
        while (link_next(b.link, &e)) {
            if (e.kind == LINK_REFUSED) {
                log(PRIORITY_ERROR, "%s", e.error.c_str());
                return -1;
            }
            if (e.kind == LINK_CONNECTED) {
                b.connected = true;
                publish_all(b);
            } else {
                on_message(b, e);
            }
        }
    }
}

const char ENDING[] = "not sent: the bridge is ending";

// The messages that came and were not looked at, answered as the bridge ends: the network thread
// has acknowledged each to the broker, which will not send it again. Gives how many there were.
size_t answer_unread(bridge &b)
{
    link_event e;
    std::string entity;
    size_t taken = 0;
    for (; link_next(b.link, &e); taken++)
        if (e.kind == LINK_MESSAGE && classify_topic(b.layout, e.topic, &entity) != MESSAGE_HA_STATUS &&
            may_say(b, "ending", ENDING))
            respond(b, e.topic, e.payload, nullptr, ENDING);
    return taken;
}

// The end: every command still waiting answered, those that came and were not looked at yet too,
// the one in flight given a moment to finish its word (the refusals not said yet are settle's to
// say); false when the sender is stuck in the device.
bool finish(bridge &b)
{
    for (const job &j : sender_stop(b.tx_sender))
        respond(b, j.topic, j.payload, nullptr, ENDING);
    answer_unread(b);
    job abandoned;
    bool finished = sender_finish(b.tx_sender, LAST_WORD, &abandoned);
    sender_event se;
    while (sender_next(b.tx_sender, &se))
        if (se.kind == SENDER_DONE)
            finish_job(b, se.command, se.result);
    if (!abandoned.topic.empty())
        respond(b, abandoned.topic, abandoned.payload, nullptr,
                "the bridge ended while the device did not answer; the command may have been sent in part");
    if (finished)
        sender_close(b.tx_sender);
    return finished;
}

// The last answers and offline on their way: a message that comes meanwhile is answered too, until
// the broker has acknowledged everything and nothing more has come, or for SETTLE at most; then the
// refusals not said yet, and the broker's acknowledgement of it all, for LAST_ACK at most. A message
// that comes after that is left for link_close to count.
void settle(bridge &b)
{
    steady::time_point until = steady::now() + SETTLE;
    for (;;) {
        bool published = link_published(b.link);
        size_t answered = answer_unread(b);
        int said_ms = say_unsaid(b);
        if ((published && !answered) || steady::now() >= until)
            break;
        pollfd p = { link_event_fd(b.link), POLLIN, 0 };
        poll(&p, 1, ms_until(until, said_ms < 0 ? SETTLE_SLICE_MS : std::min(said_ms, SETTLE_SLICE_MS)));
    }
    say_unsaid(b, true);
    for (until = steady::now() + LAST_ACK; !link_published(b.link) && steady::now() < until;)
        poll(nullptr, 0, SETTLE_SLICE_MS);
}

// The model of the bridge's device, which names the transmitter's device: the port's as the settings
// name it. The simulated transmitter only where it is named, never for want of a device: false and
// *error, saying how to name one, when none is.
bool named_device(const bridge_settings &s, std::string *model, std::string *error)
{
    run_settings run;
    if (!read_settings(s.device.empty() ? nullptr : s.device.c_str(), s.com, s.ports, &run, error))
        return false;
    const port_setting &port = run.ports[s.com - 1];
    std::string com = "COM" + std::to_string(s.com);
    if (port.kind == PORT_SIM && port.source.empty()) {
        *error = com + " has no device: name the transmitter's with -d /dev/ttyUSB0, KELVANE_" + com +
                 "=/dev/ttyUSB0 or \"" + com + " = /dev/ttyUSB0\" in kelvane.conf; -d sim runs the simulated "
                 "transmitter, which sends nothing";
        return false;
    }
    if (port.kind == PORT_SIM)
        log(PRIORITY_WARNING, "%s is the simulated transmitter (%s): nothing is sent by radio", com.c_str(),
            port.source.c_str());
    *model = port.kind == PORT_SIM ? "CM17A, simulated (" + com + ")" : "CM17A on " + port.path + " (" + com + ")";
    return true;
}

}  // namespace

int main(int argc, char *argv[])
{
    bridge b;
    std::string error;
    if (!read_bridge_settings(argc, argv, &b.settings, &error)) {
        log(PRIORITY_ERROR, "%s", error.c_str());
        return 1;
    }
    if (b.settings.help) {
        for (const char *const *line = bridge_help; *line; line++)
            printf("%s\n", *line);
        return 0;
    }
    if (b.settings.version) {
        printf("kelvane-mqtt %s\n", KELVANE_VERSION);
        return 0;
    }
    b.layout = { b.settings.topic, b.settings.discovery };
    int sigfd = signal_descriptor();
    if (sigfd < 0) {
        log(PRIORITY_ERROR, "signalfd: %s", strerror(errno));
        return 1;
    }
    if (!named_device(b.settings, &b.model, &error)) {
        log(PRIORITY_ERROR, "%s", error.c_str());
        return 1;
    }
    take_realtime_policy();
    b.tx = transmitter_open(b.settings, &error);
    if (!b.tx) {
        log(PRIORITY_ERROR, "%s", error.c_str());
        return 1;
    }
    take_entities(b, transmitter_entities(b.tx));
    b.link = link_open(b.settings, b.layout, &error);
    if (!b.link) {
        log(PRIORITY_ERROR, "%s", error.c_str());
        transmitter_close(b.tx);
        return 1;
    }
    b.tx_sender = sender_start(b.tx, WAITING_PER_SECOND * (size_t)b.settings.expire_s, &error);
    if (!b.tx_sender) {
        log(PRIORITY_ERROR, "%s", error.c_str());
        link_close(b.link);
        transmitter_close(b.tx);
        return 1;
    }
    sd_notify(0, "READY=1");         // for a service of Type=notify; nothing elsewhere
    int sig = serve(b, sigfd);
    sd_notify(0, "STOPPING=1");
    bool finished = finish(b);
    link_publish(b.link, bridge_topic(b.layout, "state"), "offline", true);
    settle(b);
    if (size_t untaken = link_close(b.link))
        log(PRIORITY_WARNING, "%zu messages came as the bridge disconnected: not answered", untaken);
    if (sig > 0 && sig != SIGTERM && sig != SIGINT) {
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
    }
    int status = sig < 0 ? 1 : 0;
    if (!finished) {
        fflush(stderr);
        _exit(status);      // the sender stuck in the device: the process ends around it
    }
    return status;
}
