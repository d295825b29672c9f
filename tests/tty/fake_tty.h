/* The fake serial device of the tty tests: its state lives in the device's own file, so that every
   process that opens it sees the lines as the last one left them. */
#ifndef KELVANE_TESTS_FAKE_TTY_H
#define KELVANE_TESTS_FAKE_TTY_H

#include <termios.h>

struct fake_tty_state {
    int modem;              /* TIOCM_* bits of the modem lines */
    struct termios tio;     /* the settings as last set */
};

#endif
