// The real clock: a POSIX timer on CLOCK_MONOTONIC raises the tick from its signal handler on the
// programmed timer's schedule, as a PC's interrupt controller takes it: a late tick is taken late and
// the ticks that fell due meanwhile are lost; the process waits for it under a real-time policy where
// it may.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>

#include "platform/host/pc/pc_clock.h"

namespace {

// A real-time signal: two of those never merge while one is pending, as two SIGALRMs do, so that a
// signal sent from outside is neither lost in a tick held back nor taken for one.
const int TICK_SIGNAL = SIGRTMIN + 1;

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
    // Whether the signal is this clock's timer's own, not a signal sent from outside.
    bool from_timer(const siginfo_t *info) const { return info->si_code == SI_TIMER && info->si_value.sival_ptr == this; }
    // What the tick's signal did before the clock came: a signal not from the timer goes on to it.
    void pass_on(int sig, siginfo_t *info, void *context) const;

private:
    void arm(uint64_t due);
    uint64_t due_after(uint64_t ns) const;

    realtime_policy policy_;        // first in, last out: for as long as the timer runs
    void (*irq0_)(void);
    const volatile sig_atomic_t *console_break_;
    timer_t timer_;
    struct sigaction old_action_;
    bool found_blocked_;        // the tick's signal was blocked when the clock came
    uint64_t start_;            // CLOCK_MONOTONIC at the start of the run
    uint32_t period_ = 0;       // input clocks
    uint64_t origin_ = 0;       // when the divisor was written, ns since the start
    uint64_t due_ = UINT64_MAX; // when the armed tick is due, ns since the start; none armed yet
    std::atomic<unsigned> raised_{0};
};

real_clock *running;            // the clock whose signal handler is installed
volatile sig_atomic_t ticking;  // the handler is handling a tick of the timer

void on_tick_signal(int sig, siginfo_t *info, void *context)
{
    int saved_errno = errno;
    if (running->from_timer(info)) {
        ticking = 1;
        running->expired();
        ticking = 0;
    } else {
        running->pass_on(sig, info, context);
    }
    errno = saved_errno;
}

real_clock::real_clock(void (*irq0)(void), const volatile sig_atomic_t *console_break)
    : irq0_(irq0), console_break_(console_break), start_(monotonic_ns())
{
    sigevent ev;
    memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = TICK_SIGNAL;
    ev.sigev_value.sival_ptr = this;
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
    sa.sa_sigaction = on_tick_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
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

// A tick that has fallen due and not been taken yet (the tick is held back while the divisor is written)
// stays latched, as in the interrupt controller: it is raised at once, and the new divisor's schedule
// starts from the write all the same. The timer would drop its signal once it is set again.
void real_clock::set_period(uint32_t period)
{
    period_ = period;
    origin_ = now_ns();
    arm(due_ <= origin_ ? origin_ : due_after(origin_));
}

// When the first tick of the divisor's schedule after ns is due: tick n, n periods after the write.
uint64_t real_clock::due_after(uint64_t ns) const
{
    // In seconds and the rest, without a 128-bit product, which 32-bit ARM lacks.
    uint64_t elapsed = ns - origin_;
    uint64_t clocks = elapsed / 1000000000u * PIT_HZ + elapsed % 1000000000u * PIT_HZ / 1000000000u;
    uint64_t n = clocks / period_;
    while (n > 0 && origin_ + pit_clocks_to_ns(n * period_) > ns)
        n--;
    while (origin_ + pit_clocks_to_ns(n * period_) <= ns)
        n++;
    return origin_ + pit_clocks_to_ns(n * period_);
}

// A tick that comes late (the process woke late, was stopped, or held the tick back) is taken late, and
// the ticks that fell due meanwhile are lost: the next is the first of the schedule that falls due after
// this one was taken, the one request the interrupt controller holds. It never comes sooner than three
// quarters of a period after this handler returns, so that a wait that begins after a late tick still
// lasts most of its ticks.
void real_clock::expired()
{
    uint64_t taken = now_ns();
    raised_.fetch_add(1, std::memory_order_relaxed);
    irq0_();
    uint64_t next = due_after(taken);
    uint64_t earliest = now_ns() + pit_clocks_to_ns(period_) * 3 / 4;
    arm(next > earliest ? next : earliest);
}

void real_clock::pass_on(int sig, siginfo_t *info, void *context) const
{
    if (old_action_.sa_flags & SA_SIGINFO)
        old_action_.sa_sigaction(sig, info, context);
    else if (old_action_.sa_handler != SIG_DFL && old_action_.sa_handler != SIG_IGN)
        old_action_.sa_handler(sig);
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

int real_clock_signal(void)
{
    return TICK_SIGNAL;
}

bool real_clock_ticking(void)
{
    return ticking;
}

std::unique_ptr<pc_clock> make_real_clock(void (*irq0)(void), const volatile sig_atomic_t *console_break)
{
    return std::make_unique<real_clock>(irq0, console_break);
}
