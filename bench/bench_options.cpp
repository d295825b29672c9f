// The options of the benches that run kelvane on the real clock.
#include "bench_options.h"

#include <getopt.h>
#include <stdlib.h>

// Turns the command line into settings by letting getopt_long store each value as it comes, and
// leaves the range checks until all options are read.
int read_bench_options(int argc, char *argv[], bench_options *o, int load_default, int fewest,
                       void (*usage)(FILE *to))
{
    const option longopts[] = {
        { "groups", required_argument, nullptr, 'g' }, { "load", optional_argument, nullptr, 'l' },
        { "program", required_argument, nullptr, 'p' }, { "keep", no_argument, nullptr, 'k' },
        { "help", no_argument, nullptr, 'h' },          { nullptr, 0, nullptr, 0 },
    };
    for (int c; (c = getopt_long(argc, argv, "g:l::p:kh", longopts, nullptr)) != -1;) {
        switch (c) {
        case 'g':
            o->groups = atoi(optarg);
            break;
        case 'l':
            // The count must be attached: "-l4" stores 4, but "-l 4" stores load_default and
            // leaves "4" as an operand, which ends in status 2.
            o->load = optarg ? atoi(optarg) : load_default;
            break;
        case 'p':
            o->program = optarg;
            break;
        case 'k':
            o->keep = true;
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return 2;
        }
    }
    // Defaults pass through these checks too; --help returns before them, even after "--groups=0".
    if (optind != argc || o->groups < fewest || o->load < 0) {
        usage(stderr);
        return 2;
    }
    return -1;
}
