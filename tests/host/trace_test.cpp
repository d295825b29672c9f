// The VCD trace of a scripted run on the virtual clock: header, initial values, changes, exact times.
#include "pc_fixture.h"
#include "platform/machine.h"
#include "platform/pc.h"

namespace {

using Trace = pc_test;

// The mode byte selects low byte then high byte, so the two counter writes must keep this order:
// 1024 (0x0400) goes out as 0x00, then 0x04. A divisor of 0 makes the timer count 65536 clocks,
// its longest period.
void program_timer0(MACHINE *pc, uint16_t divisor)
{
    outb(pc, PORT_PIT_MODE, PIT_SEL_TIMER0 | PIT_RW_LOHI | PIT_MODE_SQUARE | PIT_BINARY);
    outb(pc, PORT_PIT_COUNTER0, divisor & 0xFF);
    outb(pc, PORT_PIT_COUNTER0, divisor >> 8);
}

TEST_F(Trace, RecordsEveryChangeInTheOrderOfTheWritesAtExactTimes)
{
    trace_capture trace;
    bring_up_virtual(trace.file());
    const uint16_t mcr = COM1_BASE + UART_MCR;

    outb(pc, mcr, UART_MCR_DTR);
    program_timer0(pc, 1024);
    setvect(pc, VEC_TIMER, irq_entry(pc, [](void *pc) { outb((MACHINE *)pc, PORT_PIC1_CMD, PIC_EOI); }, pc));
    halt(pc);                                                 // 1024 clocks: 858209.2 ns
    outb(pc, mcr, UART_MCR_DTR | UART_MCR_RTS);
    outb(pc, mcr, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);  // no line changes
    program_timer0(pc, 1024);                                   // nor does the divisor
    halt(pc);                                                 // 2048 clocks: 1716418.5 ns
    outb(pc, mcr, 0);
    // Putting the BIOS handler back gives the "0i" below, as INT08 shows whether the vector
    // differs from the one found at the start. The divisor of 0 that follows is traced as "r0",
    // not as 65536.
    setvect(pc, VEC_TIMER, BIOS_TIMER_HANDLER);
    program_timer0(pc, 0);
    halt(pc);                                                 // 2048 + 65536 clocks: 56641819.9 ns
    shut_down();

    // Times are cut to whole nanoseconds, not rounded: 56641819.9 is written as #56641819. Changes
    // at the same time share one time line, and the last time stands alone because nothing changes
    // after it.
    EXPECT_EQ(trace.text(),
              "$timescale 1 ns $end\n"
              "$scope module COM1 $end\n"
              "$var wire 1 a COM1_DTR $end\n"
              "$var wire 1 b COM1_RTS $end\n"
              "$upscope $end\n"
              "$scope module PC $end\n"
              "$var real 64 p PIT0 $end\n"
              "$var wire 1 i INT08 $end\n"
              "$upscope $end\n"
              "$enddefinitions $end\n"
              "#0\n"
              "$dumpvars\n"
              "0a\n"
              "0b\n"
              "r0 p\n"
              "0i\n"
              "$end\n"
              "1a\n"
              "r1024 p\n"
              "1i\n"
              "#858209\n"
              "1b\n"
              "#1716418\n"
              "0a\n"
              "0b\n"
              "0i\n"
              "r0 p\n"
              "#56641819\n");
}

TEST_F(Trace, HasAScopeForEachPresentPortAndStartsFromTheLinesAsFound)
{
    const struct {
        bool com1, com2;
        const char *scopes;
    } cases[] = {
        { false, false, "PC" },
        { true, false, "COM1 PC" },
        { false, true, "COM2 PC" },
        { true, true, "COM1 COM2 PC" },
    };
    for (const auto &c : cases) {
        trace_capture trace;
        pc_config config;
        // Each port starts with a different line up, DTR on COM1 and RTS on COM2, so that mixed-up
        // ports or lines would show in the initial values.
        if (c.com1)
            config.com[0] = std::make_unique<recording_line>(&writes, UART_MCR_DTR);
        if (c.com2)
            config.com[1] = std::make_unique<recording_line>(&writes, UART_MCR_RTS);
        config.trace = traced(trace.file());
        bring_up(std::move(config));
        shut_down();

        std::string text = trace.text(), scopes;
        // The step of one past each match lets the next search find the following scope; the name
        // runs from the end of the keyword to the next space.
        for (size_t at = 0; (at = text.find("$scope module ", at)) != std::string::npos; at++) {
            size_t name = at + sizeof "$scope module " - 1;
            scopes += (scopes.empty() ? "" : " ") + text.substr(name, text.find(' ', name) - name);
        }
        EXPECT_EQ(scopes, c.scopes);
        std::string dumpvars = text.substr(text.find("$dumpvars"));
        EXPECT_EQ(dumpvars.find("1a\n0b\n") != std::string::npos, c.com1);
        // COM2's wires are c and d even when COM1 is absent: the letters belong to the port, not
        // to the order of declaration.
        EXPECT_EQ(dumpvars.find("0c\n1d\n") != std::string::npos, c.com2);
    }
}

}
