// The bridge's sender thread: it opens the device, sends the commands that wait, one at a time, reads
// house.def again when asked, and tells the loop each outcome through an event, and when it moves on
// in the device; systemd's watchdog is kept from here, so that a sender stuck in a driver gets the
// bridge restarted.
#include "mqtt/sender.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "mqtt/bridge_log.h"
#include "mqtt/bridge_thread.h"
#include "mqtt/event_queue.h"

namespace {

using steady = std::chrono::steady_clock;

// systemd's watchdog, told that the sender is alive when it is due.
struct watchdog {
    steady::duration every = steady::duration::max();  // half the watchdog's interval; max: none
    steady::time_point told;
};

// The time of sender::step_began while the sender is in no step in the device.
const steady::rep NO_STEP = steady::time_point::max().time_since_epoch().count();

}  // namespace

struct sender {
    bridge_log *log = nullptr;
    watchdog alive;                 // the thread's own
    // When the sender last moved on in the device, as steady's count; NO_STEP while it is in no
    // step. Written by the thread alone, read by the loop.
    std::atomic<steady::rep> step_began{ NO_STEP };
    transmitter *tx = nullptr;
    size_t bound = 0;
    bridge_thread thread;
    int wake_fd = -1;               // readable when the loop has asked for something
    event_queue<sender_event> events;
    std::mutex lock;                // over what follows
    std::deque<job> waiting;
    bool reload_asked = false;
    bool stop_asked = false;
    bool flying = false;            // in_flight is being sent
    job in_flight;
};

namespace {

// The sender begins a step in the device at began, or, with NO_STEP, is in none from now on; a step
// that lasted longer than STEP_MAX is told the loop, which took the device for one that does not answer.
void step(sender *s, steady::rep began)
{
    steady::rep last = s->step_began.exchange(began);
    if (last != NO_STEP && steady::now() - steady::time_point(steady::duration(last)) > STEP_MAX) {
        sender_event e;
        e.kind = SENDER_MOVED;
        s->events.push(std::move(e));
    }
}

// The sender of opaque moves on in the device: the watchdog told that it is alive, when that is due,
// and the loop when it moved; asked at each turn of the thread, before each command word and while a
// wait for the device's lock lasts.
int moving_on(void *opaque)
{
    sender *s = (sender *)opaque;
    watchdog &w = s->alive;
    steady::time_point now = steady::now();
    step(s, now.time_since_epoch().count());
    if (w.every != steady::duration::max() && now - w.told >= w.every) {
        w.told = now;
        sd_notify(0, "WATCHDOG=1");
    }
    return 0;
}

// The sender is in no step in the device from now on.
void out_of_steps(sender *s)
{
    step(s, NO_STEP);
}

// Waits until the loop asks for something, the device hangs up, or the next try to open the device
// or the watchdog is due.
void idle(sender *s)
{
    int wait_ms = transmitter_retry_ms(s->tx);
    if (s->alive.every != steady::duration::max()) {
        auto every_ms = std::chrono::duration_cast<std::chrono::milliseconds>(s->alive.every).count();
        wait_ms = wait_ms < 0 ? (int)every_ms : std::min(wait_ms, (int)every_ms);
    }
    // The device's hang-up, which poll always reports, is its adapter unplugged.
    pollfd fds[2] = { { s->wake_fd, POLLIN, 0 }, { transmitter_device_fd(s->tx), 0, 0 } };
    if (poll(fds, 2, wait_ms) < 0 && errno != EINTR)
        log_line(s->log, PRIORITY_ERROR, "poll: %s", strerror(errno));
    if (fds[0].revents & POLLIN)
        drain(s->log, s->wake_fd);
    if (fds[1].revents & (POLLHUP | POLLERR))
        transmitter_hung_up(s->tx);
}

void reload(sender *s)
{
    sender_event e;
    e.kind = SENDER_RELOADED;
    if (transmitter_reload(s->tx, &e.error))
        e.entities = transmitter_entities(s->tx);
    s->events.push(std::move(e));
}

void send(sender *s, const job &j)
{
    sender_event e;
    e.command = j;
    if (steady::now() > e.command.deadline) {
        e.kind = SENDER_EXPIRED;
        e.ready = true;
    } else {
        e.kind = SENDER_DONE;
        e.result = transmitter_send(s->tx, e.command.args, e.command.units_only, moving_on, s,
                                    e.command.deadline);
    }
    s->events.push(std::move(e));
}

void *run(void *arg)
{
    sender *s = (sender *)arg;
    bool was_ready = false, first = true;
    for (;;) {
        moving_on(s);
        bool ready = transmitter_ready(s->tx);
        if (ready != was_ready || first || !transmitter_unusable(s->tx).empty()) {
            sender_event e;
            e.kind = SENDER_READY;
            e.ready = ready;
            e.error = transmitter_unusable(s->tx);
            s->events.push(std::move(e));
        }
        was_ready = ready;
        first = false;
        std::unique_lock<std::mutex> held(s->lock);
        if (s->stop_asked || !transmitter_unusable(s->tx).empty())
            break;
        if (s->reload_asked) {
            s->reload_asked = false;
            held.unlock();
            out_of_steps(s);
            reload(s);
        } else if (ready && !s->waiting.empty()) {
            s->in_flight = std::move(s->waiting.front());
            s->waiting.pop_front();
            s->flying = true;
            held.unlock();
            moving_on(s);
            send(s, s->in_flight);
            held.lock();
            s->flying = false;
        } else {
            held.unlock();
            out_of_steps(s);
            idle(s);
        }
    }
    return nullptr;
}

}  // namespace

sender *sender_start(bridge_log *log, transmitter *t, size_t bound, std::string *error)
{
    sender *s = new sender;
    s->log = log;
    uint64_t usec;
    if (sd_watchdog_enabled(0, &usec) > 0)
        s->alive.every = std::chrono::microseconds(usec / 2);
    s->tx = t;
    s->bound = bound;
    s->wake_fd = wakeup_open();
    int err = s->wake_fd < 0 || !s->events.open(log) ? errno : bridge_thread_start(&s->thread, run, s);
    if (err != 0) {
        *error = std::string("cannot start the sender: ") + strerror(err);
        if (s->wake_fd >= 0)
            close(s->wake_fd);
        delete s;
        return nullptr;
    }
    return s;
}

offer_result sender_offer(sender *s, const job &command, job *replaced)
{
    std::lock_guard<std::mutex> held(s->lock);
    // A step (DIM, BRIGHT) is never replaced, nor a state with a step after it, which acts on it.
    if (command.state) {
        auto last = std::find_if(s->waiting.rbegin(), s->waiting.rend(),
                                 [&](const job &j) { return j.entity == command.entity; });
        if (last != s->waiting.rend() && last->state) {
            *replaced = std::move(*last);
            *last = command;
            return OFFER_REPLACED;
        }
    }
    if (s->waiting.size() >= s->bound)
        return OFFER_BUSY;
    s->waiting.push_back(command);
    wake(s->log, s->wake_fd);
    return OFFER_QUEUED;
}

void sender_reload(sender *s)
{
    std::lock_guard<std::mutex> held(s->lock);
    s->reload_asked = true;
    wake(s->log, s->wake_fd);
}

std::vector<job> sender_expire(sender *s, steady::time_point now, steady::time_point *next)
{
    std::lock_guard<std::mutex> held(s->lock);
    std::vector<job> expired;
    *next = steady::time_point::max();
    for (auto j = s->waiting.begin(); j != s->waiting.end();) {
        if (j->deadline < now) {
            expired.push_back(std::move(*j));
            j = s->waiting.erase(j);
        } else {
            *next = std::min(*next, j->deadline);
            ++j;
        }
    }
    return expired;
}

steady::time_point sender_step_began(sender *s)
{
    steady::rep began = s->step_began.load();
    if (began != NO_STEP)
        return steady::time_point(steady::duration(began));
    std::lock_guard<std::mutex> held(s->lock);
    return s->waiting.empty() ? steady::time_point::max() : steady::now();
}

int sender_event_fd(sender *s)
{
    return s->events.fd();
}

bool sender_next(sender *s, sender_event *event)
{
    return s->events.next(event);
}

std::vector<job> sender_stop(sender *s)
{
    std::lock_guard<std::mutex> held(s->lock);
    s->stop_asked = true;
    transmitter_stop(s->tx);
    wake(s->log, s->wake_fd);
    std::vector<job> left(std::make_move_iterator(s->waiting.begin()), std::make_move_iterator(s->waiting.end()));
    s->waiting.clear();
    return left;
}

bool sender_finish(sender *s, std::chrono::milliseconds bound, job *abandoned)
{
    if (bridge_thread_join(&s->thread, steady::now() + bound))
        return true;
    std::lock_guard<std::mutex> held(s->lock);
    if (s->flying)
        *abandoned = s->in_flight;
    return false;
}

void sender_close(sender *s)
{
    transmitter_close(s->tx);
    close(s->wake_fd);
    delete s;
}
