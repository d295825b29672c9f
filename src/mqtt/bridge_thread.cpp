// A thread started with the policy of its starter. The kernel does not pass a real-time policy taken
// with SCHED_RESET_ON_FORK on to a new thread, nor should a thread library that reads the starter's
// record: the new thread asks the kernel for the starter's policy as it was, flag included, and takes it.
#include "mqtt/bridge_thread.h"

#include <sched.h>
#include <signal.h>

namespace {

struct start {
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
    return s.body(s.arg);
}

}  // namespace

int bridge_thread_start(pthread_t *thread, void *(*body)(void *), void *arg)
{
    start *s = new start{ body, arg, sched_getscheduler(0), {} };
    sched_getparam(0, &s->param);
    sigset_t all, found;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &found);
    int err = pthread_create(thread, nullptr, begin, s);
    pthread_sigmask(SIG_SETMASK, &found, nullptr);
    if (err != 0)
        delete s;
    return err;
}
