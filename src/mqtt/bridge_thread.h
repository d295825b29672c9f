// The bridge's own threads: each takes no signal (the loop reads them from its signalfd) and runs
// under the scheduling policy of the thread that starts it; its end is waited for on the monotonic
// clock, which a step of the wall clock leaves alone.
#ifndef KELVANE_MQTT_BRIDGE_THREAD_H
#define KELVANE_MQTT_BRIDGE_THREAD_H

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

struct bridge_thread {
    pthread_t id;
    std::mutex lock;                // over ended
    std::condition_variable end;
    bool ended = false;             // its body has returned
};

// 0, or the error of pthread_create. A thread that has been joined may be started again.
int bridge_thread_start(bridge_thread *thread, void *(*body)(void *), void *arg);

// Waits until the thread has ended, then joins it (true), or until the monotonic clock reads until
// (false: the thread goes on, and is left to the end of the process).
bool bridge_thread_join(bridge_thread *thread, std::chrono::steady_clock::time_point until);

#endif
