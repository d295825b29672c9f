// The options of the Linux program before the port argument, read by getopt_long, and their help.
#include "platform/host/options.h"

#include <getopt.h>
#include <string.h>

#include "platform/host/places.h"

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

int read_options(int argc, char *argv[], OPTIONS *opts)
{
    static const struct option longs[] = {
        { "help", no_argument, nullptr, 'h' },
        { "version", no_argument, nullptr, 'V' },
        { "device", required_argument, nullptr, 'd' },
        { "dry-run", no_argument, nullptr, 'n' },
        { "file", required_argument, nullptr, 'f' },
        { nullptr, 0, nullptr, 0 },
    };
    static char in_cluster[] = "-?";    // a bad option inside a cluster such as -qV, by itself
    opterr = 0;
    optind = 0;         // 0, not 1: getopt starts afresh, forgetting a cluster that a call left half read
    for (;;) {
        int at = optind ? optind : 1;
        int c = getopt_long(argc, argv, "+:hVnd:f:", longs, nullptr);
        if (c == -1)
            break;
        opts->option = argv[at];
        if (argv[at][1] != '-' && (c == '?' || c == ':')) {
            in_cluster[1] = (char)optopt;
            opts->option = in_cluster;
        }
        switch (c) {
        case 'h':
            opts->help = 1;
            return optind;
        case 'V':
            opts->version = 1;
            return optind;
        case 'n':
            opts->dryrun = 1;
            break;
        case 'd':
        case 'f':
            if (*optarg) {
                if (c == 'd')
                    opts->device = optarg;
                else
                    opts->housefile = optarg;
                break;
            }
            [[fallthrough]];
        case ':':
            opts->error = "Missing value for option";
            return optind;
        default:
            opts->error = "Unknown option";
            return optind;
        }
    }
    if (optind < argc && strcmp(argv[optind], "/?") == 0 && strcmp(argv[optind - 1], "--") != 0)
        opts->help = 1;
    return optind;
}
