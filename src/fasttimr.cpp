// The fast clock: timer channel 0 at divisor 1024 (858 microseconds a tick), the ticks counted, and
// every 64th tick handed on to the handler that was there before.
#include "errors.h"
#include "fasttimr.h"
#include "platform/machine.h"
#include "platform/pc.h"

#define FAST_DIVISOR    0x0400
#define TICK_USEC       858UL
#define USEC_PER_SEC    1000000UL
#define TICKS_PER_SEC   ((USEC_PER_SEC + TICK_USEC - 1) / TICK_USEC)    // 1166
#define TICKS_PER_CHAIN 64
#define PIT_TIMER0_MODE (PIT_SEL_TIMER0 | PIT_RW_LOHI | PIT_MODE_SQUARE | PIT_BINARY)

static void program_timer0(MACHINE *pc, uint16_t divisor)
{
    outb(pc, PORT_PIT_MODE, PIT_TIMER0_MODE);
    outb(pc, PORT_PIT_COUNTER0, divisor & 0xFF);
    outb(pc, PORT_PIT_COUNTER0, divisor >> 8);
}

int start_fastclock(FASTTIMR *ft, MACHINE *pc)
{
    if (ft->on)
        return -1;
    disable(pc);
    ft->pc = pc;
    ft->oldfunc = getvect(pc, VEC_TIMER);
    setvect(pc, VEC_TIMER, irq_entry(pc, handle_timer, ft));
    program_timer0(pc, FAST_DIVISOR);
    ft->on = 1;
    enable(pc);
    return 0;
}

void stop_fastclock(FASTTIMR *ft)
{
    if (!ft->on)
        return;
    disable(ft->pc);
    setvect(ft->pc, VEC_TIMER, ft->oldfunc);
    program_timer0(ft->pc, 0);      // 0 stands for 65536: the standard rate
    ft->on = 0;
    enable(ft->pc);
}

void handle_timer(void *opaque)
{
    FASTTIMR *ft = (FASTTIMR *)opaque;
    ft->ticks++;
    ft->callmod = (ft->callmod + 1) % TICKS_PER_CHAIN;
    if (ft->callmod == 0)
        chain(ft->pc, ft->oldfunc);
    else
        outb(ft->pc, PORT_PIC1_CMD, PIC_EOI);
}

// The count is wider than one access of the processor: read with the tick held off.
static uint32_t TimerTicks(FASTTIMR *ft)
{
    disable(ft->pc);
    uint32_t ticks = ft->ticks;
    enable(ft->pc);
    return ticks;
}

// A countdown takes a second for each 1166 ticks, and its microseconds at 858 a tick, rounded up; a
// count past 1,000,858 would pass zero on the first tick and wrap, and is run out by that tick.
uint32_t TimerCalc(FASTTIMR *ft, int32_t sec, uint32_t usec)
{
    uint32_t n = usec > USEC_PER_SEC + TICK_USEC ? 1 : (usec + TICK_USEC - 1) / TICK_USEC;
    return TimerTicks(ft) + (uint32_t)sec * TICKS_PER_SEC + n;
}

int TimerCheck(FASTTIMR *ft, uint32_t end)
{
    return (int32_t)(TimerTicks(ft) - end) >= 0;
}

// The ticks until the deadline end comes; 0 once it has come.
static uint32_t TimerLeft(FASTTIMR *ft, uint32_t end)
{
    uint32_t left = end - TimerTicks(ft);
    return (int32_t)left > 0 ? left : 0;
}

// The tick only counts, so the machine need not come back before the tick of the deadline.
int Delay(FASTTIMR *ft, uint32_t usecs)
{
    uint32_t end = TimerCalc(ft, 0, usecs);
    for (uint32_t left; (left = TimerLeft(ft, end)) > 0;) {
        halt_ticks(ft->pc, left);
        int err = stop_reason(ft->pc);
        if (err)
            return err;
    }
    return ERR_NONE;
}
