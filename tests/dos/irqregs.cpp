// IRQREGS.COM: the timer interrupt's entry keeps every register of the code it interrupts. The fast
// clock runs with a handler that uses all the general registers in 32 bits, while sentinel.S holds
// sentinel values in them and in DS and ES; it prints what it found.
#include <stdint.h>
#include <stdio.h>

#include "fasttimr.h"
#include "dos.h"
#include "platform/machine.h"

static MACHINE pc;         // the PC itself

#define WAKEUPS 400

// EAX, EBX, ECX, EDX, ESI, EDI, EBP, ESP (of which the upper half counts), DS, ES.
struct registers {
    uint32_t general[8];
    uint16_t ds, es;
};

extern "C" {
void hold_sentinels(uint16_t wakeups) __attribute__((regparm(0)));     // its argument on the stack
extern const registers sentinel_expected;
extern registers sentinel_seen;
extern uint16_t sentinel_left;
}

static volatile int ticks;

static FASTTIMR clock;

static void tick(void *)
{
    handle_timer(&clock);
    ticks++;
    asm volatile("movl $0x0BADF00D, %%eax\n\t"
                 "movl %%eax, %%ebx\n\t"
                 "movl %%eax, %%ecx\n\t"
                 "movl %%eax, %%edx\n\t"
                 "movl %%eax, %%esi\n\t"
                 "movl %%eax, %%edi"
                 : : : "eax", "ebx", "ecx", "edx", "esi", "edi");
}

int main()
{
    static const char *const names[] = { "EAX", "EBX", "ECX", "EDX", "ESI", "EDI", "EBP", "ESP" };
    start_fastclock(&clock, &pc);
    irq_entry(&pc, tick, nullptr);
    hold_sentinels(WAKEUPS);
    int wrong = 0;
    for (int k = 0; k < 8; k++) {
        uint32_t seen = sentinel_seen.general[k] & (k == 7 ? 0xFFFF0000 : 0xFFFFFFFF);
        if (seen != sentinel_expected.general[k]) {
            printf("\n%s %x", names[k], sentinel_seen.general[k]);
            wrong++;
        }
    }
    if (sentinel_seen.ds != sentinel_expected.ds || sentinel_seen.es != sentinel_expected.es) {
        printf("\nDS %x ES %x", sentinel_seen.ds, sentinel_seen.es);
        wrong++;
    }
    stop_fastclock(&clock);
    printf("\n%d ticks, %d wake-ups left, %d registers changed\n", ticks, sentinel_left, wrong);
    return 0;
}
