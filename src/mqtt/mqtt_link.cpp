// The bridge's connection to the broker through libmosquitto, served by the loop: the socket is read
// when poll finds it readable and written as far as it takes, never waited on; a try's connect runs on
// a thread of its own, which wakes the loop when it returns.
#include "mqtt/mqtt_link.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <memory>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "mqtt/bridge_log.h"
#include "mqtt/bridge_thread.h"
#include "mqtt/discovery.h"
#include "mqtt/event_queue.h"

namespace {

const int KEEPALIVE_S = 60;
// libmosquitto counts the keepalive in whole seconds from its last write: one more makes sure that the
// ping is due when the loop asks for it.
const auto KEEPALIVE_DUE = std::chrono::seconds(KEEPALIVE_S + 1);
const int FIRST_WAIT_S = 1;         // before the first retry; doubled on each failure up to the last
const int LAST_WAIT_S = 30;
// A connection lost sooner than this after it was made is tried again after the growing waits, not at
// once: a broker that drops the bridge at once, as it does when another client takes its client id,
// is not flooded with connections.
const auto STEADY = std::chrono::seconds(LAST_WAIT_S);
const int CLOSE_WAIT_S = 1;         // at the end, for a try's connect to return

enum link_state {
    LINK_WAITING,           // for the first try (retry_at max), or for the next
    LINK_CONNECTING,        // a try's connect runs on the connector
    LINK_OPEN,              // its socket is the loop's to serve
    LINK_ENDED,             // refused, or closing: no more tries
};

}  // namespace

struct mqtt_link {
    bridge_log *log = nullptr;
    mosquitto *mosq = nullptr;
    bridge_settings settings;
    topic_layout layout;
    std::string url;                // for the log, without credentials
    std::deque<link_event> events;  // made in the loop's calls of libmosquitto, for the loop
    link_state state = LINK_WAITING;
    std::chrono::steady_clock::time_point retry_at = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point wrote;   // LINK_OPEN: when the link last wrote, for the keepalive
    bool stopping = false;
    int unacknowledged = 0;         // publications the broker has not acknowledged yet
    // The try in flight: the connector, which sets try_rc and try_errno, then makes tried_fd readable;
    // the loop reads them once it has joined it.
    bridge_thread connector;
    int tried_fd = -1;
    int try_rc = MOSQ_ERR_SUCCESS;
    int try_errno = 0;
    int wait_s = FIRST_WAIT_S;
    bool refused = false;
    bool up = false;                // the broker accepted this connection
    std::chrono::steady_clock::time_point up_since;
    int protocol = MQTT_PROTOCOL_V5;    // this try's: MQTT 3.1.1 right after a broker refused 5
    bool downgraded = false;        // this try's broker refused MQTT 5: the next try at once, with 3.1.1
    int short_lived = 0;            // connections in a row that the broker dropped soon after it took them
    int unsubscribed = 0;           // subscriptions of this connection that the broker has not acknowledged
    std::string client_id;
    std::string last_failure;       // logged once until a connection succeeds
    std::string own_errors;         // in this try, libmosquitto's errors, joined by ", "
    std::string tls_reasons;        // and OpenSSL's reasons
};

namespace {

using steady = std::chrono::steady_clock;

// An event without a message.
link_event control_event(link_event_kind kind, const std::string &error = "")
{
    return { kind, "", "", 0, steady::now(), error };
}

// The connection is up for the bridge once the broker has taken every subscription, or the ones it
// could be asked for: a message published after that reaches the bridge.
void subscribed(mqtt_link *link)
{
    if (--link->unsubscribed == 0)
        link->events.push_back(control_event(LINK_CONNECTED));
}

// A command topic, with MQTT 5, takes no retained message and sees the retain flag of each message as
// it was published, so that none is carried out; with MQTT 3.1.1 the retained ones that come at the
// subscription carry the flag. QoS 2 where the broker grants it (it may grant less): libmosquitto hands
// on such a message at the broker's PUBREL, once however often the broker sends it again.
void subscribe(mqtt_link *link, const std::string &topic, bool command, int qos = 2)
{
    int options = command ? MQTT_SUB_OPT_SEND_RETAIN_NEVER | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0;
    int rc = link->protocol == MQTT_PROTOCOL_V5
                 ? mosquitto_subscribe_v5(link->mosq, nullptr, topic.c_str(), qos, options, nullptr)
                 : mosquitto_subscribe(link->mosq, nullptr, topic.c_str(), qos);
    if (rc != MOSQ_ERR_SUCCESS) {
        log_line(link->log, PRIORITY_ERROR, "cannot subscribe to %s: %s", topic.c_str(), mosquitto_strerror(rc));
        subscribed(link);
    }
}

// A refusal that a retry cannot mend ends the bridge: a client id the broker does not take, or
// credentials it does not accept. A broker that says it is unavailable is tried again, and one that
// does not speak MQTT 5 with MQTT 3.1.1.
void on_connect(mosquitto *, void *obj, int rc, int, const mosquitto_property *)
{
    mqtt_link *link = (mqtt_link *)obj;
    if (link->protocol == MQTT_PROTOCOL_V5 && (rc == 1 || rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION)) {
        log_line(link->log, PRIORITY_WARNING, "%s does not speak MQTT 5; using MQTT 3.1.1 for this connection, "
                 "with which the broker keeps the commands that wait for the bridge without an age limit and sends "
                 "them however long they waited, ends no message at its publisher's expiry, says nothing of a "
                 "command published as retained while the bridge listens, which is then carried out, and sends "
                 "messages of any size", link->url.c_str());
        link->protocol = MQTT_PROTOCOL_V311;
        link->downgraded = true;
        return;
    }
    // MQTT 5's reason codes are not MQTT 3.1.1's return codes: 136 and 137 say what 3 says.
    bool v5 = link->protocol == MQTT_PROTOCOL_V5;
    const char *why = v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
    if (v5 ? rc == MQTT_RC_SERVER_UNAVAILABLE || rc == MQTT_RC_SERVER_BUSY : rc == 3) {
        link->last_failure.clear();
        log_line(link->log, PRIORITY_WARNING, "%s: %s", link->url.c_str(), why);
        return;
    }
    if (rc != 0) {
        link->refused = true;
        link->events.push_back(control_event(LINK_REFUSED, link->url + " refused the bridge: " + why));
        mosquitto_disconnect(link->mosq);
        return;
    }
    link->up = true;
    link->up_since = std::chrono::steady_clock::now();
    link->last_failure.clear();
    log_line(link->log, PRIORITY_INFO, "connected to %s", link->url.c_str());
    link->unsubscribed = link->layout.prefix.empty() ? 2 : 4;
    subscribe(link, link->layout.base + "/+/set", true);
    subscribe(link, bridge_topic(link->layout, "send"), true);
    if (!link->layout.prefix.empty()) {
        subscribe(link, link->layout.prefix + "/status", false);
        subscribe(link, discovery_filter(link->layout), false, 0);  // the configurations left retained, to sweep
    }
}

void on_subscribe(mosquitto *, void *obj, int, int, const int *)
{
    subscribed((mqtt_link *)obj);
}

// How long the connection the broker accepted has lasted.
std::chrono::steady_clock::duration lasted(const mqtt_link *link)
{
    return std::chrono::steady_clock::now() - link->up_since;
}

void on_disconnect(mosquitto *, void *obj, int rc)
{
    mqtt_link *link = (mqtt_link *)obj;
    if (rc == 0 || !link->up || link->refused || link->stopping)
        return;
    link->short_lived = lasted(link) >= STEADY ? 0 : link->short_lived + 1;
    long long s = (long long)std::chrono::duration_cast<std::chrono::seconds>(lasted(link)).count();
    if (link->short_lived == 0)
        log_line(link->log, PRIORITY_WARNING, "lost the connection to %s; reconnecting", link->url.c_str());
    else if (link->short_lived == 1 || link->own_errors.size() + link->tls_reasons.size() > 0)
        log_line(link->log, PRIORITY_WARNING,
                 "lost the connection to %s %lld s after it was made; trying again in %d s", link->url.c_str(), s,
                 link->wait_s);
    else
        log_line(link->log, PRIORITY_WARNING,
                 "lost the connection to %s %lld s after it was made, %d times in a row "
                 "(is another client connected as %s?); trying again in %d s",
                 link->url.c_str(), s, link->short_lived, link->client_id.c_str(), link->wait_s);
}

void on_publish(mosquitto *, void *obj, int)
{
    ((mqtt_link *)obj)->unacknowledged--;
}

// A message's age limit from its publisher, in what is left of its message expiry interval.
void on_message(mosquitto *, void *obj, const mosquitto_message *m, const mosquitto_property *props)
{
    mqtt_link *link = (mqtt_link *)obj;
    size_t length = m->payloadlen > 0 ? (size_t)m->payloadlen : 0;
    size_t kept = length < PAYLOAD_MAX + 1 ? length : PAYLOAD_MAX + 1;
    steady::time_point now = steady::now(), expires = steady::time_point::max();
    uint32_t interval;
    if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &interval, false))
        expires = now + std::chrono::seconds(interval);
    link->events.push_back({ LINK_MESSAGE, m->topic, std::string((const char *)m->payload, kept), length, now, "", m->retain,
                 expires });
}

void add_reason(std::string *to, const std::string &reason)
{
    *to += (to->empty() ? "" : ", ") + reason;
}

// libmosquitto says why a TLS connection failed only in its log: lines of its own ("Error: host name
// verification failed.") and OpenSSL's, whose reason follows the last colon ("OpenSSL Error[0]:
// error:0A000086:SSL routines::certificate verify failed").
void on_log(mosquitto *, void *obj, int level, const char *text)
{
    if (level != MOSQ_LOG_ERR)
        return;
    mqtt_link *link = (mqtt_link *)obj;
    std::string line = text;
    if (line.compare(0, 8, "OpenSSL ") == 0) {
        add_reason(&link->tls_reasons, line.substr(line.rfind(':') + 1));
        return;
    }
    if (line.compare(0, 7, "Error: ") == 0)
        line.erase(0, 7);
    if (!line.empty() && line.back() == '.')
        line.pop_back();
    add_reason(&link->own_errors, line);
}

// A TLS failure that a retry cannot mend ends the bridge: a CA file that holds no certificate, or a
// certificate of the broker's that the CAs do not vouch for (another CA's, or one for another host),
// to which the bridge sends nothing, its password least of all.
bool refuse_tls(mqtt_link *link)
{
    std::string ca = link->settings.ca_file.empty() ? "/etc/ssl/certs" : link->settings.ca_file, error;
    if (link->own_errors.find("Unable to load CA certificates") != std::string::npos) {
        error = "cannot read the CA file " + ca + ": " + link->tls_reasons;
    } else if (link->tls_reasons.find("certificate verify failed") != std::string::npos) {
        error = link->url + ": the broker's certificate does not verify against " + ca + ": ";
        if (!link->own_errors.empty())
            error += link->own_errors + ", ";
        error += link->tls_reasons;
    } else {
        return false;
    }
    link->refused = true;
    link->events.push_back(control_event(LINK_REFUSED, error));
    return true;
}

// The next try after the wait, which is twice as long the time after, up to the last.
void back_off(mqtt_link *link)
{
    link->state = LINK_WAITING;
    link->retry_at = steady::now() + std::chrono::seconds(link->wait_s);
    link->wait_s = link->wait_s * 2 < LAST_WAIT_S ? link->wait_s * 2 : LAST_WAIT_S;
}

// Connects, with MQTT 5 where the broker speaks it: a session that the broker keeps for as long as a
// command may wait, and no packet larger than the bridge takes.
int connect(mqtt_link *link)
{
    mosquitto_int_option(link->mosq, MOSQ_OPT_PROTOCOL_VERSION, link->protocol);
    const char *host = link->settings.host.c_str();
    if (link->protocol != MQTT_PROTOCOL_V5)
        return mosquitto_connect(link->mosq, host, link->settings.port, KEEPALIVE_S);
    mosquitto_property *props = nullptr;
    int rc = mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, (uint32_t)link->settings.expire_s);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, (uint32_t)PACKET_MAX);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect_bind_v5(link->mosq, host, link->settings.port, KEEPALIVE_S, nullptr, props);
    mosquitto_property_free_all(&props);
    return rc;
}

// The connector: one try's connect, in which libmosquitto looks the broker's name up, connects and
// sends a TLS handshake's first words, waiting as long as each takes; the loop is told when it returns.
void *connect_try(void *arg)
{
    mqtt_link *link = (mqtt_link *)arg;
    link->try_rc = connect(link);
    link->try_errno = errno;
    wake(link->log, link->tried_fd);
    return nullptr;
}

// A new try on the connector, which runs under the loop's real-time policy, if the loop has one; 0, or
// the error of the connector's start. Every new connection tries MQTT 5 first: a broker once without it
// may be one with it now.
int begin_try(mqtt_link *link)
{
    link->up = false;
    if (!link->downgraded)
        link->protocol = MQTT_PROTOCOL_V5;
    link->downgraded = false;
    link->own_errors.clear();
    link->tls_reasons.clear();
    int err = bridge_thread_start(&link->connector, connect_try, link);
    link->state = err == 0 ? LINK_CONNECTING : LINK_WAITING;
    return err;
}

// The next try, now: one whose connector cannot start is a failed try.
void try_again(mqtt_link *link)
{
    if (int err = begin_try(link)) {
        log_line(link->log, PRIORITY_ERROR, "cannot start a connection to %s: %s", link->url.c_str(), strerror(err));
        back_off(link);
    }
}

// The connection of this try ended with rc (err: its errno): the next try at once, after the growing
// waits, or none.
void ended(mqtt_link *link, int rc, int err)
{
    if (link->stopping || link->refused) {
        link->state = LINK_ENDED;
        return;
    }
    if (link->downgraded)
        return try_again(link);
    // A connection that lasted is tried again at once, then after growing waits; one lost soon after
    // it was made, after the growing waits.
    if (link->up) {
        if (lasted(link) < STEADY)
            return back_off(link);
        link->wait_s = FIRST_WAIT_S;
        return try_again(link);
    }
    // The TCP connection, the TLS handshake or the broker's answer failed.
    std::string failure = rc == MOSQ_ERR_ERRNO ? strerror(err) : mosquitto_strerror(rc);
    if (refuse_tls(link)) {
        link->state = LINK_ENDED;
        return;
    }
    failure.erase(failure.find_last_not_of('.') + 1);
    if (!link->tls_reasons.empty())
        failure += ": " + link->tls_reasons;
    if (failure != link->last_failure)
        log_line(link->log, PRIORITY_WARNING, "cannot connect to %s: %s; trying again, waiting up to %d s",
                link->url.c_str(), failure.c_str(), LAST_WAIT_S);
    link->last_failure = failure;
    back_off(link);
}

// The connector's try has returned: its socket is the loop's from now, or the try failed.
void connector_returned(mqtt_link *link)
{
    drain(link->log, link->tried_fd);
    bridge_thread_join(&link->connector, steady::time_point::max());
    if (link->try_rc != MOSQ_ERR_SUCCESS)
        return ended(link, link->try_rc, link->try_errno);
    link->state = LINK_OPEN;
    link->wrote = steady::now();
}

// What waits to be written, written as far as the socket takes it; its result, which ends the
// connection when it is not success.
int write_waiting(mqtt_link *link)
{
    if (!mosquitto_want_write(link->mosq))
        return MOSQ_ERR_SUCCESS;
    link->wrote = steady::now();
    return mosquitto_loop_write(link->mosq, 1);
}

}  // namespace

mqtt_link *link_open(bridge_log *log, const bridge_settings &s, const topic_layout &layout, std::string *error)
{
    mosquitto_lib_init();
    std::unique_ptr<mqtt_link> link(new mqtt_link);
    link->log = log;
    link->settings = s;
    link->layout = layout;
    link->url = std::string(s.tls ? "mqtts://" : "mqtt://") +
                (s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.port);
    link->tried_fd = wakeup_open();
    link->client_id = "kelvane-mqtt-" + entity_id(layout.base);
    // A session of its own on the broker, which keeps the QoS 1 and 2 messages sent while the bridge is away.
    link->mosq = mosquitto_new(link->client_id.c_str(), false, link.get());
    if (link->tried_fd < 0 || !link->mosq) {
        *error = std::string("cannot make the MQTT client: ") + strerror(errno);
        return nullptr;
    }
    // Published from the loop while a try's connect runs on the connector. Threaded, libmosquitto also
    // writes nothing from within a call that reads: every write is write_waiting's.
    mosquitto_threaded_set(link->mosq, true);
    // Each answer and state goes out as it is made, not held back by Nagle's algorithm for the
    // broker's acknowledgement of the one before.
    mosquitto_int_option(link->mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(link->mosq, on_connect);
    mosquitto_disconnect_callback_set(link->mosq, on_disconnect);
    mosquitto_message_v5_callback_set(link->mosq, on_message);
    mosquitto_publish_callback_set(link->mosq, on_publish);
    mosquitto_subscribe_callback_set(link->mosq, on_subscribe);
    mosquitto_log_callback_set(link->mosq, on_log);
    std::string state = bridge_topic(layout, "state");
    int rc = mosquitto_will_set(link->mosq, state.c_str(), 7, "offline", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !s.user.empty())
        rc = mosquitto_username_pw_set(link->mosq, s.user.c_str(), s.has_password ? s.password.c_str() : nullptr);
    if (rc == MOSQ_ERR_SUCCESS && s.tls)
        rc = mosquitto_tls_set(link->mosq, s.ca_file.empty() ? nullptr : s.ca_file.c_str(),
                               s.ca_file.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("cannot set up the MQTT client: ") +
                 (rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
        link_close(link.release());
        return nullptr;
    }
    return link.release();
}

bool link_start(mqtt_link *link, std::string *error)
{
    if (int err = begin_try(link)) {
        *error = "cannot start a connection to " + link->url + ": " + strerror(err);
        return false;
    }
    return true;
}

void link_poll_fds(mqtt_link *link, pollfd fds[LINK_FDS])
{
    if (link->state == LINK_OPEN) {
        int rc = write_waiting(link);
        if (rc != MOSQ_ERR_SUCCESS)
            ended(link, rc, errno);
    }
    fds[0] = { link->tried_fd, POLLIN, 0 };
    fds[1] = { -1, 0, 0 };
    if (link->state != LINK_OPEN)
        return;
    // Until the broker has accepted the connection, a TLS handshake may hold the CONNECT back, whatever
    // the socket takes: what waits then goes after each read, not at each chance to write.
    fds[1] = { mosquitto_socket(link->mosq), POLLIN, 0 };
    if (link->up && mosquitto_want_write(link->mosq))
        fds[1].events |= POLLOUT;
}

steady::time_point link_due(mqtt_link *link)
{
    switch (link->state) {
    case LINK_WAITING:
        return link->retry_at;
    case LINK_OPEN:
        return link->wrote + KEEPALIVE_DUE;
    default:
        return steady::time_point::max();
    }
}

void link_serve(mqtt_link *link, const pollfd fds[LINK_FDS])
{
    if (link->state == LINK_CONNECTING && (fds[0].revents & POLLIN))
        connector_returned(link);
    if (link->state == LINK_WAITING && steady::now() >= link->retry_at)
        try_again(link);
    if (link->state != LINK_OPEN)
        return;
    int rc = MOSQ_ERR_SUCCESS;
    if (fds[1].fd == mosquitto_socket(link->mosq) && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
        rc = mosquitto_loop_read(link->mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS && (fds[1].revents & POLLOUT))
        rc = write_waiting(link);
    if (rc == MOSQ_ERR_SUCCESS && steady::now() >= link_due(link)) {
        rc = mosquitto_loop_misc(link->mosq);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = write_waiting(link);
    }
    if (rc != MOSQ_ERR_SUCCESS)
        ended(link, rc, errno);
}

bool link_next(mqtt_link *link, link_event *event)
{
    if (link->events.empty())
        return false;
    *event = std::move(link->events.front());
    link->events.pop_front();
    return true;
}

void link_publish(mqtt_link *link, const std::string &topic, const std::string &payload, bool retain)
{
    if (mosquitto_publish(link->mosq, nullptr, topic.c_str(), (int)payload.size(), payload.data(), 1, retain) ==
        MOSQ_ERR_SUCCESS)
        link->unacknowledged++;
}

bool link_published(mqtt_link *link)
{
    return link->unacknowledged <= 0 || !link->up;
}

size_t link_close(mqtt_link *link)
{
    if (!link)
        return 0;
    link->stopping = true;
    if (link->state == LINK_CONNECTING &&
        !bridge_thread_join(&link->connector, steady::now() + std::chrono::seconds(CLOSE_WAIT_S)))
        return 0;       // a connect that hangs: the process ends with it
    // The DISCONNECT, as far as the socket takes it now: a broker that does not get it publishes the
    // will, which says offline too.
    if (mosquitto_disconnect(link->mosq) == MOSQ_ERR_SUCCESS)
        write_waiting(link);
    size_t untaken = 0;
    for (const link_event &e : link->events)
        untaken += e.kind == LINK_MESSAGE;
    mosquitto_destroy(link->mosq);
    if (link->tried_fd >= 0)
        close(link->tried_fd);
    delete link;
    mosquitto_lib_cleanup();
    return untaken;
}
