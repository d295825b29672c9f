// kelvane: switches X10 modules by radio through a CM17A transmitter on the first or second serial
// port; the command line's entry point, which turns the errors of the program's units into its texts
// and exit codes.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "cm17a.h"
#include "command.h"
#include "errors.h"
#include "fasttimr.h"
#include "housedef.h"
#include "platform/machine.h"
#include "platform/pc.h"
#include "platform/startup.h"

#define PROGRAM     "kelvane"
#define VERSION     "1.3"

#define STATELEN    10      // the command text is cut to 9 characters

static int Error(const char *format, ...) __attribute__((format(__printf__, 1, 2)));

int main(int argc, char *argv[])
{
    static OPTIONS opts;
    static HOUSEDEFS housedefs;
    static FASTTIMR clock;
    const char *housefn = "house.def";      // then the file that the search found
    char state[STATELEN];

    int arg = start_up(argc, argv, &opts);
    if (opts.version) {
        printf("%s %s\n", PROGRAM, VERSION);
        return 0;
    }

    printf("\n%s version %s", PROGRAM, VERSION);
    if (opts.error)
        return Error("%s %s; %s -h lists the options!", opts.error, opts.option, PROGRAM);
    if (arg >= argc || opts.help) {
        printf("\nUsage: %s  <port>  <commands>", PROGRAM);
        printf("\nwhere <port> is 1 for COM1 or 2 for COM2 and");
        printf("\n<commands> is one or more x10 commands separated by spaces.");
        printf("\nLegal x10 commands are strings of the form:  hu cmd");
        printf("\nwhere h is the house code (a-p), u is the unit code (1-16),");
        printf("\nand cmd is a command string such as on, off, dim, or bright.");
        if (opts.help)
            for (const char *const *line = option_help; *line; line++)
                printf("\n%s", *line);
        printf("\n");
        return 0;
    }

    if (!opts.com)
        return Error("Bad COM port argument; must be 1 or 2!");

    // Before and after an open that may wait for a FIFO's writer until a break.
    if (console_break())
        return Error("Interrupted!");
    FILE *housef = open_house_defs(opts.housefile, &housefn);
    if (console_break())
        return Error("Interrupted!");
    if (housef) {
        printf("\nUsing house definitions file %s.", housefn);
        int err = ReadHouseDefs(&housedefs, housef);
        if (err)
            return HouseDefsError(&housedefs, err, housefn, Error);
    } else if (housefn) {
        return Error("Cannot read house definitions file %s.", housefn);
    }

    uint16_t port = serial_base(opts.com);
    if (port == 0)
        return Error("COM%d (at %0x) not available.", opts.com, port);

    uint8_t oldmcr = inb(port + UART_MCR);
    start_fastclock(&clock);
    CM17A tx = { port, &clock };
    RUN run = { stdout, &tx, 1, console_note, nullptr, 0, 0, 0, {} };
    int status = 0;

    for (arg++; arg < argc && !status; arg++) {
        const char *units = argv[arg];
        if (strlen(units) >= UNITSLEN) {
            status = Error("Unit list too long; at most %d characters!", UNITSLEN - 1);
            break;
        }
        if (++arg >= argc) {
            status = Error("Missing ON/OFF argument!.");
            break;
        }
        strncpy(state, argv[arg], STATELEN - 1);
        state[STATELEN - 1] = 0;
        if (DoCommand(&housedefs, units, state, &run) == ERR_BREAK) {
            outb(port + UART_MCR, oldmcr);      // the lines as they were before the first transmission
            status = Error("Interrupted!");
        }
    }

    if (!status) {
        printf("\n");
        outb(port + UART_MCR, oldmcr);
        status = run.skipped ? 2 : 0;
    }
    stop_fastclock(&clock);
    return status;
}

// An error: "\nError: " and the text on standard output, the text also for the platform's
// diagnostics. Gives the exit code, 1.
static int Error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    printf("\nError: ");
    vprintf(format, args);
    va_end(args);
    va_start(args, format);
    console_error(format, args);
    va_end(args);
    return 1;
}
