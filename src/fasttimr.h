// The fast clock: the timer tick at 64 times the standard rate, counted, and the waits on that count.
#ifndef KELVANE_FASTTIMR_H
#define KELVANE_FASTTIMR_H

#include <stdint.h>

#include "platform/machine.h"

// One fast clock of one machine, zeroed before its first start. The tick only counts; each wait keeps
// its own deadline on the count, so any number of them can wait at once.
typedef struct fasttimr_t {
    MACHINE *pc;
    uint32_t ticks;         // ticks counted while the clock is installed
    int callmod;            // ticks since the last one handed on, counted on from the clock's last run
    int on;                 // installed on the machine's vector 8
    farptr oldfunc;         // the handler that vector 8 held before
} FASTTIMR;

// Installs ft on vector 8 of pc and the fast rate on timer channel 0. Gives 0, or -1 when ft is
// installed already (nothing changes then).
int start_fastclock(FASTTIMR *ft, MACHINE *pc);
// Puts back the vector and the standard rate as they were before ft started; nothing when ft is not
// installed.
void stop_fastclock(FASTTIMR *ft);

// The deadline of a wait of sec seconds and usec microseconds (at most 1,000,000) from now: the tick
// on which a countdown of that time by 858 microseconds a tick would run out.
uint32_t TimerCalc(FASTTIMR *ft, int32_t sec, uint32_t usec);
// 1 once the deadline end has come, else 0.
int TimerCheck(FASTTIMR *ft, uint32_t end);

// Returns when usecs microseconds (at most 1,000,000) have been counted off: ERR_NONE, or at once
// what stop_reason gives when the machine's waits are to end.
int Delay(FASTTIMR *ft, uint32_t usecs);

// The tick handler on vector 8 while ft is installed; never called by the program.
void handle_timer(void *ft);

#endif
