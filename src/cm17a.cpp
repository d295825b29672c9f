// The CM17A driver: powers the transmitter up from the lines and sends it bits, each as one line dropped.
#include "cm17a.h"
#include "errors.h"
#include "platform/machine.h"
#include "platform/pc.h"

static void LineRaise(CM17A *tx, uint8_t line)
{
    outb(tx->clock->pc, tx->port + UART_MCR, inb(tx->clock->pc, tx->port + UART_MCR) | line);
}

static void LineDrop(CM17A *tx, uint8_t line)
{
    outb(tx->clock->pc, tx->port + UART_MCR, inb(tx->clock->pc, tx->port + UART_MCR) & ~line);
}

int Cm17aReset(CM17A *tx)
{
    LineDrop(tx, UART_MCR_DTR);
    LineDrop(tx, UART_MCR_RTS);
    int err = Delay(tx->clock, 1000000);
    if (err)
        return err;
    LineRaise(tx, UART_MCR_DTR);
    LineRaise(tx, UART_MCR_RTS);
    err = Delay(tx->clock, 1000000);
    return err ? err : Delay(tx->clock, 1000000);
}

// Sends the bits of bits from mask down to bit 0: a 1 drops DTR, a 0 drops RTS, each for one bit state
// and then one standby with both lines raised.
static int Cm17aBits(CM17A *tx, uint16_t bits, uint16_t mask)
{
    for (; mask; mask >>= 1) {
        if (bits & mask) {
            LineRaise(tx, UART_MCR_RTS);
            LineDrop(tx, UART_MCR_DTR);
        } else {
            LineRaise(tx, UART_MCR_DTR);
            LineDrop(tx, UART_MCR_RTS);
        }
        int err = Delay(tx->clock, 1000);
        if (err)
            return err;
        LineRaise(tx, UART_MCR_DTR);
        LineRaise(tx, UART_MCR_RTS);
        err = Delay(tx->clock, 1000);
        if (err)
            return err;
    }
    return ERR_NONE;
}

int Cm17aOut(CM17A *tx, uint8_t b)
{
    return Cm17aBits(tx, b, 0x80);
}

int Cm17aOutW(CM17A *tx, uint16_t w)
{
    return Cm17aBits(tx, w, 0x8000);
}
