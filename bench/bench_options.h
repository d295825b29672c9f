// The options of the benches that run kelvane on the real clock: --groups, --load, --program, --keep.
#ifndef KELVANE_BENCH_OPTIONS_H
#define KELVANE_BENCH_OPTIONS_H

#include <stdio.h>

#include <string>

struct bench_options {
    int groups;                         // the groups a run sends
    int load = 0;                       // the load run meanwhile, in the bench's own unit; 0: none
    std::string program = KELVANE_BIN;  // the kelvane measured
    bool keep = false;                  // the runs' files kept
};

// Reads the options into o, whose groups holds the default; --load without a count takes load_default.
// Answers -1 to go on, or the exit status: 0 after --help (usage on standard output), 2 after a wrong
// option, or fewer groups than fewest (usage on standard error).
int read_bench_options(int argc, char *argv[], bench_options *o, int load_default, int fewest,
                       void (*usage)(FILE *to));

#endif
