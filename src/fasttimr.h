// The fast clock: the timer tick at 64 times the standard rate and the software timer counted by it.
#ifndef KELVANE_FASTTIMR_H
#define KELVANE_FASTTIMR_H

#include <stdint.h>

#include "fastclok.h"
#include "platform/machine.h"

// One fast clock, zeroed before its first start; one at a time is installed on the machine's timer.
typedef struct fasttimr_t {
    FASTCLOK timer;         // counted down on every tick; Delay's
    int callmod;            // ticks since the last one handed on, counted on from the clock's last run
    farptr oldfunc;         // the handler that vector 8 held before
} FASTTIMR;

// Installs ft on vector 8 and the fast rate on timer channel 0, its timer run out. Gives 0, or -1 when
// a fast clock is installed already (nothing changes then).
int start_fastclock(FASTTIMR *ft);
// Puts back the vector and the standard rate as they were before ft started; nothing when ft is not
// the clock installed.
void stop_fastclock(FASTTIMR *ft);

void TimerSet(FASTTIMR *ft, int32_t sec, uint32_t usec);
int TimerZero(FASTTIMR *ft);

// Returns when ft's timer, loaded with usecs microseconds (at most 1,000,000), has run out: ERR_NONE,
// or ERR_BREAK at once when the user asks for a break meanwhile.
int Delay(FASTTIMR *ft, uint32_t usecs);

// The tick handler on vector 8 while a fast clock is installed; never called by the program.
void handle_timer(void);

#endif
