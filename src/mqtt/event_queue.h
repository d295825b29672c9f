// What a thread of the bridge hands the loop, in order: a queue whose descriptor poll sees readable
// while it holds an event; and the wake-up descriptors beneath it, which the loop also wakes its
// threads with.
#ifndef KELVANE_MQTT_EVENT_QUEUE_H
#define KELVANE_MQTT_EVENT_QUEUE_H

#include <unistd.h>

#include <deque>
#include <mutex>

#include "mqtt/bridge_log.h"

// A descriptor that wake makes readable and drain unreadable again (an eventfd); -1 with errno when
// none can be made.
int wakeup_open();
void wake(bridge_log *log, int fd);
void drain(bridge_log *log, int fd);

template <typename T> class event_queue {
public:
    event_queue() = default;
    event_queue(const event_queue &) = delete;
    event_queue &operator=(const event_queue &) = delete;
    ~event_queue()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    // False, with errno, when the descriptor cannot be made; log hears of a wake-up that fails.
    bool open(bridge_log *log)
    {
        log_ = log;
        fd_ = wakeup_open();
        return fd_ >= 0;
    }

    int fd() const { return fd_; }

    // From any thread.
    void push(T event)
    {
        std::lock_guard<std::mutex> held(lock_);
        events_.push_back(std::move(event));
        wake(log_, fd_);
    }

    // The next event; false when there is none.
    bool next(T *event)
    {
        std::lock_guard<std::mutex> held(lock_);
        if (events_.empty())
            return false;
        *event = std::move(events_.front());
        events_.pop_front();
        if (events_.empty())
            drain(log_, fd_);
        return true;
    }

private:
    bridge_log *log_ = nullptr;
    int fd_ = -1;                   // readable while events_ holds any
    std::mutex lock_;               // over events_ and fd_'s count
    std::deque<T> events_;
};

#endif
