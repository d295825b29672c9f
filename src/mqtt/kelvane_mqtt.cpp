// kelvane-mqtt, the CM17A transmitter as an MQTT bridge: its start, its loop and its end. The loop, on
// the main thread, serves the signals, the broker's socket and the messages read from it (messages.h),
// and the events of the sender thread (sender_events.h), which sends one command at a time through the
// command line's own code.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "mqtt/bridge.h"
#include "mqtt/bridge_log.h"
#include "mqtt/bridge_transmitter.h"
#include "mqtt/messages.h"
#include "mqtt/mqtt_link.h"
#include "mqtt/mqtt_settings.h"
#include "mqtt/mqtt_topics.h"
#include "mqtt/sender.h"
#include "mqtt/sender_events.h"
#include "platform/host/console.h"
#include "platform/host/settings.h"

namespace {

using steady = std::chrono::steady_clock;

// At the end, how long the command in flight may take to finish its word; then how long the bridge
// answers the messages that still come, and how long it waits for the broker's acknowledgements.
const auto LAST_WORD = std::chrono::milliseconds(1000);
const auto SETTLE = std::chrono::milliseconds(500), LAST_ACK = std::chrono::milliseconds(1000);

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

// house.def is read again at most once a second: SIGHUPs that come meanwhile, or while it is being
// read, make one more reload.
const auto RELOAD_EVERY = std::chrono::seconds(1);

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

// The loop, which reads each message and hands it on to the sender, takes the real-time policy where
// the bridge may have it (root, CAP_SYS_NICE, or an RLIMIT_RTPRIO such as the unit's LimitRTPRIO=),
// at the sender's priority or the limit: on a busy machine a message then reaches the lines within a
// millisecond or two. Taken before the threads start, each of which takes the policy of the loop
// (bridge_thread.h); not passed on to children.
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
        int republish_ms = republish_for_home_assistant(b);
        if (republish_ms >= 0)
            wait_ms = wait_ms < 0 ? republish_ms : std::min(wait_ms, republish_ms);
        int watch_ms = watch_device(b);
        if (watch_ms >= 0)
            wait_ms = wait_ms < 0 ? watch_ms : std::min(wait_ms, watch_ms);
        if (b.reload_wanted && !b.reloading && steady::now() >= b.reloaded + RELOAD_EVERY) {
            sender_reload(b.tx_sender);
            b.reload_wanted = false;
            b.reloading = true;
        } else if (b.reload_wanted && !b.reloading) {
            wait_ms = ms_until(b.reloaded + RELOAD_EVERY, wait_ms);
        }
        pollfd fds[2 + LINK_FDS] = { { sigfd, POLLIN, 0 }, { sender_event_fd(b.tx_sender), POLLIN, 0 } };
        link_poll_fds(b.link, fds + 2);
        wait_ms = ms_until(link_due(b.link), wait_ms);
        if (poll(fds, 2 + LINK_FDS, wait_ms) < 0 && errno != EINTR) {
            log_line(b.log, PRIORITY_ERROR, "poll: %s", strerror(errno));
            return -1;
        }
        signalfd_siginfo si;
        while (read(sigfd, &si, sizeof si) == (ssize_t)sizeof si) {
            if (stops((int)si.ssi_signo)) {
                log_line(b.log, PRIORITY_INFO, "%s: stopping", strsignal((int)si.ssi_signo));
                return (int)si.ssi_signo;
            }
            if (si.ssi_signo != SIGHUP) {
                log_line(b.log, PRIORITY_WARNING, "%s (from process %u): passed over; the bridge stops on SIGTERM",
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
            log_line(b.log, PRIORITY_ERROR, "%s; the bridge cannot drive it", b.unusable.c_str());
            return -1;
        }
        // The broker is first connected once the device has been tried, so that the bridge does not
        // say it is offline only because the transmitter is powering up.
        std::string error;
        if (b.tried && !tried && !link_start(b.link, &error)) {
            log_line(b.log, PRIORITY_ERROR, "%s", error.c_str());
            return -1;
        }
        link_serve(b.link, fds + 2);
        link_event e;
        while (link_next(b.link, &e)) {
            if (e.kind == LINK_REFUSED) {
                log_line(b.log, PRIORITY_ERROR, "%s", e.error.c_str());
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

// The messages that came and were not looked at, answered as the bridge ends: each was acknowledged
// to the broker as it was read, and the broker will not send it again. Gives how many there were.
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

// One round of the broker alone, for the end's waits, which take no signal and no event of the sender:
// at most wait_ms (-1: no limit) for the socket or a try's end, then what came served.
void serve_link(bridge &b, int wait_ms)
{
    pollfd fds[LINK_FDS];
    link_poll_fds(b.link, fds);
    if (poll(fds, LINK_FDS, ms_until(link_due(b.link), wait_ms)) < 0 && errno != EINTR)
        log_line(b.log, PRIORITY_ERROR, "poll: %s", strerror(errno));
    link_serve(b.link, fds);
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
        serve_link(b, ms_until(until, said_ms));
    }
    say_unsaid(b, true);
    for (until = steady::now() + LAST_ACK; !link_published(b.link) && steady::now() < until;)
        serve_link(b, ms_until(until, -1));
}

// The run's settings, and the model of the bridge's device, which names the transmitter's device: the
// port's as the settings name it. The simulated transmitter only where it is named, never for want of
// a device: false and *error, saying how to name one, when none is.
bool named_device(const bridge_settings &s, run_settings *run, std::string *model, std::string *error)
{
    if (!read_settings(s.device.empty() ? nullptr : s.device.c_str(), s.com, s.ports, run, error))
        return false;
    const port_setting &port = run->ports[s.com - 1];
    std::string com = "COM" + std::to_string(s.com);
    if (port.kind == PORT_SIM && port.source.empty()) {
        *error = com + " has no device: name the transmitter's with -d /dev/ttyUSB0, KELVANE_" + com +
                 "=/dev/ttyUSB0 or \"" + com + " = /dev/ttyUSB0\" in kelvane.conf; -d sim runs the simulated "
                 "transmitter, which sends nothing";
        return false;
    }
    *model = port.kind == PORT_SIM ? "CM17A, simulated (" + com + ")" : "CM17A on " + port.path + " (" + com + ")";
    return true;
}

}  // namespace

int main(int argc, char *argv[])
{
    // Closed standard descriptors are opened on /dev/null first, as the command line does, so that no
    // descriptor of the bridge's (its signals', the trace's, the device's) takes their numbers.
    if (!open_console())
        return 1;
    // Lasts as long as the process: a thread left stuck in the device or in a connect at the end may
    // still write to it as the process ends.
    static bridge_log log;
    log_open(&log);
    bridge b;
    b.log = &log;
    std::string error;
    if (!read_bridge_settings(argc, argv, &b.settings, &error, log_hook(b.log))) {
        log_line(b.log, PRIORITY_ERROR, "%s", error.c_str());
        return 1;
    }
    if (b.settings.help) {
        for (const std::string &line : bridge_help())
            printf("%s\n", line.c_str());
        return 0;
    }
    if (b.settings.version) {
        printf("kelvane-mqtt %s\n", KELVANE_VERSION);
        return 0;
    }
    b.layout = { b.settings.topic, b.settings.discovery };
    int sigfd = signal_descriptor();
    if (sigfd < 0) {
        log_line(b.log, PRIORITY_ERROR, "signalfd: %s", strerror(errno));
        return 1;
    }
    run_settings run;
    if (!named_device(b.settings, &run, &b.model, &error)) {
        log_line(b.log, PRIORITY_ERROR, "%s", error.c_str());
        return 1;
    }
    take_realtime_policy();
    b.tx = transmitter_open(bridge_transmitter_settings(b.settings, run, b.log), &error);
    if (!b.tx) {
        log_line(b.log, PRIORITY_ERROR, "%s", error.c_str());
        return 1;
    }
    take_entities(b, transmitter_entities(b.tx));
    b.link = link_open(b.log, b.settings, b.layout, &error);
    if (!b.link) {
        log_line(b.log, PRIORITY_ERROR, "%s", error.c_str());
        transmitter_close(b.tx);
        return 1;
    }
    b.tx_sender = sender_start(b.log, b.tx, WAITING_PER_SECOND * (size_t)b.settings.expire_s, &error);
    if (!b.tx_sender) {
        log_line(b.log, PRIORITY_ERROR, "%s", error.c_str());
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
        log_line(b.log, PRIORITY_WARNING, "%zu messages came as the bridge disconnected: not answered", untaken);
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
