// The PC model: each device a small struct mirroring its registers, with its power-on reset; port I/O
// dispatched by port number; the program's access layer on top. One machine is one instance, and its
// bus is one lock: every access of the program holds it, and so does the real clock's thread while it
// raises a tick, so that no tick comes in the middle of an access. What a handler run as an interrupt
// reaches takes no further lock, allocates nothing and uses no stdio; the tests' tick check holds it
// to that while pc_in_tick() answers true. The bus records which thread holds it, and the machine
// whether that thread runs a handler as an interrupt: nothing of it is kept per thread or per process.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/host/pc/pc_clock.h"
#include "platform/host/pc/pc_model.h"
#include "platform/host/pc/vcd_trace.h"
#include "errors.h"
#include "platform/machine.h"
#include "platform/pc.h"

namespace {

// The one interrupt entry that irq_entry hands out, in the program's segment.
const farptr PROGRAM_IRQ_ENTRY = 0x10000200;   // 1000:0200
const uint8_t MCR_LINES = UART_MCR_DTR | UART_MCR_RTS;
const uint16_t BASES[COM_PORTS] = COM_BASES;

// The serial port (0 for COM1) whose modem control register port is; -1 for none.
int mcr_port(uint16_t port)
{
    for (int com = 0; com < COM_PORTS; com++)
        if (port == BASES[com] + UART_MCR)
            return com;
    return -1;
}

struct cpu_state {
    bool iflag;                 // the interrupt flag

    void reset() { iflag = true; }
};

// The master 8259; only IRQ0 is wired to anything.
struct pic_8259 {
    bool irr;                   // IRQ0 requested and not yet taken
    bool isr;                   // IRQ0 in service, until an end of interrupt
    bool reads_isr;             // the command port reads the in-service register, else the requests
    uint64_t eois;              // ends of interrupt seen on the command port

    void reset()
    {
        irr = isr = reads_isr = false;
        eois = 0;
    }

    void write_command(uint8_t value)
    {
        if (value == PIC_READ_IRR || value == PIC_READ_ISR)
            reads_isr = value == PIC_READ_ISR;
        if (value != PIC_EOI)
            return;
        isr = false;
        eois++;
    }

    uint8_t read_command() const { return reads_isr ? isr : irr; }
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

    void reset(const uart_8250 uart[COM_PORTS])
    {
        memset(bytes, 0, sizeof bytes);
        for (int com = 0; com < COM_PORTS; com++)
            set_word((uint8_t)(BDA_COM_BASE + 2 * com), uart[com].line ? BASES[com] : 0);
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

}  // namespace

struct machine_t {
    cpu_state cpu;
    pic_8259 pic;
    pit_channel0 pit;
    uart_8250 uart[COM_PORTS];
    bios_data_area bda;
    farptr vectors[256];
    void (*entry_handler)(void *);      // what the program's interrupt entry runs
    void *entry_opaque;
    std::unique_ptr<line_endpoint> lines[COM_PORTS];
    vcd_trace *trace;                   // the front end's; none: no trace
    std::atomic<bool> break_asked{ false };
    std::atomic<bool> lost{ false };    // a port's lines can no longer be driven
    pc_bus bus;
    bool in_interrupt;                  // under the bus: its holder runs a handler as the processor takes an interrupt
    std::unique_ptr<pc_clock> clock;    // after the bus, which it holds while it raises a tick
};

namespace {

// A fault of the program against the machine: reported, then abort. May run in a handler, so it
// writes with write() alone.
[[noreturn]] void fault(const char *what, const char *detail = "")
{
    const char *parts[] = { program_invocation_short_name, ": PC model fault: ", what, detail, "\n" };
    for (const char *p : parts)
        if (write(STDERR_FILENO, p, strlen(p)) < 0)
            break;
    abort();
}

MACHINE &model(MACHINE *pc)
{
    if (!pc)
        fault("the program reached for a machine that is not up");
    return *pc;
}

// One access of the model, which no tick comes in the middle of: the bus held, unless this thread
// holds it already (a handler that the model runs as an interrupt, or a tick raised while the bus is
// held).
class bus_cycle {
public:
    explicit bus_cycle(MACHINE *pc) : m_(model(pc)), lock_(m_.bus, std::defer_lock)
    {
        if (!m_.bus.held_here())
            lock_.lock();
    }
    bus_cycle(const bus_cycle &) = delete;
    bus_cycle &operator=(const bus_cycle &) = delete;

    MACHINE &m() { return m_; }
    std::unique_lock<pc_bus> &lock() { return lock_; }

private:
    MACHINE &m_;
    std::unique_lock<pc_bus> lock_;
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
void bios_timer_tick(MACHINE &m)
{
    bios_data_area &bda = m.bda;
    uint32_t ticks = bda.dword(BDA_TIMER_COUNTER) + 1;
    if (ticks >= BDA_TICKS_PER_DAY) {
        ticks = 0;
        bda.bytes[BDA_TIMER_ROLLOVER] = 1;
    }
    bda.set_dword(BDA_TIMER_COUNTER, ticks);
    outb(&m, PORT_PIC1_CMD, PIC_EOI);
}

void run_handler(MACHINE &m, farptr handler)
{
    if (handler == BIOS_TIMER_HANDLER) {
        bios_timer_tick(m);
    } else if (handler == PROGRAM_IRQ_ENTRY && m.entry_handler) {
        m.entry_handler(m.entry_opaque);
    } else {
        char text[10];
        fault("no handler the model knows at ", far_text(handler, text));
    }
}

// Runs a handler as the processor takes an interrupt: with the interrupt flag clear, restored after.
void interrupt(MACHINE &m, farptr handler)
{
    bool iflag = m.cpu.iflag;
    bool nested = m.in_interrupt;
    m.cpu.iflag = false;
    m.in_interrupt = true;
    run_handler(m, handler);
    m.in_interrupt = nested;
    m.cpu.iflag = iflag;
}

// Takes IRQ0 whenever the interrupt flag and the interrupt controller let it through, and tells the
// clock when it did.
void deliver(MACHINE &m)
{
    while (m.cpu.iflag && m.pic.irr && !m.pic.isr) {
        m.pic.irr = false;
        m.pic.isr = true;
        uint64_t ns = m.clock->now_ns();
        interrupt(m, m.vectors[VEC_TIMER]);
        m.clock->taken(ns);
    }
}

// The clock's tick on the interrupt request line, raised with the bus held: by the clock's thread, or
// by the halted program's. Answers whether the processor is ready for the next: the tick taken, its
// end of interrupt sent and interrupts enabled, as a halt needs them.
bool irq0(void *opaque)
{
    MACHINE &m = *(MACHINE *)opaque;
    m.pic.irr = true;
    deliver(m);
    return m.cpu.iflag && !m.pic.irr && !m.pic.isr;
}

void write_mcr(MACHINE &m, int com, uint8_t value)
{
    uart_8250 &uart = m.uart[com];
    if (!uart.line)
        return;
    uint8_t old = uart.mcr;
    uart.mcr = value;
    uint8_t changed = (old ^ value) & MCR_LINES;
    if (!changed)
        return;
    uint64_t ns = m.clock->now_ns();
    if (m.trace && (changed & UART_MCR_DTR))
        m.trace->change(ns, line_wire(com, false), value & UART_MCR_DTR ? 1 : 0);
    if (m.trace && (changed & UART_MCR_RTS))
        m.trace->change(ns, line_wire(com, true), value & UART_MCR_RTS ? 1 : 0);
    if (!uart.line->write(ns, old, value))
        m.lost = true;          // the port can no longer be driven: the program's waits end
}

uint8_t read_mcr(const MACHINE &m, int com)
{
    const uart_8250 &uart = m.uart[com];
    return uart.line ? uart.mcr : 0xFF;
}

void write_pit_count(MACHINE &m, uint8_t value)
{
    pit_channel0 &pit = m.pit;
    uint16_t old = pit.divisor;
    if (!pit.write_count(value))
        return;
    if (m.trace && pit.divisor != old)
        m.trace->change(m.clock->now_ns(), WIRE_PIT0, pit.divisor);
    m.clock->set_period(pit.period());
}

}  // namespace

MACHINE *pc_bring_up(pc_config config, std::string *error)
{
    std::unique_ptr<MACHINE> pc(new MACHINE());
    MACHINE &m = *pc;
    bool present[COM_PORTS];
    for (int com = 0; com < COM_PORTS; com++) {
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
    m.entry_opaque = nullptr;
    m.in_interrupt = false;
    if (config.trace) {
        uint32_t initial[TRACE_WIRES] = {};
        for (int com = 0; com < COM_PORTS; com++) {
            initial[line_wire(com, false)] = m.uart[com].mcr & UART_MCR_DTR ? 1 : 0;
            initial[line_wire(com, true)] = m.uart[com].mcr & UART_MCR_RTS ? 1 : 0;
        }
        initial[WIRE_PIT0] = m.pit.divisor;
        config.trace->begin(present, initial);
    }
    m.trace = config.trace;
    pc_clock_wiring wiring = { &m.bus, irq0, &m, &m.break_asked };
    m.clock = config.real_clock ? make_real_clock(wiring, error) : make_virtual_clock(wiring);
    if (!m.clock) {
        if (m.trace)
            m.trace->end(0);
        return nullptr;
    }
    return pc.release();
}

bool pc_shut_down(MACHINE *pc)
{
    MACHINE &m = model(pc);
    uint64_t ns = m.clock->now_ns();
    {
        // No tick is taken once the clock has gone: its thread may be raising one until it stops.
        std::lock_guard<pc_bus> hold(m.bus);
        m.cpu.iflag = false;
    }
    m.clock.reset();
    for (auto &line : m.lines)
        if (line)
            line->finish(ns);
    bool written = !m.trace || m.trace->end(ns);
    delete pc;
    return written;
}

void pc_request_break(MACHINE *pc)
{
    pc->break_asked = true;
    pc->clock->interrupt_wait();
    if (vcd_trace *t = pc->trace)
        t->give_up();
}

bool pc_in_tick(MACHINE *pc)
{
    return pc->bus.held_here() && pc->in_interrupt;
}

uint64_t pc_now_ns(MACHINE *pc)
{
    return model(pc).clock->now_ns();
}

uint64_t pc_eoi_count(MACHINE *pc)
{
    bus_cycle cycle(pc);
    return cycle.m().pic.eois;
}

uint8_t pc_bda_byte(MACHINE *pc, uint8_t offset)
{
    bus_cycle cycle(pc);
    return cycle.m().bda.bytes[offset];
}

uint32_t pc_bda_dword(MACHINE *pc, uint8_t offset)
{
    bus_cycle cycle(pc);
    return cycle.m().bda.dword(offset);
}

void pc_set_bda_dword(MACHINE *pc, uint8_t offset, uint32_t value)
{
    bus_cycle cycle(pc);
    cycle.m().bda.set_dword(offset, value);
}

uint16_t serial_base(MACHINE *pc, int com)
{
    if (com < 1 || com > 4)
        return 0;
    bus_cycle cycle(pc);
    return cycle.m().bda.word((uint8_t)(BDA_COM_BASE + 2 * (com - 1)));
}

uint8_t inb(MACHINE *pc, uint16_t port)
{
    bus_cycle cycle(pc);
    if (port == PORT_PIC1_CMD)
        return cycle.m().pic.read_command();
    int com = mcr_port(port);
    return com >= 0 ? read_mcr(cycle.m(), com) : 0xFF;     // no register the model has: the bus floats high
}

void outb(MACHINE *pc, uint16_t port, uint8_t value)
{
    bus_cycle cycle(pc);
    MACHINE &m = cycle.m();
    switch (port) {
    case PORT_PIC1_CMD:
        m.pic.write_command(value);
        deliver(m);             // a tick latched while IRQ0 was in service
        break;
    case PORT_PIT_COUNTER0:
        write_pit_count(m, value);
        break;
    case PORT_PIT_MODE:
        m.pit.write_control(value);
        break;
    default:
        if (int com = mcr_port(port); com >= 0) {
            write_mcr(m, com, value);
            break;
        }
        char text[5];
        fault("a write to a port the model does not have, ", hex_text(port, 4, text));
    }
}

farptr getvect(MACHINE *pc, uint8_t vec)
{
    bus_cycle cycle(pc);
    return cycle.m().vectors[vec];
}

void setvect(MACHINE *pc, uint8_t vec, farptr handler)
{
    bus_cycle cycle(pc);
    MACHINE &m = cycle.m();
    bool was_other = m.vectors[vec] != BIOS_TIMER_HANDLER, is_other = handler != BIOS_TIMER_HANDLER;
    m.vectors[vec] = handler;
    if (vec == VEC_TIMER && m.trace && is_other != was_other)
        m.trace->change(m.clock->now_ns(), WIRE_INT08, is_other);
}

farptr irq_entry(MACHINE *pc, void (*handler)(void *), void *opaque)
{
    bus_cycle cycle(pc);
    cycle.m().entry_handler = handler;
    cycle.m().entry_opaque = opaque;
    return PROGRAM_IRQ_ENTRY;
}

void chain(MACHINE *pc, farptr handler)
{
    bus_cycle cycle(pc);
    interrupt(cycle.m(), handler);
}

void disable(MACHINE *pc)
{
    bus_cycle cycle(pc);
    cycle.m().cpu.iflag = false;
}

void enable(MACHINE *pc)
{
    bus_cycle cycle(pc);
    cycle.m().cpu.iflag = true;
    deliver(cycle.m());
}

void halt(MACHINE *pc)
{
    halt_ticks(pc, 1);
}

void halt_ticks(MACHINE *pc, uint32_t ticks)
{
    bus_cycle cycle(pc);
    MACHINE &m = cycle.m();
    if (!m.cpu.iflag)
        fault("halt() with interrupts masked could never end");
    if (m.pic.isr)
        fault("halt() while IRQ0 is in service, with no end of interrupt sent, could never end");
    // Once the program's waits are to end, one tick, after which it looks.
    m.clock->wait(cycle.lock(), ticks == 0 || stop_reason(pc) != ERR_NONE ? 1 : ticks);
}

int stop_reason(MACHINE *pc)
{
    MACHINE &m = model(pc);
    return m.lost ? ERR_LOST : m.break_asked ? ERR_BREAK : ERR_NONE;
}
