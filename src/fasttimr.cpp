// The fast clock: timer channel 0 at divisor 1024 (858 microseconds a tick), four software timers
// counted down on every tick, and every 64th tick handed on to the handler that was there before.
#include <stdlib.h>

#include "fasttimr.h"
#include "platform/pc.h"
#include "platform/platform.h"

#define NTIMERS         4
#define FAST_DIVISOR    0x0400
#define TICK_USEC       858UL
#define USEC_PER_SEC    1000000UL
#define TICKS_PER_CHAIN 64
#define PIT_TIMER0_MODE (PIT_SEL_TIMER0 | PIT_RW_LOHI | PIT_MODE_SQUARE | PIT_BINARY)

static FASTCLOK timers[NTIMERS];
static int fastclock_on;
static farptr oldfunc;

static void program_timer0(uint16_t divisor)
{
    outb(PORT_PIT_MODE, PIT_TIMER0_MODE);
    outb(PORT_PIT_COUNTER0, divisor & 0xFF);
    outb(PORT_PIT_COUNTER0, divisor >> 8);
}

int start_fastclock(void)
{
    if (fastclock_on)
        return -1;
    disable();
    oldfunc = getvect(VEC_TIMER);
    setvect(VEC_TIMER, irq_entry(handle_timer));
    program_timer0(FAST_DIVISOR);
    for (int n = 0; n < NTIMERS; n++) {
        timers[n].sec = 0;
        timers[n].usec = 0;
    }
    atexit(stop_fastclock);
    enable();
    fastclock_on = 1;
    return 0;
}

void stop_fastclock(void)
{
    if (!fastclock_on)
        return;
    disable();
    setvect(VEC_TIMER, oldfunc);
    program_timer0(0);      // 0 stands for 65536: the standard rate
    enable();
    fastclock_on = 0;
}

void handle_timer(void)
{
    static int callmod;

    for (int n = 0; n < NTIMERS; n++) {
        FASTCLOK *t = &timers[n];
        if (t->sec != 0 && t->usec == 0) {
            t->sec--;
            t->usec = USEC_PER_SEC;
        }
        if (t->usec == 0 && t->sec == 0)
            continue;
        t->usec -= TICK_USEC;
        if (t->usec > USEC_PER_SEC)     // passed zero and wrapped
            t->usec = 0;
    }
    callmod = (callmod + 1) % TICKS_PER_CHAIN;
    if (callmod == 0)
        chain(oldfunc);
    else
        outb(PORT_PIC1_CMD, PIC_EOI);
}

void TimerSet(int n, int32_t sec, uint32_t usec)
{
    if (n < 0 || n >= NTIMERS)
        return;
    disable();
    timers[n].sec = sec;
    timers[n].usec = usec;
    enable();
}

void TimerSetStruct(int n, const FASTCLOK *t)
{
    if (n < 0 || n >= NTIMERS)
        return;
    disable();
    timers[n].sec = t->sec;
    timers[n].usec = t->usec;
    enable();
}

void TimerRead(int ntimer, FASTCLOK *t)
{
    if (ntimer < 0 || ntimer >= NTIMERS)
        return;
    disable();
    *t = timers[ntimer];
    enable();
}

int TimerZero(int n)
{
    if (n < 0 || n >= NTIMERS)
        return 0;
    disable();
    int zero = timers[n].sec == 0 && timers[n].usec == 0;
    enable();
    return zero;
}
