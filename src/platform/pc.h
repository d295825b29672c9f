// Port numbers, register offsets and bit fields of the PC hardware the program touches, written once.
#ifndef KELVANE_PLATFORM_PC_H
#define KELVANE_PLATFORM_PC_H

// 8259 programmable interrupt controller, master.
#define PORT_PIC1_CMD       0x20
#define PIC_EOI             0x20    // non-specific end of interrupt
#define PIC_READ_IRR        0x0A    // OCW3: the command port reads the interrupt request register
#define PIC_READ_ISR        0x0B    // OCW3: the command port reads the in-service register

// 8253/8254 programmable interval timer.
#define PORT_PIT_COUNTER0   0x40
#define PORT_PIT_MODE       0x43
#define PIT_HZ              1193182UL   // input clock
#define PIT_PERIOD_MAX      65536UL     // the divisor 0 stands for this
#define PIT_SEL_MASK        0xC0        // control word: which counter it is for
#define PIT_SEL_TIMER0      0x00
#define PIT_RW_MASK         0x30        // control word: how the counter is read and written
#define PIT_RW_LATCH        0x00        // counter latch command
#define PIT_RW_LO           0x10        // low byte only
#define PIT_RW_HI           0x20        // high byte only
#define PIT_RW_LOHI         0x30        // low byte, then high byte
#define PIT_MODE_SQUARE     0x06        // mode 3
#define PIT_BINARY          0x00

// 8250 UART, offsets from the port's base address.
#define UART_MCR            4
#define UART_MCR_DTR        0x01
#define UART_MCR_RTS        0x02
#define UART_MCR_OUT1       0x04
#define UART_MCR_OUT2       0x08
#define UART_MCR_LOOP       0x10

// Standard base addresses of the serial ports the program drives, COM1 and COM2: a port more is one
// more base here.
#define COM1_BASE           0x3F8
#define COM2_BASE           0x2F8
#define COM_BASES           { COM1_BASE, COM2_BASE }
#define COM_PORTS           2

// BIOS data area, segment 0x40.
#define BDA_SEG             0x40
#define BDA_COM_BASE        0x00    // 40:00, one word per serial port
#define BDA_TIMER_COUNTER   0x6C    // 40:6C, ticks since midnight (dword)
#define BDA_TIMER_ROLLOVER  0x70    // 40:70, set when the count passes midnight
#define BDA_TICKS_PER_DAY   0x1800B0UL

// BIOS keyboard service, INT 16h: function 00h takes the next key, 01h looks at it (ZF set: none).
// A key is its scan code in the high byte and its ASCII code in the low one.
#define BIOS_KEYBOARD       0x16
#define KEY_ASCII_CTRL_C    0x03
#define KEY_CTRL_BREAK      0x0000  // what the keyboard handler stores for Ctrl-Break

// Where the IBM PC BIOS has its timer tick handler, F000:FEA5.
#define BIOS_TIMER_HANDLER  0xF000FEA5UL

// Interrupt vectors.
#define VEC_TIMER           0x08    // IRQ0
#define VEC_BIOS_BREAK      0x1B    // raised by the BIOS keyboard handler on Ctrl-Break
#define VEC_CTRL_BREAK      0x23    // DOS console break
#define VEC_CRITICAL_ERROR  0x24    // raised by DOS when a device fails, to ask what to do

#endif
