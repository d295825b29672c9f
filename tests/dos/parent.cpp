// PARENT.COM: runs a program as a DOS parent does (function 4Bh) and reports what the child left
// behind. It can run the child in a free hole of a given size with a patterned block just above it,
// and can sit on vector 8 under the child: to raise INT 1Bh, as the BIOS does on Ctrl-Break, or to
// enable interrupts inside the tick that the child hands on, so that the child's next tick nests.
//
//     PARENT <hole paragraphs, hex; 0 for none> <run|break|nest> <program> [<argument> ...]
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "platform/pc.h"
#include "platform/platform.h"

#define ENV_ROOM        0x100   // a free block below the hole, where DOS puts the child's environment
#define PATTERN_MAX     0x1000  // the paragraphs above the hole that a program's 64 KiB can reach
#define BREAK_TICKS     36      // about two seconds of BIOS ticks
#define MCB_BYTES       16
#define IVT_TIMER_SEG   (4 * VEC_TIMER + 2)     // 0000:0022, the segment of vector 8

struct exec_block {
    uint16_t env;               // 0: a copy of the parent's
    uint16_t tail_off, tail_seg;
    uint16_t fcb1_off, fcb1_seg;
    uint16_t fcb2_off, fcb2_seg;
} __attribute__((packed));

static farptr old_timer;
static volatile int break_ticks, nested;
static int nesting;

static uint16_t code_segment(void)
{
    uint16_t cs;
    asm("mov %%cs, %0" : "=r"(cs));
    return cs;
}

static uint8_t peek(uint16_t seg, uint16_t off)
{
    uint8_t v;
    asm volatile("pushw %%es\n\tmovw %1, %%es\n\tmovb %%es:(%%bx), %0\n\tpopw %%es"
                 : "=q"(v) : "r"(seg), "b"(off) : "memory");
    return v;
}

static void poke(uint16_t seg, uint16_t off, uint8_t v)
{
    asm volatile("pushw %%es\n\tmovw %0, %%es\n\tmovb %2, %%es:(%%bx)\n\tpopw %%es"
                 : : "r"(seg), "b"(off), "q"(v) : "memory");
}

static uint8_t pattern(uint16_t para, int k)
{
    return (uint8_t)(para * 31 + k * 7 + 0x5A);
}

// Function 48h: the segment of a new block, or 0 with the largest free block in *largest.
static uint16_t dos_alloc(uint16_t paras, uint16_t *largest)
{
    uint16_t ax, bx = paras;
    bool failed;
    asm volatile("int $0x21" : "=a"(ax), "+b"(bx), "=@ccc"(failed) : "a"(0x4800) : "memory");
    *largest = bx;
    return failed ? 0 : ax;
}

static int dos_free(uint16_t seg)
{
    uint16_t ax;
    bool failed;
    asm volatile("pushw %%es\n\tmovw %3, %%es\n\tint $0x21\n\tpopw %%es"
                 : "=a"(ax), "=@ccc"(failed) : "a"(0x4900), "r"(seg) : "memory");
    return failed ? ax : 0;
}

static int dos_resize(uint16_t seg, uint16_t paras)
{
    uint16_t ax;
    bool failed;
    asm volatile("pushw %%es\n\tmovw %3, %%es\n\tint $0x21\n\tpopw %%es"
                 : "=a"(ax), "=@ccc"(failed) : "a"(0x4A00), "r"(seg), "b"(paras) : "memory");
    return failed ? ax : 0;
}

static uint32_t saved_esp;

// Function 4Bh, load and run; DOS 2 keeps no register, so the stack is put back by hand.
static int dos_exec(const char *name, exec_block *block)
{
    uint16_t ax, dx = (uint16_t)(uintptr_t)name, bx = (uint16_t)(uintptr_t)block;
    bool failed;
    asm volatile("pushl %%ebp\n\t"
                 "pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "pushw %%ds\n\t"
                 "popw %%es\n\t"
                 "movl %%esp, %%cs:%[save]\n\t"
                 "int $0x21\n\t"
                 "movw %%cs, %%dx\n\t"
                 "movw %%dx, %%ss\n\t"
                 "movl %%cs:%[save], %%esp\n\t"
                 "popw %%es\n\t"
                 "popw %%ds\n\t"
                 "popl %%ebp"
                 : "=a"(ax), "+d"(dx), "+b"(bx), "=@ccc"(failed), [save] "+m"(saved_esp)
                 : "a"(0x4B00)
                 : "ecx", "esi", "edi", "memory");
    return failed ? ax : 0;
}

static int child_exit_code(void)
{
    uint16_t ax;
    asm volatile("int $0x21" : "=a"(ax) : "a"(0x4D00) : "memory", "cc");
    return ax & 0xFF;
}

static void raise_break_tick(void)
{
    chain(old_timer);
    if (++break_ticks == BREAK_TICKS)
        asm volatile("int %0" : : "i"(VEC_BIOS_BREAK) : "memory");
}

// The BIOS's tick first, with its end of interrupt; then interrupts on until the next one comes,
// which nests in this one. When this handler runs through the child's, the next tick is the child's;
// one of this handler's own that comes so is only handed on.
static void nest_tick(void)
{
    chain(old_timer);
    if (nesting)
        return;
    nesting = 1;
    uint16_t vector_seg = peek(0, IVT_TIMER_SEG) | peek(0, IVT_TIMER_SEG + 1) << 8;
    halt();
    disable();
    if (vector_seg != code_segment())
        nested++;
    nesting = 0;
}

static unsigned parse_hex(const char *s)
{
    unsigned v = 0;
    for (; *s; s++)
        v = v * 16 + (*s <= '9' ? *s - '0' : (*s | 0x20) - 'a' + 10);
    return v;
}

int main(int argc, char *argv[])
{
    if (argc < 4) {
        printf("\nusage: PARENT <hole> <run|break|nest> <program> [<argument> ...]\n");
        return 2;
    }
    uint16_t hole = parse_hex(argv[1]), largest;
    uint16_t env = 0, spacer = 0, below = 0, above = 0, above_size = 0;
    uint8_t mcb[MCB_BYTES];
    if (hole) {
        // The environment's room, a block that keeps it from merging with the hole, the hole, and
        // all the rest; then the block in between shrunk to one paragraph, which frees the hole.
        env = dos_alloc(ENV_ROOM, &largest);
        spacer = dos_alloc(2 + hole, &largest);
        dos_alloc(0xFFFF, &above_size);
        above = dos_alloc(above_size, &largest);
        below = spacer + 2;
        if (!env || !spacer || !above || above != below + hole + 1 || dos_resize(spacer, 1)) {
            printf("\nno hole of %x paragraphs below a block: %x %x %x\n", hole, env, below, above);
            return 2;
        }
        if (above_size > PATTERN_MAX)
            above_size = PATTERN_MAX;
        for (uint16_t p = 0; p < above_size; p++)
            for (int k = 0; k < 16; k++)
                poke(above + p, k, pattern(p, k));
        for (int k = 0; k < MCB_BYTES; k++)
            mcb[k] = peek(above - 1, k);
        dos_free(env);
    }

    static char tail[128];
    int n = 0;
    for (int a = 4; a < argc && n + 1 + (int)strlen(argv[a]) < 126; a++) {
        tail[1 + n++] = ' ';
        strcpy(tail + 1 + n, argv[a]);
        n += strlen(argv[a]);
    }
    tail[0] = n;
    tail[1 + n] = '\r';
    uint16_t cs = code_segment();
    exec_block block = { 0, (uint16_t)(uintptr_t)tail, cs, 0x5C, cs, 0x6C, cs };

    farptr old_break = getvect(VEC_BIOS_BREAK), old_dos_break = getvect(VEC_CTRL_BREAK);
    void (*tick)(void) = strcasecmp(argv[2], "break") == 0 ? raise_break_tick
                         : strcasecmp(argv[2], "nest") == 0 ? nest_tick : 0;
    if (tick) {
        disable();
        old_timer = getvect(VEC_TIMER);
        setvect(VEC_TIMER, irq_entry(tick));
        enable();
    }
    int error = dos_exec(argv[3], &block);
    if (tick) {
        disable();
        setvect(VEC_TIMER, old_timer);
        enable();
    }
    if (error) {
        printf("\nexec error %d\n", error);
        return 2;
    }
    printf("\nexit code %d", child_exit_code());

    if (hole) {
        // Offsets from the block's header, which stands just past the hole.
        int32_t changed = 0, first = -1, last = -1;
        for (int32_t at = 0; at < (int32_t)(above_size + 1) * 16; at++) {
            uint16_t p = at / 16, k = at % 16;
            if (p == 0 ? peek(above - 1, k) != mcb[k] : peek(above + p - 1, k) != pattern(p - 1, k)) {
                changed++;
                if (first < 0)
                    first = at;
                last = at;
            }
        }
        printf("\n%d bytes changed above the hole, from %d to %d; blocks freed: %s", (int)changed,
               (int)first, (int)last, dos_free(above) == 0 && dos_free(spacer) == 0 ? "yes" : "no");
    }
    if (tick == nest_tick)
        printf("\nticks of the child's nested in its own: %s", nested > 0 ? "some" : "none");
    printf("\nvectors 1Bh and 23h: %s\n",
           getvect(VEC_BIOS_BREAK) == old_break && getvect(VEC_CTRL_BREAK) == old_dos_break
               ? "as before" : "changed");
    return 0;
}
