// kelvane: switches X10 modules by radio through a CM17A transmitter on the first or second serial
// port; the command line's entry point, which turns the errors of the program's units into its texts
// and exit codes.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "errors.h"
#include "housedef.h"
#include "platform/machine.h"
#include "platform/startup.h"
#include "run.h"

#define PROGRAM     "kelvane"

static int Error(const char *format, ...) __attribute__((format(__printf__, 1, 2)));
static int SayError(void *, const char *format, ...) __attribute__((format(__printf__, 2, 3)));
static int Run(int argc, char *argv[], PLATFORM_RUN **platform);

// The run, then its end, which decides the exit status.
int main(int argc, char *argv[])
{
    PLATFORM_RUN *platform;
    int status = Run(argc, argv, &platform);
    return end_run(platform, status);
}

// The run after the platform's start: gives the exit code.
static int Run(int argc, char *argv[], PLATFORM_RUN **platform)
{
    static OPTIONS opts;
    static HOUSEDEFS housedefs;
    static RUN run;
    static char housefn[HOUSEPATHLEN];      // the file that the search found
    MACHINE *pc = NULL;

    int arg = start_up(argc, argv, &opts, &pc, platform);
    if (arg < 0)
        return 1;
    if (opts.version) {
        printf("%s %s\n", PROGRAM, KELVANE_VERSION);
        return 0;
    }

    printf("\n%s version %s", PROGRAM, KELVANE_VERSION);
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
            for (const char *const *line = option_help(); *line; line++)
                printf("\n%s", *line);
        printf("\n");
        return 0;
    }

    if (!opts.com)
        return Error("Bad COM port argument; must be 1 or 2!");

    // Before and after an open that may wait for a FIFO's writer until a break.
    if (stop_reason(pc) == ERR_BREAK)
        return Error("Interrupted!");
    FILE *housef = open_house_defs(opts.housefile, housefn);
    if (stop_reason(pc) == ERR_BREAK)
        return Error("Interrupted!");
    if (housef) {
        printf("\nUsing house definitions file %s.", housefn);
        int err = ReadHouseDefs(&housedefs, housef, pc);
        if (err)
            return HouseDefsError(&housedefs, err, housefn, SayError, NULL);
    } else if (*housefn) {
        return Error("Cannot read house definitions file %s.", housefn);
    }

    uint16_t port = serial_base(pc, opts.com);
    if (port == 0)
        return Error("COM%d (at %0x) not available.", opts.com, port);

    run.echo = stdout;
    run.reset = 1;
    run.note = console_note;
    RunOpen(&run, pc, port);
    int err = RunArgs(&run, &housedefs, argc - arg - 1, argv + arg + 1);
    if (err == ERR_NONE)
        printf("\n");
    // The lines as they were before the first transmission, but after a command left out, whose pairs
    // before stay as they left the lines, and from a device that is gone.
    RunClose(&run, err == ERR_NONE || err == ERR_BREAK);
    switch (err) {
    case ERR_NONE:
        return run.skipped ? 2 : 0;
    case ERR_BREAK:
        return Error("Interrupted!");
    case ERR_LOST:
        return Error("COM%d was lost; nothing more could be sent!", opts.com);
    case ERR_TOOLONG:
        return Error(TOOLONG_TEXT, UNITSLEN - 1);
    default:
        return Error("Missing ON/OFF argument!.");
    }
}

static int VError(const char *format, va_list args)
{
    va_list again;
    va_copy(again, args);
    printf("\nError: ");
    vprintf(format, args);
    console_error(format, again);
    va_end(again);
    return 1;
}

// An error: "\nError: " and the text on standard output, the text also for the platform's
// diagnostics. Gives the exit code, 1.
static int Error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int status = VError(format, args);
    va_end(args);
    return status;
}

// An error said by one of the program's units.
static int SayError(void *, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int status = VError(format, args);
    va_end(args);
    return status;
}
