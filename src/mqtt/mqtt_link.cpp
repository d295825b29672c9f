// The bridge's connection to the broker through libmosquitto, in a network thread of its own: the
// worker never waits for the network, nor the network for the transmitter.
#include "mqtt/mqtt_link.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include <mosquitto.h>

#include "mqtt/discovery.h"

namespace {

const int KEEPALIVE_S = 60;
const int FIRST_WAIT_S = 1;         // before the first retry; doubled on each failure up to the last
const int LAST_WAIT_S = 30;
// A connection lost sooner than this after it was made is tried again after the growing waits, not at
// once: a broker that drops the bridge at once, as it does when another client takes its client id,
// is not flooded with connections.
const auto STEADY = std::chrono::seconds(LAST_WAIT_S);
const int CLOSE_WAIT_S = 3;         // for what was published to go out at the end

}  // namespace

struct mqtt_link {
    mosquitto *mosq = nullptr;
    bridge_settings settings;
    topic_layout layout;
    std::string url;                // for the log, without credentials
    pthread_t thread;
    bool started = false;
    int event_fd = -1;              // readable while the queue holds events
    int stop_fd = -1;               // readable once the link is to close
    std::mutex lock;                // over queue and event_fd's count
    std::deque<link_event> queue;
    std::atomic<bool> stopping{false};
    std::mutex publish_lock;        // over unacknowledged
    std::condition_variable acknowledged;
    int unacknowledged = 0;         // publications the broker has not acknowledged yet
    // The network thread's own.
    int wait_s = FIRST_WAIT_S;
    bool refused = false;
    std::atomic<bool> up{false};    // the broker accepted this connection
    std::chrono::steady_clock::time_point up_since;
    std::string client_id;
    std::string last_failure;       // logged once until a connection succeeds
    std::string own_errors;         // in this try, libmosquitto's errors, joined by ", "
    std::string tls_reasons;        // and OpenSSL's reasons
};

namespace {

void push(mqtt_link *link, link_event event)
{
    std::lock_guard<std::mutex> held(link->lock);
    link->queue.push_back(std::move(event));
    uint64_t one = 1;
    if (write(link->event_fd, &one, sizeof one) != sizeof one)
        fprintf(stderr, "kelvane-mqtt: cannot wake the worker: %s\n", strerror(errno));
}

void subscribe(mqtt_link *link, const std::string &topic, int qos = 1)
{
    int rc = mosquitto_subscribe(link->mosq, nullptr, topic.c_str(), qos);
    if (rc != MOSQ_ERR_SUCCESS)
        fprintf(stderr, "kelvane-mqtt: cannot subscribe to %s: %s\n", topic.c_str(), mosquitto_strerror(rc));
}

// A refusal that a retry cannot mend ends the bridge: a protocol or client id the broker does not
// take, or credentials it does not accept. A broker that says it is unavailable is tried again.
void on_connect(mosquitto *, void *obj, int rc)
{
    mqtt_link *link = (mqtt_link *)obj;
    if (rc == 3) {
        link->last_failure.clear();
        fprintf(stderr, "kelvane-mqtt: %s: %s\n", link->url.c_str(), mosquitto_connack_string(rc));
        return;
    }
    if (rc != 0) {
        link->refused = true;
        push(link, { LINK_REFUSED, "", "", 0, std::chrono::steady_clock::now(),
                     link->url + " refused the bridge: " + mosquitto_connack_string(rc) });
        mosquitto_disconnect(link->mosq);
        return;
    }
    link->up = true;
    link->up_since = std::chrono::steady_clock::now();
    link->last_failure.clear();
    fprintf(stderr, "kelvane-mqtt: connected to %s\n", link->url.c_str());
    subscribe(link, link->layout.base + "/+/set");
    subscribe(link, bridge_topic(link->layout, "send"));
    if (!link->layout.prefix.empty()) {
        subscribe(link, link->layout.prefix + "/status");
        subscribe(link, discovery_filter(link->layout), 0);     // the configurations left retained, to sweep
    }
    push(link, { LINK_CONNECTED, "", "", 0, std::chrono::steady_clock::now(), "" });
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
    if (lasted(link) >= STEADY)
        fprintf(stderr, "kelvane-mqtt: lost the connection to %s; reconnecting\n", link->url.c_str());
    else
        fprintf(stderr, "kelvane-mqtt: lost the connection to %s %lld s after it was made (is another client "
                        "connected as %s?); trying again in %d s\n", link->url.c_str(),
                (long long)std::chrono::duration_cast<std::chrono::seconds>(lasted(link)).count(),
                link->client_id.c_str(), link->wait_s);
}

void on_publish(mosquitto *, void *obj, int)
{
    mqtt_link *link = (mqtt_link *)obj;
    std::lock_guard<std::mutex> held(link->publish_lock);
    link->unacknowledged--;
    link->acknowledged.notify_all();
}

void on_message(mosquitto *, void *obj, const mosquitto_message *m)
{
    mqtt_link *link = (mqtt_link *)obj;
    size_t length = m->payloadlen > 0 ? (size_t)m->payloadlen : 0;
    size_t kept = length < PAYLOAD_MAX + 1 ? length : PAYLOAD_MAX + 1;
    push(link, { LINK_MESSAGE, m->topic, std::string((const char *)m->payload, kept), length,
                 std::chrono::steady_clock::now(), "", m->retain });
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
    push(link, { LINK_REFUSED, "", "", 0, std::chrono::steady_clock::now(), error });
    return true;
}

// Waits before the next try, or until the link is to close; the next wait is twice as long, up to the
// last.
void back_off(mqtt_link *link)
{
    pollfd p = { link->stop_fd, POLLIN, 0 };
    while (poll(&p, 1, link->wait_s * 1000) < 0 && errno == EINTR)
        ;
    link->wait_s = link->wait_s * 2 < LAST_WAIT_S ? link->wait_s * 2 : LAST_WAIT_S;
}

void *run(void *arg)
{
    mqtt_link *link = (mqtt_link *)arg;
    bool first = true;
    while (!link->stopping && !link->refused) {
        link->up = false;
        link->own_errors.clear();
        link->tls_reasons.clear();
        int rc = first ? mosquitto_connect(link->mosq, link->settings.host.c_str(), link->settings.port, KEEPALIVE_S)
                       : mosquitto_reconnect(link->mosq);
        first = false;
        if (rc == MOSQ_ERR_SUCCESS) {
            if (link->stopping)
                mosquitto_disconnect(link->mosq);
            // The keepalive's ping bounds the wait; a publish of the worker's, or its disconnect, ends it.
            while ((rc = mosquitto_loop(link->mosq, KEEPALIVE_S * 1000, 1)) == MOSQ_ERR_SUCCESS)
                ;
            if (link->stopping || link->refused)
                break;
            // A connection that lasted is tried again at once, then after growing waits; one lost
            // soon after it was made, after the growing waits.
            if (link->up) {
                if (lasted(link) >= STEADY)
                    link->wait_s = FIRST_WAIT_S;
                else
                    back_off(link);
                continue;
            }
        }
        // The TCP connection, the TLS handshake or the broker's answer failed.
        std::string failure = rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
        if (refuse_tls(link))
            break;
        failure.erase(failure.find_last_not_of('.') + 1);
        if (!link->tls_reasons.empty())
            failure += ": " + link->tls_reasons;
        if (failure != link->last_failure)
            fprintf(stderr, "kelvane-mqtt: cannot connect to %s: %s; trying again, waiting up to %d s\n",
                    link->url.c_str(), failure.c_str(), LAST_WAIT_S);
        link->last_failure = failure;
        back_off(link);
    }
    return nullptr;
}

}  // namespace

mqtt_link *link_open(const bridge_settings &s, const topic_layout &layout, std::string *error)
{
    mosquitto_lib_init();
    std::unique_ptr<mqtt_link> link(new mqtt_link);
    link->settings = s;
    link->layout = layout;
    link->url = std::string(s.tls ? "mqtts://" : "mqtt://") +
                (s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.port);
    link->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    link->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    link->client_id = "kelvane-mqtt-" + entity_id(layout.base);
    // A session of its own on the broker, which keeps the QoS 1 messages sent while the bridge is away.
    link->mosq = mosquitto_new(link->client_id.c_str(), false, link.get());
    if (link->event_fd < 0 || link->stop_fd < 0 || !link->mosq) {
        *error = std::string("cannot make the MQTT client: ") + strerror(errno);
        return nullptr;
    }
    mosquitto_threaded_set(link->mosq, true);
    mosquitto_connect_callback_set(link->mosq, on_connect);
    mosquitto_disconnect_callback_set(link->mosq, on_disconnect);
    mosquitto_message_callback_set(link->mosq, on_message);
    mosquitto_publish_callback_set(link->mosq, on_publish);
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
    // The network thread takes no signal: the tick of the PC model's clock and the bridge's own
    // signals go to the worker. Nor does it take the worker's real-time policy, if it has one.
    sigset_t all, old;
    sigfillset(&all);
    pthread_attr_t attr;
    sched_param normal;
    memset(&normal, 0, sizeof normal);
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    pthread_attr_setschedparam(&attr, &normal);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int err = pthread_create(&link->thread, &attr, run, link);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        *error = std::string("cannot start the network thread: ") + strerror(err);
        return false;
    }
    link->started = true;
    return true;
}

int link_event_fd(mqtt_link *link)
{
    return link->event_fd;
}

bool link_next(mqtt_link *link, link_event *event)
{
    std::lock_guard<std::mutex> held(link->lock);
    if (link->queue.empty())
        return false;
    *event = std::move(link->queue.front());
    link->queue.pop_front();
    uint64_t count;
    if (link->queue.empty() && read(link->event_fd, &count, sizeof count) < 0 && errno != EAGAIN)
        fprintf(stderr, "kelvane-mqtt: cannot read the worker's wake-up: %s\n", strerror(errno));
    return true;
}

void link_publish(mqtt_link *link, const std::string &topic, const std::string &payload, bool retain)
{
    if (mosquitto_publish(link->mosq, nullptr, topic.c_str(), (int)payload.size(), payload.data(), 1, retain) ==
        MOSQ_ERR_SUCCESS) {
        std::lock_guard<std::mutex> held(link->publish_lock);
        link->unacknowledged++;
    }
}

void link_close(mqtt_link *link)
{
    if (!link)
        return;
    if (link->started) {
        {
            // What the worker published last goes out before the disconnect, as far as the broker takes it.
            std::unique_lock<std::mutex> held(link->publish_lock);
            link->acknowledged.wait_for(held, std::chrono::seconds(CLOSE_WAIT_S),
                                        [&] { return link->unacknowledged <= 0 || !link->up; });
        }
        link->stopping = true;
        uint64_t one = 1;
        if (write(link->stop_fd, &one, sizeof one) != sizeof one)
            fprintf(stderr, "kelvane-mqtt: cannot stop the network thread: %s\n", strerror(errno));
        mosquitto_disconnect(link->mosq);
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += CLOSE_WAIT_S;
        if (pthread_timedjoin_np(link->thread, nullptr, &until) != 0)
            return;         // a connect that hangs: the process ends with it
    }
    if (link->mosq)
        mosquitto_destroy(link->mosq);
    if (link->event_fd >= 0)
        close(link->event_fd);
    if (link->stop_fd >= 0)
        close(link->stop_fd);
    delete link;
    mosquitto_lib_cleanup();
}
