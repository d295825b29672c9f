// PARENT.COM: runs a program as a DOS parent does (function 4Bh) and reports what the child left
// behind, with the vectors as they are at its exit call, before DOS puts back 22h to 24h from the
// PSP. It can run the child in a free hole of a given size with a patterned block just above it,
// and can sit on vector 8 under the child: to raise INT 1Bh, as the BIOS does on Ctrl-Break, or to
// store the key that the BIOS stores for Ctrl-Break (breakkey) without INT 1Bh, or to raise INT 24h,
// as DOS does on a critical error (unfailing: one on drive C: that may not fail its call, with a
// handler of PARENT's on 24h that answers Retry), or to enable interrupts inside the tick that
// the child hands on, so that the child's next tick nests. It can fail the child's first call of DOS
// function 43h or 3Fh with "access denied", and can give the child a command tail whose count says
// 255: blanks and its arguments, 127 characters, with no carriage return. It ends with the child's
// exit code.
//
//     PARENT <hole paragraphs, hex; 0 for none>
//            <run|break|breakkey|critical|unfailing|nest|fail43|fail3f|tail255> <program> [<argument> ...]
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "dos.h"
#include "platform/machine.h"
#include "platform/pc.h"

static MACHINE pc;         // the PC itself

#define ENV_ROOM        0x100   // a free block below the hole, where DOS puts the child's environment
#define PATTERN_MAX     0x1000  // the paragraphs above the hole that a program's 64 KiB can reach
#define BREAK_TICKS     36      // about two seconds of BIOS ticks
#define MCB_BYTES       16
#define VEC_DOS         0x21    // DOS's services
// A critical error as DOS reports it: reading drive A, Fail, Retry and Ignore allowed, not ready.
#define CRITICAL_AH     0x38
#define CRITICAL_AH_NO_FAIL 0x30    // the same with Retry and Ignore allowed, Fail not
#define CRITICAL_DRIVE  0
#define CRITICAL_DRIVE_C 2
#define CRITICAL_NOT_READY 0x02     // the error code in DI

struct exec_block {
    uint16_t env;               // 0: a copy of the parent's
    uint16_t tail_off, tail_seg;
    uint16_t fcb1_off, fcb1_seg;
    uint16_t fcb2_off, fcb2_seg;
} __attribute__((packed));

// Shared with exitwatch.S.
extern "C" {
void exit_watch(void);
void retry_critical(void);
farptr exit_watch_next;
volatile uint8_t exit_seen;
uint8_t fail_function;          // the function whose next call fails; 0 for none
farptr ivt_at_exit[256];
}

// The vectors that the child must leave as it found them, and what it found.
static const uint8_t WATCHED[] = { VEC_TIMER, VEC_BIOS_BREAK, VEC_CTRL_BREAK, VEC_CRITICAL_ERROR };
#define CRITICAL_FOUND 3
static farptr found[sizeof WATCHED];

static farptr old_timer;
static volatile int break_ticks, nested;
static int nesting;
static volatile int critical_answer = -1, critical_by_child;
static uint8_t critical_ah = CRITICAL_AH, critical_drive = CRITICAL_DRIVE;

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

static void raise_break_tick(void *)
{
    chain(&pc, old_timer);
    if (++break_ticks == BREAK_TICKS)
        asm volatile("int %0" : : "i"(VEC_BIOS_BREAK) : "memory");
}

// The key through the BIOS's function 05h, which stores a key in the keyboard buffer.
static void store_break_key_tick(void *)
{
    chain(&pc, old_timer);
    uint16_t ax;
    if (++break_ticks == BREAK_TICKS)
        asm volatile("int %1"
                     : "=a"(ax)
                     : "i"(BIOS_KEYBOARD), "a"(0x0500), "c"(KEY_CTRL_BREAK)
                     : "memory", "cc");
}

// A vector read from the table itself, as DOS is not to be called from an interrupt.
static farptr ivt_vector(uint8_t vec)
{
    farptr v = 0;
    for (int k = 0; k < 4; k++)
        v |= (farptr)peek(0, 4 * vec + k) << 8 * k;
    return v;
}

// What the handler on vector 24h answers, and whether it is the child's, not the one it found.
static void raise_critical_tick(void *)
{
    chain(&pc, old_timer);
    if (++break_ticks != BREAK_TICKS)
        return;
    critical_by_child = ivt_vector(VEC_CRITICAL_ERROR) != found[CRITICAL_FOUND];
    uint16_t ax;
    asm volatile("int %1"
                 : "=a"(ax)
                 : "i"(VEC_CRITICAL_ERROR), "a"(critical_ah << 8 | critical_drive), "D"(CRITICAL_NOT_READY)
                 : "memory", "cc");
    critical_answer = ax & 0xFF;
}

// The BIOS's tick first, with its end of interrupt; then interrupts on until the next one comes,
// which nests in this one. When this handler runs through the child's, the next tick is the child's;
// one of this handler's own that comes so is only handed on.
static void nest_tick(void *)
{
    chain(&pc, old_timer);
    if (nesting)
        return;
    nesting = 1;
    uint16_t vector_seg = ivt_vector(VEC_TIMER) >> 16;
    halt(&pc);
    disable(&pc);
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
        printf("\nusage: PARENT <hole> <run|break|breakkey|critical|unfailing|nest|fail43|fail3f|tail255>"
               " <program> [<argument> ...]\n");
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
    if (strcasecmp(argv[2], "tail255") == 0) {
        // The arguments moved to the end, so that the last one ends with the 127th character.
        int shift = sizeof tail - 1 - n;
        for (int k = sizeof tail - 1; k > 0; k--)
            tail[k] = k > shift ? tail[k - shift] : ' ';
        tail[0] = (char)0xFF;
    }
    if (strcasecmp(argv[2], "fail43") == 0)
        fail_function = 0x43;
    if (strcasecmp(argv[2], "fail3f") == 0)
        fail_function = 0x3F;
    uint16_t cs = code_segment();
    exec_block block = { 0, (uint16_t)(uintptr_t)tail, cs, 0x5C, cs, 0x6C, cs };

    int unfailing = strcasecmp(argv[2], "unfailing") == 0;
    void (*tick)(void *) = strcasecmp(argv[2], "break") == 0                   ? raise_break_tick
                         : strcasecmp(argv[2], "breakkey") == 0                ? store_break_key_tick
                         : strcasecmp(argv[2], "critical") == 0 || unfailing ? raise_critical_tick
                         : strcasecmp(argv[2], "nest") == 0                  ? nest_tick : 0;
    farptr dos_critical = getvect(&pc, VEC_CRITICAL_ERROR);
    if (unfailing) {
        critical_ah = CRITICAL_AH_NO_FAIL;
        critical_drive = CRITICAL_DRIVE_C;
        setvect(&pc, VEC_CRITICAL_ERROR, (farptr)cs << 16 | (uint16_t)(uintptr_t)retry_critical);
    }
    if (tick) {
        disable(&pc);
        old_timer = getvect(&pc, VEC_TIMER);
        setvect(&pc, VEC_TIMER, irq_entry(&pc, tick, nullptr));
        enable(&pc);
    }
    for (size_t k = 0; k < sizeof WATCHED; k++)
        found[k] = getvect(&pc, WATCHED[k]);
    exit_watch_next = getvect(&pc, VEC_DOS);
    setvect(&pc, VEC_DOS, (farptr)cs << 16 | (uint16_t)(uintptr_t)exit_watch);
    int error = dos_exec(argv[3], &block);
    setvect(&pc, VEC_DOS, exit_watch_next);
    setvect(&pc, VEC_CRITICAL_ERROR, dos_critical);
    if (tick) {
        disable(&pc);
        setvect(&pc, VEC_TIMER, old_timer);
        enable(&pc);
    }
    if (error) {
        printf("\nexec error %d\n", error);
        return 2;
    }
    int code = child_exit_code();      // DOS gives it once
    printf("\nexit code %d", code);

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
    if (tick == raise_critical_tick)
        printf("\ncritical error answered %d by %s", critical_answer,
               critical_by_child ? "the child's handler" : "the handler it found");
    int kept = exit_seen;
    for (size_t k = 0; k < sizeof WATCHED; k++)
        kept &= ivt_at_exit[WATCHED[k]] == found[k];
    printf("\nvectors 8, 1Bh, 23h and 24h at its exit call: %s\n",
           !exit_seen ? "no exit call" : kept ? "as it found them" : "changed");
    return code;
}
