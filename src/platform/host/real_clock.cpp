// The real clock: a POSIX timer on CLOCK_MONOTONIC raises the tick from its signal handler on the
// programmed timer's schedule, and never two ticks closer together than three quarters of a period;
// the process waits for it under a real-time policy where it may.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>

#include "platform/host/pc_clock.h"

namespace {

const int TICK_SIGNAL = SIGALRM;

uint64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

// A real-time policy makes a sleeping process wake within microseconds of its tick on a busy machine.
// It is taken, at a modest priority, where the process may have it (root, CAP_SYS_NICE, or an
// RLIMIT_RTPRIO, up to that limit), is not passed on to children, and is given back at the end; where
// it is refused, or the process runs under a real-time policy already, the policy stays as found.
class realtime_policy {
public:
    realtime_policy() : found_(sched_getscheduler(0))
    {
        sched_getparam(0, &found_param_);
        int policy = found_ & ~SCHED_RESET_ON_FORK;
        if (policy == SCHED_FIFO || policy == SCHED_RR)
            return;
        rlimit limit;
        taken_ = take(PRIORITY);
        if (!taken_ && getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 && limit.rlim_cur < PRIORITY)
            taken_ = take((int)limit.rlim_cur);
    }

    ~realtime_policy()
    {
        if (taken_)
            sched_setscheduler(0, found_, &found_param_);
    }

    realtime_policy(const realtime_policy &) = delete;
    realtime_policy &operator=(const realtime_policy &) = delete;

private:
    static const int PRIORITY = 10;

    static bool take(int priority)
    {
        sched_param param;
        memset(&param, 0, sizeof param);
        param.sched_priority = priority;
        return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
    }

    int found_;
    sched_param found_param_;
    bool taken_ = false;
};

void tick_signal_set(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, TICK_SIGNAL);
}

class real_clock : public pc_clock {
public:
    real_clock(void (*irq0)(void), const volatile sig_atomic_t *console_break);
    ~real_clock() override;

    uint64_t now_ns() override { return monotonic_ns() - start_; }
    void set_period(uint32_t period) override;
    bool block_ticks() override;
    void unblock_ticks() override;
    void wait() override;

    // The timer's signal has come. Runs in the signal handler: no locks, no allocation, no stdio.
    void expired();

private:
    void arm(uint64_t due);

    realtime_policy policy_;        // first in, last out: for as long as the timer runs
    void (*irq0_)(void);
    const volatile sig_atomic_t *console_break_;
    timer_t timer_;
    struct sigaction old_action_;
    bool found_blocked_;        // the tick's signal was blocked when the clock came
    uint64_t start_;            // CLOCK_MONOTONIC at the start of the run
    uint32_t period_ = 0;       // input clocks
    uint64_t origin_ = 0;       // when the divisor was written, ns since the start
    uint64_t scheduled_ = 0;    // ticks of that divisor's schedule raised so far
    uint64_t due_ = 0;          // when the armed tick is due, ns since the start
    std::atomic<unsigned> raised_{0};
};

real_clock *running;            // the clock whose signal handler is installed

void on_tick_signal(int)
{
    int saved_errno = errno;
    running->expired();
    errno = saved_errno;
}

real_clock::real_clock(void (*irq0)(void), const volatile sig_atomic_t *console_break)
    : irq0_(irq0), console_break_(console_break), start_(monotonic_ns())
{
    sigevent ev;
    memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = TICK_SIGNAL;
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) {
        fprintf(stderr, "kelvane: cannot create the tick timer: %s\n", strerror(errno));
        exit(1);
    }
    running = this;
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    found_blocked_ = sigismember(&blocked, TICK_SIGNAL) == 1;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_tick_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(TICK_SIGNAL, &sa, &old_action_);
    set_period(PIT_PERIOD_MAX);     // the timer's power-on rate
}

real_clock::~real_clock()
{
    timer_delete(timer_);
    signal(TICK_SIGNAL, SIG_IGN);   // drops a tick still pending, which would otherwise end the process
    sigaction(TICK_SIGNAL, &old_action_, nullptr);
    if (found_blocked_)
        block_ticks();
    else
        unblock_ticks();
    running = nullptr;
}

void real_clock::arm(uint64_t due)
{
    due_ = due;
    uint64_t at = start_ + due;
    itimerspec its;
    memset(&its, 0, sizeof its);
    its.it_value.tv_sec = (time_t)(at / 1000000000ULL);
    its.it_value.tv_nsec = (long)(at % 1000000000ULL);
    timer_settime(timer_, TIMER_ABSTIME, &its, nullptr);
}

void real_clock::set_period(uint32_t period)
{
    period_ = period;
    origin_ = now_ns();
    scheduled_ = 0;
    arm(origin_ + pit_clocks_to_ns(period));
}

// Tick n of a divisor is due n periods after it was written, as on the timer. A tick that comes late
// (the process woke late, or the tick was masked) may stretch the wait it ends; the ones after it come
// early until the schedule is met again, but never sooner than three quarters of a period after the
// handler of the one before has returned. A signal older than the armed tick (it was held back while a
// new divisor was written) is a tick latched before; it takes no place in the new schedule.
void real_clock::expired()
{
    if (now_ns() >= due_)
        scheduled_++;
    raised_.fetch_add(1, std::memory_order_relaxed);
    irq0_();
    uint64_t next = origin_ + pit_clocks_to_ns((scheduled_ + 1) * period_);
    uint64_t earliest = now_ns() + pit_clocks_to_ns(period_) * 3 / 4;
    arm(next > earliest ? next : earliest);
}

bool real_clock::block_ticks()
{
    sigset_t tick, old;
    tick_signal_set(&tick);
    sigprocmask(SIG_BLOCK, &tick, &old);
    return sigismember(&old, TICK_SIGNAL) == 1;
}

void real_clock::unblock_ticks()
{
    sigset_t tick;
    tick_signal_set(&tick);
    sigprocmask(SIG_UNBLOCK, &tick, nullptr);
}

// The tick is held back from the test until sigsuspend, so that it cannot come in between and be
// missed. A console break that comes there is seen after the next tick at the latest.
void real_clock::wait()
{
    sigset_t tick, old, waiting;
    tick_signal_set(&tick);
    sigprocmask(SIG_BLOCK, &tick, &old);
    unsigned seen = raised_.load(std::memory_order_relaxed);
    waiting = old;
    sigdelset(&waiting, TICK_SIGNAL);
    while (raised_.load(std::memory_order_relaxed) == seen && !*console_break_)
        sigsuspend(&waiting);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

}

std::unique_ptr<pc_clock> make_real_clock(void (*irq0)(void), const volatile sig_atomic_t *console_break)
{
    return std::make_unique<real_clock>(irq0, console_break);
}
