// The tick check at work: a handler that allocates or prints while the model handles a tick ends the
// process, on either clock; the program run on the real clock under the check sends as it always does.
#include <stdio.h>
#include <stdlib.h>

#include "harness.h"
#include "pc_fixture.h"
#include "platform/machine.h"
#include "platform/pc.h"

namespace {

int handled_ticks;

void allocating_handler(void *pc)
{
    void *volatile p = malloc(16);
    free(p);
    outb((MACHINE *)pc, PORT_PIC1_CMD, PIC_EOI);
}

void printing_handler(void *pc)
{
    fprintf(stderr, "tick %d\n", handled_ticks++);
    outb((MACHINE *)pc, PORT_PIC1_CMD, PIC_EOI);
}

void run_one_tick(bool real_clock, void (*handler)(void *))
{
    pc_config config;
    config.real_clock = real_clock;
    std::string error;
    MACHINE *pc = pc_bring_up(std::move(config), &error);
    ASSERT_TRUE(pc) << error;
    setvect(pc, VEC_TIMER, irq_entry(pc, handler, pc));
    halt(pc);
    pc_shut_down(pc);
}

// The formatted output functions are the checked forms (__fprintf_chk) where the build fortifies them.
TEST(TickCheck, AHandlerThatAllocatesOrPrintsInTheTickEndsTheProcessOnEitherClock)
{
    for (bool real_clock : { false, true }) {
        SCOPED_TRACE(real_clock ? "real clock" : "virtual clock");
        run_one_tick(real_clock, [](void *pc) { outb((MACHINE *)pc, PORT_PIC1_CMD, PIC_EOI); });
        EXPECT_DEATH(run_one_tick(real_clock, allocating_handler), "tick check: malloc\\(\\) called while a tick");
        EXPECT_DEATH(run_one_tick(real_clock, printing_handler), "tick check: [_a-z]*printf[_a-z]*\\(\\) called while");
    }
}

// The whole program under the check, on the real clock: the model's interrupt controller and BIOS
// tick, and the program's own handler, some 3800 ticks of them, run by the clock's thread.
TEST(TickCheck, TheProgramOnTheRealClockTakesNoLockAllocatesNothingAndUsesNoStdioInTheTick)
{
    run_options opts;
    opts.program = TICK_CHECKED_PROGRAM;
    opts.args = { "1", "a1", "on" };
    opts.env = { { "KELVANE_CLOCK", "real" } };
    run_result r = run_kelvane(opts);
    EXPECT_EQ(r.err.find("tick check"), std::string::npos) << r.err;
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "\nkelvane version 1.3\nHouse A, unit 1,  ON\n");
    EXPECT_EQ(event_summary(r.tr.decode("COM1", { 0, 0 })), "R 6000 6000");
}

}  // namespace
