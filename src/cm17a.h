// The CM17A driver: the transmitter's power-up reset and its bits on the DTR and RTS lines of a port.
#ifndef KELVANE_CM17A_H
#define KELVANE_CM17A_H

#include <stdint.h>

#include "fasttimr.h"

// A transmitter on the serial port at base address port of the machine of the fast clock clock, which
// runs and times it.
typedef struct cm17a_t {
    uint16_t port;
    FASTTIMR *clock;
} CM17A;

// Each gives ERR_NONE, or what Delay gives when the machine's waits are to end (the lines left as they
// are then).
int Cm17aReset(CM17A *tx);
int Cm17aOut(CM17A *tx, uint8_t b);
int Cm17aOutW(CM17A *tx, uint16_t w);

#endif
