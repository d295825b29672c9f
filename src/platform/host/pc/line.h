// What stands behind a serial port's DTR and RTS lines on the host: the simulated transmitter or a tty.
#ifndef KELVANE_HOST_LINE_H
#define KELVANE_HOST_LINE_H

#include <stdint.h>

struct line_endpoint {
    virtual ~line_endpoint() = default;
    // DTR and RTS (as UART_MCR_DTR, UART_MCR_RTS) as they stand when the program starts.
    virtual uint8_t initial_lines() { return 0; }
    // One write of the modem control register that changed DTR, RTS or both; ns since the start.
    // Answers false once the lines are lost (the device is gone): the port can no longer be driven.
    virtual bool write(uint64_t ns, uint8_t old_mcr, uint8_t new_mcr) = 0;
    // The end of the run.
    virtual void finish(uint64_t ns) { (void)ns; }
};

#endif
