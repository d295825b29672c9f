// A thread started with the policy of its starter. The kernel does not pass a real-time policy taken
// with SCHED_RESET_ON_FORK on to a new thread, nor should a thread library that reads the starter's
// record: the new thread asks the kernel for the starter's policy as it was, flag included, and takes it.
#include "mqtt/bridge_thread.h"

#include <sched.h>
#include <signal.h>

namespace {

struct start {
    bridge_thread *thread;
    void *(*body)(void *);
    void *arg;
    int policy;
    sched_param param;
};

void *begin(void *arg)
{
    start s = *(start *)arg;
    delete (start *)arg;
    if (s.policy >= 0)
        sched_setscheduler(0, s.policy, &s.param);
    void *result = s.body(s.arg);
    std::lock_guard<std::mutex> held(s.thread->lock);
    s.thread->ended = true;
    s.thread->end.notify_all();
    return result;
}

}  // namespace

int bridge_thread_start(bridge_thread *thread, void *(*body)(void *), void *arg)
{
    {
        std::lock_guard<std::mutex> held(thread->lock);
        thread->ended = false;
    }
    start *s = new start{ thread, body, arg, sched_getscheduler(0), {} };
    sched_getparam(0, &s->param);
    sigset_t all, found;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &found);
    int err = pthread_create(&thread->id, nullptr, begin, s);
    pthread_sigmask(SIG_SETMASK, &found, nullptr);
    if (err != 0)
        delete s;
    return err;
}

bool bridge_thread_join(bridge_thread *thread, std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> held(thread->lock);
    if (!thread->end.wait_until(held, until, [&] { return thread->ended; }))
        return false;
    held.unlock();
    pthread_join(thread->id, nullptr);
    return true;
}
