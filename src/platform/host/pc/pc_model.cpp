// The PC model: each device a small struct mirroring its registers, with its power-on reset; port I/O
// dispatched by port number; the program's access layer on top. Everything the tick reaches (the
// interrupt controller, the vector table, the BIOS data area, the program's handler) may run in the
// real clock's signal handler, so that path takes no locks, allocates nothing and uses no stdio; the
// tests' tick check holds it to that while pc_in_tick() answers true.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/host/pc/pc_clock.h"
#include "platform/host/pc/pc_model.h"
#include "platform/host/pc/vcd_trace.h"
#include "platform/machine.h"
#include "platform/pc.h"

namespace {

// The one interrupt entry that irq_entry hands out, in the program's segment.
const farptr PROGRAM_IRQ_ENTRY = 0x10000200;   // 1000:0200
const uint8_t MCR_LINES = UART_MCR_DTR | UART_MCR_RTS;
// The signals that end the process by default and that the model takes over while it is up, unless
// they were ignored when it came (as nohup leaves SIGHUP): each ends the run through the program's exit
// path, which restores the machine and the lines. The break signals end it as a break does; the others
// are raised again at the very end with their default action, so that the parent sees them. SIGPIPE and
// SIGXFSZ are ignored, so that a write fails instead. The faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGSYS, SIGABRT) keep their default action: after one, no code of the program can be
// trusted to run, and the model's own faults end it with abort.
const int BREAK_SIGNALS[] = { SIGINT, SIGTERM, SIGHUP };
const int OTHER_ENDING_SIGNALS[] = { SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL,
                                     SIGPWR, SIGSTKFLT };

struct cpu_state {
    bool iflag;                 // the interrupt flag

    void reset() { iflag = true; }
};

// The master 8259; only IRQ0 is wired to anything.
struct pic_8259 {
    bool irr;                   // IRQ0 requested and not yet taken
    bool isr;                   // IRQ0 in service, until an end of interrupt
    uint64_t eois;              // ends of interrupt seen on the command port

    void reset()
    {
        irr = isr = false;
        eois = 0;
    }

    void write_command(uint8_t value)
    {
        if (value != PIC_EOI)
            return;
        isr = false;
        eois++;
    }
};

// Channel 0 of the 8253. The counter itself is the clock's: this is what the program writes to it.
struct pit_channel0 {
    uint8_t access;             // the read/write field of the last control word
    bool high_next;             // low-then-high access: the low byte has come, the high one is next
    uint8_t low;
    uint16_t divisor;           // the divisor last written; 0 stands for 65536

    void reset()
    {
        access = PIT_RW_LOHI;
        high_next = false;
        low = 0;
        divisor = 0;
    }

    uint32_t period() const { return divisor ? divisor : PIT_PERIOD_MAX; }

    // Control words for other counters and the latch command touch nothing that is modelled.
    void write_control(uint8_t value)
    {
        if ((value & PIT_SEL_MASK) != PIT_SEL_TIMER0 || (value & PIT_RW_MASK) == PIT_RW_LATCH)
            return;
        access = value & PIT_RW_MASK;
        high_next = false;
    }

    // One byte of the count; answers whether it completed a divisor.
    bool write_count(uint8_t value)
    {
        switch (access) {
        case PIT_RW_LO:
            divisor = value;
            return true;
        case PIT_RW_HI:
            divisor = (uint16_t)(value << 8);
            return true;
        default:
            if (!high_next) {
                low = value;
                high_next = true;
                return false;
            }
            divisor = (uint16_t)(low | value << 8);
            high_next = false;
            return true;
        }
    }
};

// An 8250's modem control register and what stands behind the port's lines.
struct uart_8250 {
    line_endpoint *line;        // none: no such port
    uint8_t mcr;

    void reset() { mcr = line ? line->initial_lines() & MCR_LINES : 0; }
};

// Segment 0x40 as the BIOS leaves it; only the serial port table and the tick count are filled in.
struct bios_data_area {
    uint8_t bytes[256];

    void reset(const uart_8250 uart[2])
    {
        memset(bytes, 0, sizeof bytes);
        set_word(BDA_COM_BASE, uart[0].line ? COM1_BASE : 0);
        set_word(BDA_COM_BASE + 2, uart[1].line ? COM2_BASE : 0);
    }

    // Offsets wrap around within the segment's 256 bytes.
    uint16_t word(uint8_t offset) const { return (uint16_t)(bytes[offset] | bytes[(uint8_t)(offset + 1)] << 8); }
    uint32_t dword(uint8_t offset) const { return word(offset) | (uint32_t)word((uint8_t)(offset + 2)) << 16; }

    void set_word(uint8_t offset, uint16_t value)
    {
        bytes[offset] = (uint8_t)value;
        bytes[(uint8_t)(offset + 1)] = (uint8_t)(value >> 8);
    }

    void set_dword(uint8_t offset, uint32_t value)
    {
        set_word(offset, (uint16_t)value);
        set_word((uint8_t)(offset + 2), (uint16_t)(value >> 16));
    }
};

struct pc_model {
    cpu_state cpu;
    pic_8259 pic;
    pit_channel0 pit;
    uart_8250 uart[2];
    bios_data_area bda;
    farptr vectors[256];
    void (*entry_handler)(void);        // what the program's interrupt entry runs
    std::unique_ptr<line_endpoint> lines[2];
    std::unique_ptr<vcd_trace> trace;
    std::unique_ptr<pc_clock> clock;
    bool async_ticks;                   // the real clock's tick, which may come between two steps
    bool signal_taken[NSIG];            // by the model, with the action found in old_actions
    struct sigaction old_actions[NSIG];
};

pc_model *pc;
volatile sig_atomic_t break_asked;
volatile sig_atomic_t ending_signal;    // the first signal not a break that ended the run; 0 for none
vcd_trace *volatile tracing;            // the trace, for a break to give up
bool trace_failed;
volatile sig_atomic_t in_interrupt;     // a handler is running as the processor takes an interrupt

// A fault of the program against the machine: reported, then abort. May run in the tick's signal
// handler, so it writes with write() alone.
[[noreturn]] void fault(const char *what, const char *detail = "")
{
    const char *parts[] = { "kelvane: PC model fault: ", what, detail, "\n" };
    for (const char *p : parts)
        if (write(STDERR_FILENO, p, strlen(p)) < 0)
            break;
    abort();
}

pc_model &model()
{
    if (!pc)
        fault("the program reached for the machine while no PC model is up");
    return *pc;
}

// Holds the tick back, and answers whether it was held back already. Only the real clock's tick can
// come between two steps of the main flow: the virtual clock is not asked, which spares a call on
// every port access and every tick.
bool hold_ticks(pc_model &m)
{
    return !m.async_ticks || m.clock->block_ticks();
}

void release_ticks(pc_model &m)
{
    if (m.async_ticks)
        m.clock->unblock_ticks();
}

// One access of the model from the main flow, which no tick comes in the middle of.
class bus_cycle {
public:
    bus_cycle() : held_(hold_ticks(model())) {}
    ~bus_cycle()
    {
        if (!held_)
            release_ticks(*pc);
    }
    bus_cycle(const bus_cycle &) = delete;
    bus_cycle &operator=(const bus_cycle &) = delete;

private:
    bool held_;
};

// value as that many hexadecimal digits into text, which holds one more character.
const char *hex_text(uint32_t value, int digits, char *text)
{
    static const char hex[] = "0123456789ABCDEF";
    for (int n = 0; n < digits; n++)
        text[n] = hex[value >> 4 * (digits - 1 - n) & 0xF];
    text[digits] = 0;
    return text;
}

// The far address as "SSSS:OOOO" into text, which holds at least 10 characters.
const char *far_text(farptr address, char *text)
{
    hex_text(address >> 16, 4, text);
    text[4] = ':';
    hex_text(address & 0xFFFF, 4, text + 5);
    return text;
}

// The model's BIOS tick handler: counts the time of day and sends the end of interrupt.
void bios_timer_tick()
{
    bios_data_area &bda = pc->bda;
    uint32_t ticks = bda.dword(BDA_TIMER_COUNTER) + 1;
    if (ticks >= BDA_TICKS_PER_DAY) {
        ticks = 0;
        bda.bytes[BDA_TIMER_ROLLOVER] = 1;
    }
    bda.set_dword(BDA_TIMER_COUNTER, ticks);
    outb(PORT_PIC1_CMD, PIC_EOI);
}

void run_handler(farptr handler)
{
    if (handler == BIOS_TIMER_HANDLER) {
        bios_timer_tick();
    } else if (handler == PROGRAM_IRQ_ENTRY && pc->entry_handler) {
        pc->entry_handler();
    } else {
        char text[10];
        fault("no handler the model knows at ", far_text(handler, text));
    }
}

// Runs a handler as the processor takes an interrupt: with the interrupt flag clear, restored after.
void interrupt(farptr handler)
{
    bool iflag = pc->cpu.iflag;
    sig_atomic_t nested = in_interrupt;
    pc->cpu.iflag = false;
    in_interrupt = 1;
    run_handler(handler);
    in_interrupt = nested;
    pc->cpu.iflag = iflag;
}

// Takes IRQ0 whenever the interrupt flag and the interrupt controller let it through.
void deliver()
{
    pc_model &m = *pc;
    while (m.cpu.iflag && m.pic.irr && !m.pic.isr) {
        m.pic.irr = false;
        m.pic.isr = true;
        interrupt(m.vectors[VEC_TIMER]);
    }
}

// The clock's tick on the interrupt request line.
void irq0()
{
    model().pic.irr = true;
    deliver();
}

const trace_wire DTR_WIRE[2] = { WIRE_COM1_DTR, WIRE_COM2_DTR };
const trace_wire RTS_WIRE[2] = { WIRE_COM1_RTS, WIRE_COM2_RTS };

void write_mcr(int com, uint8_t value)
{
    uart_8250 &uart = pc->uart[com];
    if (!uart.line)
        return;
    uint8_t old = uart.mcr;
    uart.mcr = value;
    uint8_t changed = (old ^ value) & MCR_LINES;
    if (!changed)
        return;
    uint64_t ns = pc->clock->now_ns();
    if (pc->trace && (changed & UART_MCR_DTR))
        pc->trace->change(ns, DTR_WIRE[com], value & UART_MCR_DTR ? 1 : 0);
    if (pc->trace && (changed & UART_MCR_RTS))
        pc->trace->change(ns, RTS_WIRE[com], value & UART_MCR_RTS ? 1 : 0);
    if (!uart.line->write(ns, old, value))
        break_asked = 1;        // the port can no longer be driven: the run breaks off as at a console break
}

uint8_t read_mcr(int com)
{
    const uart_8250 &uart = pc->uart[com];
    return uart.line ? uart.mcr : 0xFF;
}

void write_pit_count(uint8_t value)
{
    pit_channel0 &pit = pc->pit;
    uint16_t old = pit.divisor;
    if (!pit.write_count(value))
        return;
    if (pc->trace && pit.divisor != old)
        pc->trace->change(pc->clock->now_ns(), WIRE_PIT0, pit.divisor);
    pc->clock->set_period(pit.period());
}

bool is_break_signal(int sig)
{
    for (int b : BREAK_SIGNALS)
        if (sig == b)
            return true;
    return false;
}

// A write of the trace that waits for a reader who has stopped would hold off the end of the run: once
// the run is to end, no write of the trace waits.
void on_ending_signal(int sig)
{
    if (!is_break_signal(sig) && !ending_signal)
        ending_signal = sig;
    break_asked = 1;
    if (vcd_trace *t = tracing)
        t->give_up();
}

void take_signal(pc_model &m, int sig)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_ending_signal;
    sa.sa_flags = 0;        // a break ends a blocking open or read (a FIFO) with EINTR, so the program sees it
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, nullptr, &m.old_actions[sig]) != 0 || m.old_actions[sig].sa_handler == SIG_IGN)
        return;
    m.signal_taken[sig] = sigaction(sig, &sa, nullptr) == 0;
}

void take_ending_signals(pc_model &m)
{
    break_asked = 0;
    ending_signal = 0;
    for (int sig : BREAK_SIGNALS)
        take_signal(m, sig);
    for (int sig : OTHER_ENDING_SIGNALS)
        take_signal(m, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        take_signal(m, sig);
}

void release_ending_signals(pc_model &m)
{
    for (int sig = 1; sig < NSIG; sig++)
        if (m.signal_taken[sig])
            sigaction(sig, &m.old_actions[sig], nullptr);
}

}

void pc_bring_up(pc_config config)
{
    if (pc)
        fault("a PC model was brought up while another one is up");
    pc = new pc_model();
    pc_model &m = *pc;
    bool present[2];
    for (int com = 0; com < 2; com++) {
        m.lines[com] = std::move(config.com[com]);
        m.uart[com].line = m.lines[com].get();
        m.uart[com].reset();
        present[com] = m.uart[com].line != nullptr;
    }
    m.cpu.reset();
    m.pic.reset();
    m.pit.reset();
    m.bda.reset(m.uart);
    m.vectors[VEC_TIMER] = BIOS_TIMER_HANDLER;
    m.entry_handler = nullptr;
    if (config.trace) {
        uint32_t initial[TRACE_WIRES] = {};
        for (int com = 0; com < 2; com++) {
            initial[DTR_WIRE[com]] = m.uart[com].mcr & UART_MCR_DTR ? 1 : 0;
            initial[RTS_WIRE[com]] = m.uart[com].mcr & UART_MCR_RTS ? 1 : 0;
        }
        initial[WIRE_PIT0] = m.pit.divisor;
        m.trace = std::make_unique<vcd_trace>(config.trace, present, initial);
    }
    tracing = m.trace.get();
    take_ending_signals(m);
    m.clock = config.real_clock ? make_real_clock(irq0, &break_asked) : make_virtual_clock(irq0);
    m.async_ticks = config.real_clock;
    trace_failed = false;
}

void pc_shut_down(void)
{
    pc_model &m = model();
    uint64_t ns = m.clock->now_ns();
    m.clock.reset();
    for (auto &line : m.lines)
        if (line)
            line->finish(ns);
    if (m.trace && !m.trace->close(ns))
        trace_failed = true;
    tracing = nullptr;
    release_ending_signals(m);      // last: a signal until here still ends the run through its exit path
    delete pc;
    pc = nullptr;
}

uint64_t pc_now_ns(void)
{
    return model().clock->now_ns();
}

uint64_t pc_eoi_count(void)
{
    bus_cycle cycle;
    return pc->pic.eois;
}

uint8_t pc_bda_byte(uint8_t offset)
{
    bus_cycle cycle;
    return pc->bda.bytes[offset];
}

uint32_t pc_bda_dword(uint8_t offset)
{
    bus_cycle cycle;
    return pc->bda.dword(offset);
}

void pc_set_bda_dword(uint8_t offset, uint32_t value)
{
    bus_cycle cycle;
    pc->bda.set_dword(offset, value);
}

uint16_t serial_base(int com)
{
    if (com < 1 || com > 4)
        return 0;
    bus_cycle cycle;
    return pc->bda.word((uint8_t)(BDA_COM_BASE + 2 * (com - 1)));
}

uint8_t inb(uint16_t port)
{
    bus_cycle cycle;
    switch (port) {
    case COM1_BASE + UART_MCR:
        return read_mcr(0);
    case COM2_BASE + UART_MCR:
        return read_mcr(1);
    default:
        return 0xFF;            // no register the model has answers: the bus floats high
    }
}

void outb(uint16_t port, uint8_t value)
{
    bus_cycle cycle;
    switch (port) {
    case PORT_PIC1_CMD:
        pc->pic.write_command(value);
        deliver();              // a tick latched while IRQ0 was in service
        break;
    case PORT_PIT_COUNTER0:
        write_pit_count(value);
        break;
    case PORT_PIT_MODE:
        pc->pit.write_control(value);
        break;
    case COM1_BASE + UART_MCR:
        write_mcr(0, value);
        break;
    case COM2_BASE + UART_MCR:
        write_mcr(1, value);
        break;
    default:
        char text[5];
        fault("a write to a port the model does not have, ", hex_text(port, 4, text));
    }
}

farptr getvect(uint8_t vec)
{
    bus_cycle cycle;
    return pc->vectors[vec];
}

void setvect(uint8_t vec, farptr handler)
{
    bus_cycle cycle;
    bool was_other = pc->vectors[vec] != BIOS_TIMER_HANDLER, is_other = handler != BIOS_TIMER_HANDLER;
    pc->vectors[vec] = handler;
    if (vec == VEC_TIMER && pc->trace && is_other != was_other)
        pc->trace->change(pc->clock->now_ns(), WIRE_INT08, is_other);
}

farptr irq_entry(void (*handler)(void))
{
    bus_cycle cycle;
    pc->entry_handler = handler;
    return PROGRAM_IRQ_ENTRY;
}

void chain(farptr handler)
{
    model();
    interrupt(handler);
}

void disable(void)
{
    pc_model &m = model();
    hold_ticks(m);
    m.cpu.iflag = false;
}

void enable(void)
{
    pc_model &m = model();
    hold_ticks(m);
    m.cpu.iflag = true;
    deliver();
    release_ticks(m);
}

void halt(void)
{
    pc_model &m = model();
    if (!m.cpu.iflag)
        fault("halt() with interrupts masked could never end");
    if (m.pic.isr)
        fault("halt() while IRQ0 is in service, with no end of interrupt sent, could never end");
    m.clock->wait();
}

bool pc_trace_failed(void)
{
    return trace_failed;
}

int pc_ending_signal(void)
{
    return ending_signal;
}

bool pc_in_tick(void)
{
    return in_interrupt || real_clock_ticking();
}

int console_break(void)
{
    return break_asked ? 1 : 0;
}
