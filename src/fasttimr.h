// The fast clock: the timer tick at 64 times the standard rate and four software timers counted by it.
#ifndef KELVANE_FASTTIMR_H
#define KELVANE_FASTTIMR_H

#include <stdint.h>

#include "fastclok.h"

int start_fastclock(void);
void stop_fastclock(void);

void TimerSet(int n, int32_t sec, uint32_t usec);
void TimerSetStruct(int n, const FASTCLOK *t);
void TimerRead(int ntimer, FASTCLOK *t);
int TimerZero(int n);

// The tick handler on vector 8 while the fast clock is installed; never called by the program.
void handle_timer(void);

#endif
