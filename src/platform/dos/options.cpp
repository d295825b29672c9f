// The options of KELVANE.COM before the port argument, and their help.
#include <stddef.h>

#include "platform/startup.h"

// -d and -n are refused: COM1 and COM2 are the PC's own, and every run sends.
const OPTION_ROW option_table[] = {
    { 'h', "help", OPTION_HELP, NULL, 0 },
    { 'V', "version", OPTION_VERSION, NULL, 0 },
    { 'f', "file", OPTION_FILE, NULL, 0 },
    { 'd', "device", OPTION_REFUSED, "DOS drives COM1 and COM2 itself and has no option", 0 },
    { 'n', "dry-run", OPTION_REFUSED, "DOS has no dry run and no option", 0 },
    {},
};

static const char *const help[] = {
    "",
    "Options, before <port>:",
    "  -h, --help, /?     this text",
    "  -V, --version      the name and the version",
    "  -f, --file FILE    the house definitions file, instead of house.def",
    "  --                 the end of the options",
    NULL,
};

const char *const *option_help(void)
{
    return help;
}
