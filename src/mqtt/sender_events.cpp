// The sender's events as the bridge takes them: what a command did, said and published.
#include "mqtt/sender_events.h"

#include <algorithm>

#include <systemd/sd-daemon.h>

#include "mqtt/bridge_transmitter.h"

namespace {

// house.def read again by the sender, or not, saying why.
void reloaded(bridge &b, const sender_event &e)
{
    // Cleared whether the file was taken or not, so a failed reading ends the reload too.
    b.reloading = false;
    b.reloaded = std::chrono::steady_clock::now();
    // While reload_wanted is set, systemd is not told READY=1 here.
    if (!b.reload_wanted)
        sd_notify(0, "READY=1");
    if (!e.error.empty()) {
        log_line(b.log, PRIORITY_ERROR, "house.def not read again: %s; the entities stay as they were",
                 e.error.c_str());
        return;
    }
    // Copied before take_entities runs: what follows compares the old lists with the new ones in
    // b.
    std::vector<entity> before = b.entities;
    std::vector<retained_message> configs = b.configs;
    take_entities(b, e.entities);
    std::string came, went;
    std::vector<std::string> gone;
    // Entities are matched by id alone. With A1 and A2 before and A2 and A3 now, came is " A3" and
    // went is " A1"; an entity that kept its id is in neither.
    for (const entity &n : b.entities)
        if (std::none_of(before.begin(), before.end(), [&](const entity &o) { return o.id == n.id; }))
            came += " " + n.id;
    for (const entity &o : before)
        if (std::none_of(b.entities.begin(), b.entities.end(), [&](const entity &n) { return n.id == o.id; })) {
            went += " " + o.id;
            gone.push_back(o.id);
        }
    log_line(b.log, PRIORITY_INFO, "house.def read again: %zu entities; came:%s; went:%s", b.entities.size(),
        came.empty() ? " none" : came.c_str(), went.empty() ? " none" : went.c_str());
    // What went leaves the state map, so that no republication brings its state back; its retained
    // state goes with its configuration, or alone where there is no discovery.
    for (const std::string &id : gone)
        b.states.erase(id);
    if (b.connected) {
        // Goes through the old configurations' topics, since those of entities that went are no
        // longer in b.configs.
        for (const retained_message &c : configs)
            for (const retained_message &m : sweep_messages(b.layout, b.configs, c.topic))
                link_publish(b.link, m.topic, m.payload, true);
        // An empty retained payload makes the broker drop the state it kept for that topic.
        if (b.layout.prefix.empty())
            for (const std::string &id : gone)
                link_publish(b.link, state_topic(b.layout, id), "", true);
    }
    publish_all(b);
}

}  // namespace

void on_sender_event(bridge &b, const sender_event &e)
{
    switch (e.kind) {
    case SENDER_DONE:
        finish_job(b, e.command, e.result);
        break;
    case SENDER_EXPIRED:
        // The sender takes a command only while the device is ready, so ready is set in the
        // expiries it reports.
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
    case SENDER_MOVED:
        break;              // watch_device says what it means
    }
    // Checked after every kind of event, but published only where availability differs from
    // b.online.
    if (b.connected && b.online != available(b))
        publish_availability(b);
}

int watch_device(bridge &b)
{
    // The order matters: began may be the present moment, when commands wait, and now, read after
    // it, is then not earlier.
    std::chrono::steady_clock::time_point began = sender_step_began(b.tx_sender), now = std::chrono::steady_clock::now();
    bool answering = began == std::chrono::steady_clock::time_point::max() || now - began <= STEP_MAX;
    if (answering != b.answering) {
        b.answering = answering;
        long long s = (long long)std::chrono::duration_cast<std::chrono::seconds>(STEP_MAX).count();
        if (answering)
            log_line(b.log, PRIORITY_INFO, "COM%d answers again", b.settings.com);
        else
            log_line(b.log, PRIORITY_WARNING, "COM%d does not answer: its driver has not returned for over %lld s; "
                     "offline until it does", b.settings.com, s);
        if (b.connected && b.online != available(b))
            publish_availability(b);
    }
    // No timer is needed in either case: a step that outlasted STEP_MAX ends with SENDER_MOVED.
    if (!answering || began == std::chrono::steady_clock::time_point::max())
        return -1;
    // The cast drops the fraction, so 1 is added to wake after the limit and not just before it:
    // with 1999.6 ms left, this gives 2000.
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(began + STEP_MAX - now).count() + 1;
}

void finish_job(bridge &b, const job &j, const command_result &result)
{
    std::string what;
    for (const std::string &a : j.args)
        what += (what.empty() ? "" : " ") + a;
    // Each word brings its own leading space and each note its own "; ", so both go into the log
    // formats without separators.
    std::string words, skips;
    for (const sent_word &w : result.words)
        words += " " + word_meaning(w);
    for (const std::string &n : result.notes)
        skips += "; " + n;
    bool skipped = !skips.empty();
    if (!result.error.empty())
        log_line(b.log, PRIORITY_ERROR, "%s: %s (sent:%s)%s", what.c_str(), result.error.c_str(),
            words.empty() ? " nothing" : words.c_str(), skips.c_str());
    else
        log_line(b.log, skipped ? PRIORITY_WARNING : PRIORITY_INFO, "%s: sent%s%s", what.c_str(),
            words.empty() ? " nothing" : words.c_str(), skips.c_str());
    // Done after an error as well: result still holds the words that went before it.
    publish_states(b, result);
    // A set topic's command that went whole gets no response, as its state tells the outcome.
    if (j.entity.empty() || skipped || !result.error.empty())
        respond(b, j.topic, j.payload, &result, result.error);
}

void expire(bridge &b, const job &j, bool device_there)
{
    // The limit is worked out from the job's own times, in whole seconds: 2.5 s is said as 2.
    long long limit_s = std::chrono::duration_cast<std::chrono::seconds>(j.deadline - j.arrived).count();
    std::string error = "expired: not sent within " + std::to_string(limit_s) + " s" +
                        (device_there ? "" : ", the device was not there");
    // When may_say refuses, the command gets neither a log line nor a response here.
    if (may_say(b, "expired", error)) {
        log_line(b.log, PRIORITY_WARNING, "%s: %s", j.topic.c_str(), error.c_str());
        respond(b, j.topic, j.payload, nullptr, error);
    }
}
