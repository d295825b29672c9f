// The real clock: a POSIX timer on CLOCK_MONOTONIC raises the tick from its signal handler at the
// programmed period, and never two ticks closer together than three quarters of a period.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

    void (*irq0_)(void);
    const volatile sig_atomic_t *console_break_;
    timer_t timer_;
    struct sigaction old_action_;
    uint64_t start_;            // CLOCK_MONOTONIC at the start of the run
    uint64_t period_ns_ = 0;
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
    period_ns_ = pit_clocks_to_ns(period);
    arm(now_ns() + period_ns_);
}

// A tick that comes late may stretch the wait it ends, but the ones after it do not crowd together to
// catch up: the next is due a period after this one was due, yet never sooner than three quarters of a
// period from now, and the schedule moves on from there. A signal older than the armed tick (it was
// held back while a new period was set) is a tick latched before; the armed one stays, no sooner than
// the same three quarters of a period after it.
void real_clock::expired()
{
    uint64_t now = now_ns();
    uint64_t next = now >= due_ ? due_ + period_ns_ : due_;
    uint64_t earliest = now + period_ns_ * 3 / 4;
    arm(next > earliest ? next : earliest);
    raised_.fetch_add(1, std::memory_order_relaxed);
    irq0_();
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
