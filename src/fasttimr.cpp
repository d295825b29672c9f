// The fast clock: timer channel 0 at divisor 1024 (858 microseconds a tick), a software timer counted
// down on every tick, and every 64th tick handed on to the handler that was there before.
#include <stddef.h>
#include <stdlib.h>

#include "errors.h"
#include "fasttimr.h"
#include "platform/machine.h"
#include "platform/pc.h"

#define FAST_DIVISOR    0x0400
#define TICK_USEC       858UL
#define USEC_PER_SEC    1000000UL
#define TICKS_PER_CHAIN 64
#define PIT_TIMER0_MODE (PIT_SEL_TIMER0 | PIT_RW_LOHI | PIT_MODE_SQUARE | PIT_BINARY)

static FASTTIMR *installed;     // the clock that the tick handler counts; the tick gives no argument

static void program_timer0(uint16_t divisor)
{
    outb(PORT_PIT_MODE, PIT_TIMER0_MODE);
    outb(PORT_PIT_COUNTER0, divisor & 0xFF);
    outb(PORT_PIT_COUNTER0, divisor >> 8);
}

// An end of the program with a clock still installed puts the machine back as well.
static void stop_installed(void)
{
    if (installed)
        stop_fastclock(installed);
}

int start_fastclock(FASTTIMR *ft)
{
    static int registered;

    if (installed)
        return -1;
    if (!registered) {
        atexit(stop_installed);
        registered = 1;
    }
    disable();
    ft->timer.sec = 0;
    ft->timer.usec = 0;
    installed = ft;
    ft->oldfunc = getvect(VEC_TIMER);
    setvect(VEC_TIMER, irq_entry(handle_timer));
    program_timer0(FAST_DIVISOR);
    enable();
    return 0;
}

void stop_fastclock(FASTTIMR *ft)
{
    if (installed != ft)
        return;
    disable();
    setvect(VEC_TIMER, ft->oldfunc);
    program_timer0(0);      // 0 stands for 65536: the standard rate
    installed = NULL;
    enable();
}

void handle_timer(void)
{
    FASTCLOK *t = &installed->timer;
    if (t->sec != 0 && t->usec == 0) {
        t->sec--;
        t->usec = USEC_PER_SEC;
    }
    if (t->usec != 0 || t->sec != 0) {
        t->usec -= TICK_USEC;
        if (t->usec > USEC_PER_SEC)     // passed zero and wrapped
            t->usec = 0;
    }
    installed->callmod = (installed->callmod + 1) % TICKS_PER_CHAIN;
    if (installed->callmod == 0)
        chain(installed->oldfunc);
    else
        outb(PORT_PIC1_CMD, PIC_EOI);
}

void TimerSet(FASTTIMR *ft, int32_t sec, uint32_t usec)
{
    disable();
    ft->timer.sec = sec;
    ft->timer.usec = usec;
    enable();
}

int TimerZero(FASTTIMR *ft)
{
    disable();
    int zero = ft->timer.sec == 0 && ft->timer.usec == 0;
    enable();
    return zero;
}

int Delay(FASTTIMR *ft, uint32_t usecs)
{
    TimerSet(ft, 0, usecs);
    while (!TimerZero(ft)) {
        halt();
        if (console_break())
            return ERR_BREAK;
    }
    return ERR_NONE;
}
