// kelvane-mqtt: the CM17A transmitter as an MQTT bridge. The worker, on the main thread, sends one
// command at a time through the command line's own code; the network thread beside it hands it what
// arrives. Every message is acted on or answered on BASE/bridge/response; one log line per event.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mqtt/discovery.h"
#include "mqtt/entities.h"
#include "mqtt/mqtt_link.h"
#include "mqtt/mqtt_settings.h"
#include "mqtt/mqtt_topics.h"
#include "mqtt/transmitter.h"
#include "platform/host/pc/cm17a_model.h"
#include "platform/host/settings.h"

namespace {

using nlohmann::json;
using steady = std::chrono::steady_clock;

// A command that waits for a device that is not there is answered as expired after this.
const auto EXPIRY = std::chrono::seconds(10);

// A command taken from a message, waiting for the transmitter.
struct job {
    std::string topic;              // where it came from
    std::string payload;            // as it came, for the response
    std::vector<std::string> args;  // unit lists and commands
    bool units_only;                // a unit's own set topic
    std::string entity;             // a set topic's entity, whose state follows
    steady::time_point arrived;
    bool waited_for_device;         // the device has been away since it arrived, and is not back yet
};

struct bridge {
    bridge_settings settings;
    topic_layout layout;
    transmitter *tx = nullptr;
    mqtt_link *link = nullptr;
    std::string model;                              // of the bridge's device: the transmitter behind it
    std::vector<entity> entities;
    std::vector<retained_message> configs;          // the discovery of the entities; none when it is off
    std::map<std::string, std::string> states;     // by entity id: ON or OFF, as last sent
    std::deque<job> waiting;                        // for the device
    bool online = false;                            // as last published
    bool connected = false;
};

// The priorities of sd-daemon(3), which the journal reads from the start of each line.
enum priority { PRIORITY_ERROR = 3, PRIORITY_WARNING = 4, PRIORITY_INFO = 6 };

// Whether standard error is the journal's stream: JOURNAL_STREAM names its device and inode.
bool stderr_is_journal()
{
    const char *stream = getenv("JOURNAL_STREAM");
    unsigned long long device, inode;
    struct stat st;
    return stream && sscanf(stream, "%llu:%llu", &device, &inode) == 2 && fstat(STDERR_FILENO, &st) == 0 &&
           st.st_dev == (dev_t)device && st.st_ino == (ino_t)inode;
}

// One line on standard error, with its priority in front where the journal reads it.
void log(priority level, const char *format, ...) __attribute__((format(__printf__, 2, 3)));
void log(priority level, const char *format, ...)
{
    static const bool journal = stderr_is_journal();
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (journal)
        fprintf(stderr, "<%d>kelvane-mqtt: %s\n", (int)level, text);
    else
        fprintf(stderr, "kelvane-mqtt: %s\n", text);
}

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
void take_entities(bridge &b)
{
    b.entities = transmitter_entities(b.tx);
    b.configs.clear();
    if (!b.layout.prefix.empty())
        b.configs = discovery_messages(b.layout, b.model, b.entities);
}

void publish_availability(bridge &b)
{
    b.online = transmitter_ready(b.tx);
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

void refuse(bridge &b, const std::string &topic, const std::string &payload, const std::string &error)
{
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

// Whether a signal that stops the bridge has come and waits to be read: the command being sent then
// ends before its next word.
int stop_pending(void)
{
    sigset_t pending;
    sigpending(&pending);
    for (int sig : STOP_SIGNALS)
        if (sigismember(&pending, sig))
            return 1;
    return 0;
}

void run_job(bridge &b, const job &j)
{
    std::string what;
    for (const std::string &a : j.args)
        what += (what.empty() ? "" : " ") + a;
    command_result result = transmitter_send(b.tx, j.args, j.units_only, stop_pending);
    std::string words, skips;
    for (const pair_result &p : result.pairs) {
        for (uint16_t w : p.words)
            words += " " + x10_meaning(w);
        for (const std::string &n : p.notes)
            skips += "; " + n;
    }
    bool skipped = !skips.empty();
    if (!result.error.empty()) {
        log(PRIORITY_ERROR, "%s: %s (sent:%s)%s", what.c_str(), result.error.c_str(),
            words.empty() ? " nothing" : words.c_str(), skips.c_str());
        if (b.online && !transmitter_ready(b.tx))
            publish_availability(b);
    } else {
        log(skipped ? PRIORITY_WARNING : PRIORITY_INFO, "%s: sent%s%s", what.c_str(),
            words.empty() ? " nothing" : words.c_str(), skips.c_str());
    }
    publish_states(b, result);
    if (j.entity.empty() || skipped || !result.error.empty())
        respond(b, j.topic, j.payload, &result, result.error);
}

// The next command: sent when the device is there. While it is not, the commands wait for it, and
// one that has waited 10 s is answered as expired, then or when the device is back; those younger
// then are sent in turn.
void run_next(bridge &b)
{
    steady::time_point now = steady::now();     // when a device that is back came, before its power-up
    bool ready = transmitter_ready(b.tx);
    for (auto j = b.waiting.begin(); j != b.waiting.end();) {
        bool expired = (j->waited_for_device || !ready) && now - j->arrived > EXPIRY;
        j->waited_for_device = !ready;
        if (!expired) {
            ++j;
            continue;
        }
        log(PRIORITY_WARNING, "%s: expired, the device was not there for %lld s", j->topic.c_str(),
            (long long)EXPIRY.count());
        respond(b, j->topic, j->payload, nullptr, "expired: the device was not there for 10 s");
        j = b.waiting.erase(j);
    }
    if (!ready || b.waiting.empty())
        return;
    if (!b.online)
        publish_availability(b);
    job j = b.waiting.front();
    b.waiting.pop_front();
    run_job(b, j);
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

void reload(bridge &b);

// The bridge's own set topic, where its Reload button sends RELOAD: house.def read again.
void bridge_command(bridge &b, const link_event &e)
{
    std::string error;
    if (!check_payload(e.payload.data(), e.length, &error))
        return refuse(b, e.topic, e.payload, error);
    if (strcasecmp(e.payload.c_str(), "RELOAD") != 0)
        return refuse(b, e.topic, e.payload, "unknown command; the bridge's is RELOAD");
    log(PRIORITY_INFO, "%s: reading house.def again", e.topic.c_str());
    reload(b);
}

void on_message(bridge &b, const link_event &e)
{
    std::string entity, error;
    job j = { e.topic, e.payload, {}, false, "", e.arrived, false };
    const char *payload = e.payload.data();
    switch (classify_topic(b.layout, e.topic, &entity)) {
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
            return refuse(b, e.topic, e.payload, "no entity " + entity);
        if (!parse_set_payload(payload, e.length, &command, &error))
            return refuse(b, e.topic, e.payload, error);
        set_command(&j, *target, command);
        break;
    }
    case MESSAGE_SEND:
        if (!parse_send_payload(payload, e.length, &j.args, &error))
            return refuse(b, e.topic, e.payload, error);
        break;
    case MESSAGE_CONFIG:
        return sweep(b, e);
    case MESSAGE_OTHER:
        return refuse(b, e.topic, e.payload, "not a topic of the bridge");
    }
    b.waiting.push_back(j);
}

void reload(bridge &b)
{
    std::string error;
    if (!transmitter_reload(b.tx, &error)) {
        log(PRIORITY_ERROR, "house.def not read again: %s; the entities stay as they were", error.c_str());
        return;
    }
    std::vector<entity> before = b.entities;
    std::vector<retained_message> configs = b.configs;
    take_entities(b);
    std::string came, went;
    for (const entity &e : b.entities)
        if (std::none_of(before.begin(), before.end(), [&](const entity &o) { return o.id == e.id; }))
            came += " " + e.id;
    for (const entity &e : before)
        if (std::none_of(b.entities.begin(), b.entities.end(), [&](const entity &n) { return n.id == e.id; }))
            went += " " + e.id;
    log(PRIORITY_INFO, "house.def read again: %zu entities; came:%s; went:%s", b.entities.size(),
        came.empty() ? " none" : came.c_str(), went.empty() ? " none" : went.c_str());
    if (b.connected)
        for (const retained_message &c : configs)
            for (const retained_message &m : sweep_messages(b.layout, b.configs, c.topic))
                link_publish(b.link, m.topic, m.payload, true);
    publish_all(b);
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

// Serves until a signal stops the bridge, which gives it, or the broker refuses it (-1).
int serve(bridge &b, int sigfd)
{
    for (;;) {
        // One command at a time, the signals and the messages seen between two; without the device,
        // until the next try to open it or the first command's expiry.
        int wait_ms = transmitter_retry_ms(b.tx);
        if (!b.waiting.empty() && wait_ms < 0) {
            wait_ms = 0;
        } else if (!b.waiting.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(b.waiting.front().arrived + EXPIRY -
                                                                              steady::now()).count() + 1;
            wait_ms = (int)std::max<long long>(0, std::min<long long>(wait_ms, left));
        }
        // The device's hang-up, which poll always reports, is its adapter unplugged.
        pollfd fds[3] = { { sigfd, POLLIN, 0 }, { link_event_fd(b.link), POLLIN, 0 },
                          { transmitter_device_fd(b.tx), 0, 0 } };
        if (poll(fds, 3, wait_ms) < 0 && errno != EINTR) {
            log(PRIORITY_ERROR, "poll: %s", strerror(errno));
            return -1;
        }
        if (fds[2].revents & (POLLHUP | POLLERR))
            transmitter_hung_up(b.tx);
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
            reload(b);
            sd_notify(0, "READY=1");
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
        bool was_online = b.online;
        run_next(b);
        if (b.connected && transmitter_ready(b.tx) != was_online)
            publish_availability(b);
    }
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
    b.tx = transmitter_open(b.settings, &error);
    if (!b.tx) {
        log(PRIORITY_ERROR, "%s", error.c_str());
        return 1;
    }
    take_entities(b);
    b.link = link_open(b.settings, b.layout, &error);
    if (!b.link || !link_start(b.link, &error)) {
        log(PRIORITY_ERROR, "%s", error.c_str());
        transmitter_close(b.tx);
        return 1;
    }
    sd_notify(0, "READY=1");         // for a service of Type=notify; nothing elsewhere
    int sig = serve(b, sigfd);
    sd_notify(0, "STOPPING=1");
    for (const job &j : b.waiting)
        respond(b, j.topic, j.payload, nullptr, "not sent: the bridge stopped");
    link_publish(b.link, bridge_topic(b.layout, "state"), "offline", true);
    link_close(b.link);
    transmitter_close(b.tx);
    if (sig > 0 && sig != SIGTERM && sig != SIGINT) {
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
    }
    return sig < 0 ? 1 : 0;
}
