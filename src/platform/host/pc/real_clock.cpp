// The real clock: ticks on the programmed timer's own schedule on CLOCK_MONOTONIC, raised on the model
// as a PC's interrupt controller takes them: a late tick is taken late, and the ticks that fell due
// meanwhile are lost. A halted program sleeps to the tick it waits for itself and takes it on its own
// thread, with the ticks it slept through; a thread of the clock's own takes the ticks that fall due
// while the program runs. Both run under a real-time policy where the process may have one, and the
// machine's processors are kept out of deep idle states while the timer runs at another rate than the
// power-on one.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/host/pc/pc_clock.h"

namespace {

// SCHED_FIFO, modest: above every ordinary process, below the kernel's own; the clock's thread one above
// the main flow, so that its tick comes in between as an interrupt does.
const int PRIORITY = 10, CLOCK_PRIORITY = PRIORITY + 1;
const uint64_t NOT_DUE = UINT64_MAX;    // no tick is due: the one raised last waits to be taken

uint64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

// The real-time policy makes a sleeping thread wake within microseconds of its deadline on a busy
// machine. It is taken for the thread that makes this, at a modest priority, where the process may
// have it (root, CAP_SYS_NICE, or an RLIMIT_RTPRIO, up to that limit), is not passed on to children
// nor to threads the thread starts, and is given back when this ends; where it is refused, or the
// thread runs under a real-time policy already, the policy stays as found. The kernel is asked about
// the thread itself, by its id: the thread library's own record of a thread's policy may be that of
// the thread that started it.
class realtime_policy {
public:
    explicit realtime_policy(int priority) : thread_(gettid()), found_(sched_getscheduler(thread_))
    {
        sched_getparam(thread_, &found_param_);
        int policy = found_ & ~SCHED_RESET_ON_FORK;
        if (found_ < 0 || policy == SCHED_FIFO || policy == SCHED_RR)
            return;
        rlimit limit;
        taken_ = take(priority);
        if (!taken_ && getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 && limit.rlim_cur < (rlim_t)priority)
            taken_ = take((int)limit.rlim_cur);
    }

    ~realtime_policy()
    {
        if (taken_)
            sched_setscheduler(thread_, found_, &found_param_);
    }

    realtime_policy(const realtime_policy &) = delete;
    realtime_policy &operator=(const realtime_policy &) = delete;

private:
    bool take(int priority)
    {
        sched_param param;
        memset(&param, 0, sizeof param);
        param.sched_priority = priority;
        return sched_setscheduler(thread_, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
    }

    pid_t thread_;
    int found_;
    sched_param found_param_;
    bool taken_ = false;
};

// Memory that is locked is never paged out, so that no tick waits for the disk. It is locked once a
// process, as each page is first touched (the process's size stays what it uses), and only where the
// process may lock without limit: a limited one would make later allocations fail. The sanitizers'
// shadow memory is left alone.
void lock_memory()
{
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit;
        if (geteuid() == 0 || (getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY))
            mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT);
    });
#endif
}

// The timer slack of the thread that makes this, 1 ns until it ends: a sleep to a deadline is not put
// off to gather wake-ups, even without the real-time policy (under which the kernel gives none).
class fine_timer_slack {
public:
    fine_timer_slack() : found_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) { prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0); }
    ~fine_timer_slack()
    {
        if (found_ > 0)
            prctl(PR_SET_TIMERSLACK, (unsigned long)found_, 0, 0, 0);
    }
    fine_timer_slack(const fine_timer_slack &) = delete;
    fine_timer_slack &operator=(const fine_timer_slack &) = delete;

private:
    int found_;
};

// The machine's PM QoS request for a low wake-up latency from idle, held while asked for: the processors
// are kept out of idle states that take longer than LATENCY_US to leave, which wake tens to hundreds of
// microseconds late. 0 keeps them polling, as the only value that helps where the machine is a virtual
// one (its one idle state claims 1 us, and halting a virtual processor costs tens); it is asked for
// only while the fast clock runs, a command's few seconds. Where the process may not open the file
// (only root may), nothing is asked for and nothing said.
class latency_request {
public:
    ~latency_request() { release(); }

    void hold()
    {
        if (fd_ >= 0)
            return;
        fd_ = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
        int32_t us = LATENCY_US;
        if (fd_ >= 0 && write(fd_, &us, sizeof us) != (ssize_t)sizeof us)
            release();
    }

    void release()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    static const int32_t LATENCY_US = 0;
    int fd_ = -1;
};

// Sets the timerfd fd to expire at CLOCK_MONOTONIC at (0: never); that wakes no thread.
void set_timerfd(int fd, uint64_t at)
{
    itimerspec value = {};
    if (at)
        value.it_value = { (time_t)(at / 1000000000ULL), (long)(at % 1000000000ULL) };
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &value, nullptr);
}

// A file descriptor, closed when this ends.
class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

class real_clock : public pc_clock {
public:
    // The timer's power-on rate: the first tick a whole period after the start.
    explicit real_clock(const pc_clock_wiring &wiring)
        : wiring_(wiring), start_(monotonic_ns()), due_(pit_clocks_to_ns(PIT_PERIOD_MAX)),
          alarm_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC))
    {
    }

    ~real_clock() override
    {
        {
            std::lock_guard<pc_bus> hold(*wiring_.bus);
            ending_ = true;
            set_timerfd(alarm_.get(), 1);       // long past: at once
        }
        if (thread_.joinable())
            thread_.join();
    }

    // The thread takes no signal: every signal the process gets goes to the program's own threads.
    bool start(std::string *error)
    {
        if (alarm_.get() < 0 || wake_at_.get() < 0) {
            *error = std::string("cannot make the clock's timers: ") + strerror(errno);
            return false;
        }
        epoll_event timer = { EPOLLIN, {} }, woken = { EPOLLIN, {} };
        if (woken_.get() < 0 || sleep_.get() < 0 || epoll_ctl(sleep_.get(), EPOLL_CTL_ADD, wake_at_.get(), &timer) != 0 ||
            epoll_ctl(sleep_.get(), EPOLL_CTL_ADD, woken_.get(), &woken) != 0) {
            *error = std::string("cannot make the halted processor's sleep: ") + strerror(errno);
            return false;
        }
        lock_memory();
        sigset_t all, found;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &found);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &e) {
            *error = std::string("cannot start the clock's thread: ") + e.what();
        }
        pthread_sigmask(SIG_SETMASK, &found, nullptr);
        std::lock_guard<pc_bus> hold(*wiring_.bus);
        arm();
        return thread_.joinable();
    }

    uint64_t now_ns() override { return monotonic_ns() - start_; }

    // A tick that has fallen due and not been raised yet (the bus was held while the divisor was
    // written) is raised at once, as the interrupt controller would have latched it; the new divisor's
    // schedule starts from the write all the same.
    void set_period(uint32_t period) override
    {
        period_ = period;
        origin_ = now_ns();
        if (due_ != NOT_DUE)
            due_ = due_ <= origin_ ? origin_ : origin_ + pit_clocks_to_ns(period_);
        if (period_ == PIT_PERIOD_MAX)
            latency_.release();
        else
            latency_.hold();
        arm();
    }

    // A tick taken in a halt leaves the alarm as the halt set it.
    void taken(uint64_t taken_ns) override
    {
        due_ = next_tick_due(origin_, period_, taken_ns, now_ns());
        if (!halted_)
            arm();
    }

    // The halted processor is its own timer: it sleeps to the tick it has to wake for next and takes
    // the ticks up to it there, on this thread; the clock's thread takes none meanwhile. It wakes for
    // the halt's last tick, in a longer halt for the one before the last too, so that the last is
    // taken on its own, and at least every SLEEP_TICKS ticks. The ticks it slept through it takes as it
    // wakes, each counted as its handler counts it, and the tick after them is due on the schedule
    // after the wake-up, as after a late tick; one that fell due before it slept (the bus was held) it
    // takes at once. A stop of the process ends the sleep, as a signal to the thread does, but when in
    // the sleep the stop came is not known: the ticks that fell due in the sleep are lost but the one
    // latched, as if it had come at the start. Before the last sleep the clock thread's alarm is set to
    // the deadline that the tick after the halt has if the last is taken on time, which none comes
    // before (next_tick_due), so that between the tick and the halt's return nothing is set; before the
    // others it is cleared.
    void wait(std::unique_lock<pc_bus> &bus, uint32_t ticks) override
    {
        halted_ = true;
        for (uint32_t left = ticks; left > 0 && !wiring_.break_asked->load();) {
            uint32_t taking = 1;    // a tick that fell due before the sleep (the bus was held) or in a stop
            if (due_ == NOT_DUE || now_ns() < due_) {
                uint32_t wake = left <= 2 ? left : std::min(left - 1, SLEEP_TICKS);
                uint64_t at = due_;
                for (uint32_t n = 1; n < wake && at != NOT_DUE; n++)
                    at = next_on_time(at);
                set_alarm(wake == left && at != NOT_DUE ? start_ + next_on_time(at) : 0);
                if (sleep_until(bus, at == NOT_DUE ? 0 : start_ + at, wake == left) || due_ == NOT_DUE ||
                    now_ns() < at)
                    continue;   // a stop, whose ticks the next round takes; or a break
                taking = wake;
            }
            for (uint32_t n = 1; n <= taking; n++) {
                left--;
                if (!raise()) {
                    left = 0;
                    break;
                }
            }
        }
        halted_ = false;
        // The alarm stands where it must, between now and the next tick, unless the tick came late or
        // the halt ended without one.
        if (due_ == NOT_DUE || alarm_at_ <= monotonic_ns() || alarm_at_ > start_ + due_)
            arm();
    }

    // Safe from a signal handler; reads nothing of this once the sleeper may have seen it.
    void interrupt_wait() override
    {
        uint64_t one = 1;
        ssize_t written = write(woken_.get(), &one, sizeof one);
        (void)written;          // the counter never fills: nothing reads it, and a break is asked once
    }

private:
    // Raises the tick due at due_; answers whether the processor is ready for the next.
    bool raise()
    {
        due_ = NOT_DUE;
        return wiring_.irq0(wiring_.opaque);
    }

    // When the tick after one taken on time at due comes.
    uint64_t next_on_time(uint64_t due) const { return next_tick_due(origin_, period_, due, due); }

    // Sleeps, the bus let go, until CLOCK_MONOTONIC at (0: until a break) or a break; answers whether
    // a stop of the process ended it instead, after which the kernel ends an epoll_wait with EINTR (as
    // it does for a signal the thread takes). For the halt's last tick, after which the program changes
    // the lines, it wakes EARLY_NS before at and spins up to it, so that the tick is taken at its point
    // and not as late as the kernel's wake-up comes; a stop in the spin makes the tick late, as a late
    // wake-up would.
    bool sleep_until(std::unique_lock<pc_bus> &bus, uint64_t at, bool last)
    {
        bool spin = last && at > EARLY_NS;
        set_timerfd(wake_at_.get(), spin ? at - EARLY_NS : at);
        bus.unlock();
        epoll_event event;
        bool stopped = epoll_wait(sleep_.get(), &event, 1, -1) < 0 && errno == EINTR;
        while (spin && !stopped && monotonic_ns() < at && !wiring_.break_asked->load()) {
        }
        bus.lock();
        return stopped;
    }

    // The clock thread's alarm, set to the next tick's deadline while the program runs and cleared while
    // the tick raised last waits to be taken; an alarm that comes before the tick is due sets it again.
    void arm() { set_alarm(due_ == NOT_DUE ? 0 : start_ + due_); }

    // The alarm at CLOCK_MONOTONIC at (0: cleared).
    void set_alarm(uint64_t at)
    {
        if (at == alarm_at_)
            return;
        set_timerfd(alarm_.get(), at);
        alarm_at_ = at;
    }

    // Sleeps until its alarm, with the bus let go, and raises the tick that has fallen due while the
    // program runs; the bus is held from the deadline until the tick has been raised (and, where the
    // processor takes it then, handled).
    void run()
    {
        realtime_policy policy(CLOCK_PRIORITY);
        std::unique_lock<pc_bus> bus(*wiring_.bus);
        while (!ending_) {
            if (!halted_ && due_ != NOT_DUE && now_ns() >= due_) {
                raise();
                continue;
            }
            if (!halted_)
                arm();
            bus.unlock();
            uint64_t expirations;
            ssize_t woken = read(alarm_.get(), &expirations, sizeof expirations);
            (void)woken;        // whatever woke it, the state under the bus says whether a tick is due
            bus.lock();
        }
    }

    // At most this many ticks between two wake-ups of a halted processor, which is what a stop may lose
    // more than a PC would: 55 ms.
    static constexpr uint32_t SLEEP_TICKS = 64;
    // How long before the tick of a line change the halted processor wakes, to spin up to it: about the
    // p99 of a real-time thread's wake-up that cyclictest measures beside the program (14 to 32 us on
    // a shared 15-processor machine, idle and loaded); a later wake-up makes the tick that much late.
    static constexpr uint64_t EARLY_NS = 30000;

    realtime_policy policy_{ PRIORITY };    // the main flow's, for as long as the clock runs
    fine_timer_slack slack_;                // the main flow's too
    pc_clock_wiring wiring_;
    uint64_t start_;                // CLOCK_MONOTONIC at the start of the run
    // Below, all under the bus.
    uint32_t period_ = PIT_PERIOD_MAX;  // input clocks
    uint64_t origin_ = 0;           // when the divisor was written, ns since the start
    uint64_t due_;                  // when the next tick is due, ns since the start; or NOT_DUE
    bool halted_ = false;           // the program waits in a halt, and takes the ticks itself
    bool ending_ = false;
    descriptor alarm_;              // the clock thread's timerfd
    uint64_t alarm_at_ = 0;         // CLOCK_MONOTONIC it is set to; 0: cleared
    descriptor wake_at_{ timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC) };    // the halted processor's
    descriptor woken_{ eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) };           // written at a break
    descriptor sleep_{ epoll_create1(EPOLL_CLOEXEC) };     // where the halted processor sleeps, on both
    latency_request latency_;       // held while the timer runs at another rate than the power-on one
    std::thread thread_;
};

}  // namespace

uint64_t next_tick_due(uint64_t origin_ns, uint32_t period, uint64_t taken_ns, uint64_t returned_ns)
{
    // In seconds and the rest, without a 128-bit product, which 32-bit ARM lacks.
    uint64_t elapsed = taken_ns - origin_ns;
    uint64_t clocks = elapsed / 1000000000u * PIT_HZ + elapsed % 1000000000u * PIT_HZ / 1000000000u;
    uint64_t n = clocks / period;
    while (n > 0 && origin_ns + pit_clocks_to_ns(n * period) > taken_ns)
        n--;
    while (origin_ns + pit_clocks_to_ns(n * period) <= taken_ns)
        n++;
    uint64_t next = origin_ns + pit_clocks_to_ns(n * period);
    uint64_t earliest = returned_ns + pit_clocks_to_ns(period) * 3 / 4;
    return next > earliest ? next : earliest;
}

std::unique_ptr<pc_clock> make_real_clock(const pc_clock_wiring &wiring, std::string *error)
{
    std::unique_ptr<real_clock> clock = std::make_unique<real_clock>(wiring);
    if (!clock->start(error))
        return nullptr;
    return clock;
}
