// The options of the Linux program before the port argument, and their help.
#include "platform/host/places.h"
#include "platform/startup.h"

// Two constant tables hold the command line's options and their help text, each ended by an empty
// entry instead of a stored count: a zeroed row here, a null pointer in the help. Nothing ties the
// two together, so a new option needs a row and a help line; /? and -- appear in the help alone.
const OPTION_ROW option_table[] = {
    { 'h', "help", OPTION_HELP, nullptr, 0 },
    { 'V', "version", OPTION_VERSION, nullptr, 0 },
    { 'd', "device", OPTION_DEVICE, nullptr, 0 },
    { 'n', "dry-run", OPTION_DRY_RUN, nullptr, 0 },
    { 'f', "file", OPTION_FILE, nullptr, 0 },
    {},
};

// KELVANE_SYSTEM_FOLDER must be a string literal, since the compiler joins it to the text before
// it; likewise a comma lost between two lines would silently merge them.
const char *const option_help[] = {
    "",
    "Options, before <port>:",
    "  -h, --help, /?         this text",
    "  -V, --version          the name and the version",
    "  -d, --device DEVICE    the device behind <port>: a path such as /dev/ttyUSB0, sim or none",
    "  -n, --dry-run          print what a run would, and the words it would send, sending nothing",
    "  -f, --file FILE        the house definitions file, in place of the first house.def found",
    "  --                     the end of the options",
    "Settings, which the options override:",
    "  KELVANE_COM1, KELVANE_COM2   the device behind COM1, COM2: sim (the default), none or a path",
    "  KELVANE_CLOCK          real (the default), or virtual: for the simulated transmitter only",
    "  KELVANE_TRACE          a file to write a VCD trace of the lines and the timer to",
    "  kelvane.conf           COM1 = DEVICE and COM2 = DEVICE lines; the environment overrides them",
    "Files: house.def in the current folder, then house.def and kelvane.conf in",
    "  $XDG_CONFIG_HOME/kelvane (~/.config/kelvane), then in " KELVANE_SYSTEM_FOLDER,
    nullptr,
};
