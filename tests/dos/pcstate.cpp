// PCSTATE.COM: what the DOS tests compare before and after KELVANE.COM runs. It prints the DOS time
// of day in hundredths of a second, the far address on vector 8, the count of timer channel 0
// read just after an interrupt, which stands near the divisor: near 65536 at the standard rate, and
// the key waiting in the BIOS keyboard buffer, or "none".
#include <stdint.h>
#include <stdio.h>

#include "dos.h"
#include "platform/machine.h"
#include "platform/pc.h"

static MACHINE pc;         // the PC itself

static int32_t dos_time(void)
{
    uint16_t cx, dx;
    asm volatile("int $0x21" : "=c"(cx), "=d"(dx) : "a"(0x2C00));
    return (((cx >> 8) * 60 + (cx & 0xFF)) * 60 + (dx >> 8)) * 100 + (dx & 0xFF);
}

// The timer's count just after the next interrupt; the highest of a few, as another device's
// interrupt may end the wait as well.
static unsigned count_after_tick(void)
{
    unsigned highest = 0;
    for (int n = 0; n < 4; n++) {
        halt(&pc);
        disable(&pc);
        outb(&pc, PORT_PIT_MODE, PIT_SEL_TIMER0 | PIT_RW_LATCH);
        unsigned count = inb(&pc, PORT_PIT_COUNTER0);
        count |= inb(&pc, PORT_PIT_COUNTER0) << 8;
        enable(&pc);
        if (count > highest)
            highest = count;
    }
    return highest;
}

int main()
{
    printf("%d %x %d ", dos_time(), getvect(&pc, VEC_TIMER), count_after_tick());
    uint16_t key;
    bool none;
    asm volatile("int %2" : "=a"(key), "=@ccz"(none) : "i"(BIOS_KEYBOARD), "a"(0x0100));
    if (none)
        printf("none\n");
    else
        printf("%x\n", key);
    return 0;
}
