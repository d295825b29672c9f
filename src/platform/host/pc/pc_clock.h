// The source of a PC model's timer interrupt: a stepped virtual clock or the real one, each the clock
// of one model.
#ifndef KELVANE_HOST_PC_CLOCK_H
#define KELVANE_HOST_PC_CLOCK_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/pc.h"

// A model's bus: one lock, which records the thread that holds it, so that an access made while it is
// held (a handler run as an interrupt) knows that it need not take it again.
class pc_bus {
public:
    void lock()
    {
        mutex_.lock();
        holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unlock()
    {
        holder_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
    // Only the thread that holds the bus finds itself recorded there.
    bool held_here() const { return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> holder_;
};

// What a clock is wired to on its model: the model's bus, which the clock holds while it raises a
// tick; irq0(opaque), which raises IRQ0 on the interrupt controller and answers whether the processor
// is ready for the next tick (this one taken, its end of interrupt sent, interrupts enabled); and the
// model's break, which ends a wait.
struct pc_clock_wiring {
    pc_bus *bus;
    bool (*irq0)(void *opaque);
    void *opaque;
    const std::atomic<bool> *break_asked;
};

class pc_clock {
public:
    virtual ~pc_clock() = default;

    // Nanoseconds since the start of the run.
    virtual uint64_t now_ns() = 0;
    // A complete divisor has been written to timer channel 0 (the bus held): from now on a tick every
    // period input clocks, the next one a whole period from now; a tick raised and not taken yet is
    // still taken.
    virtual void set_period(uint32_t period) = 0;
    // The processor has taken the tick raised last, at taken_ns, and its handler has returned (the bus
    // held).
    virtual void taken(uint64_t taken_ns) = 0;
    // The processor halts for ticks ticks: returns once the last of them has been taken, or sooner,
    // after a tick that leaves the processor unready for the next, or once a break is asked for; bus is
    // the model's bus, held, and let go meanwhile. The ticks may be taken on the waiting thread, those
    // before the last as late as the last, each a tick of its own.
    virtual void wait(std::unique_lock<pc_bus> &bus, uint32_t ticks) = 0;
    // A break has been asked for: a wait returns at once. Safe from a signal handler.
    virtual void interrupt_wait() = 0;
};

std::unique_ptr<pc_clock> make_virtual_clock(const pc_clock_wiring &wiring);
// nullptr, and why in *error, when its thread cannot be started.
std::unique_ptr<pc_clock> make_real_clock(const pc_clock_wiring &wiring, std::string *error);

// Input clocks of timer channel 0 in nanoseconds, rounded down.
inline uint64_t pit_clocks_to_ns(uint64_t clocks)
{
    return clocks / PIT_HZ * 1000000000ULL + clocks % PIT_HZ * 1000000000ULL / PIT_HZ;
}

// When the real clock raises its next tick, in ns since the start, after the processor took one at
// taken_ns and its handler returned at returned_ns, on the schedule of period input clocks begun at
// origin_ns: the first tick of the schedule that falls due after taken_ns, the one request the
// interrupt controller holds, so that the ticks that fell due meanwhile are lost; but never sooner
// than three quarters of a period after returned_ns, so that a wait that begins after a late tick
// still lasts most of its ticks.
uint64_t next_tick_due(uint64_t origin_ns, uint32_t period, uint64_t taken_ns, uint64_t returned_ns);

#endif
