// Runs the kelvane program as a user would, in a folder of its own, and reads back what it did: the
// console text, the exit code, the transmitter's report and the trace of the lines and the timer.
#ifndef KELVANE_TESTS_HARNESS_H
#define KELVANE_TESTS_HARNESS_H

#include <stdint.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/pc/cm17a_model.h"

// One value change of a trace: the wire by scope and name ("COM1.DTR" for the wire COM1_DTR of the
// scope COM1, "PC.PIT0"), its new value and when.
struct trace_change {
    uint64_t ns;
    std::string wire;
    uint32_t value;
};

struct trace {
    std::map<std::string, uint32_t> initial;    // under $dumpvars
    std::vector<trace_change> changes;          // in file order

    bool has(const std::string &wire) const { return initial.count(wire) != 0; }
    uint32_t last(const std::string &wire) const;       // the value at the end
    size_t count(const std::string &wire) const;        // how many changes
    // What the transmitter model makes of the lines of a port ("COM1"), with the given timing.
    std::vector<cm17a_event> decode(const std::string &scope,
                                    const cm17a_timing &timing = cm17a_strict) const;
};

trace parse_vcd(const std::string &text);

// Fast ticks since the start of the run for a time of the virtual clock (the timer at divisor 1024).
uint64_t fast_ticks(uint64_t ns);

struct run_result {
    std::string out;        // standard output
    std::string err;        // standard error
    int code = -1;          // exit code; -1 when it did not exit normally
    int killed_by = 0;      // the signal that ended it, if one did
    double cpu_s = 0;       // the processor time it took, its own and the system's, in seconds
    std::string vcd;        // the trace file's text
    trace tr;
    std::string folder;     // the folder the run stood in, since removed
};

struct run_options {
    std::vector<std::string> args;                  // after the program name
    std::optional<std::string> housedef;            // contents of house.def, or none
    std::map<std::string, std::string> env;         // KELVANE_* on top of KELVANE_CLOCK=virtual
    bool merge_stderr = false;                      // standard error into out, on one pipe
    bool housedef_folder = false;                   // house.def is a folder
    std::map<std::string, std::string> files = {};  // more files by path in the run's folder, and their text
    std::function<void(const std::string &folder)> prepare = nullptr;   // anything else, before the run
    // Standard output: a pipe that is read; closed; /dev/full; a file, read afterwards; a terminal,
    // which standard error shares, read as it arrives (its line ends as the terminal gives them,
    // CR LF); a pipe whose reader has gone; a pipe that does not block, full until standard error has
    // text, read from then on.
    enum { OUT_PIPE, OUT_CLOSED, OUT_FULL, OUT_FILE, OUT_TERMINAL, OUT_GONE, OUT_FULL_PIPE } stdout_to = OUT_PIPE;
    bool close_stderr = false;                      // standard error closed
    long file_size_limit = 0;                       // RLIMIT_FSIZE in bytes, as ulimit -f sets it; 0: none
    // A signal sent once the program catches it and then waits in a blocking call, or has break_open
    // open; from then on it has 10 seconds to end.
    int break_signal = 0;
    std::string break_open = "";
    std::string program = "";                       // the program to run; empty: TESTED_PROGRAM
};

// The program that the tests run: kelvane with etc/kelvane, below the folder of each run, as its
// system folder.
extern const char *const TESTED_PROGRAM;

// Every run has a home and a configuration folder of its own in its folder, unless env names them;
// the program's system folder is etc/kelvane there.
extern const char *const RUN_HOME;              // "home"
extern const char *const RUN_CONFIG;            // "config", as XDG_CONFIG_HOME

run_result run_kelvane(const run_options &opts);

// The words of the frames among the events, in order.
std::vector<uint16_t> frame_words(const std::vector<cm17a_event> &events);

// The events as a compact string: "R 6000 6000 R 7010 7010"; violations as "V(what)".
std::string event_summary(const std::vector<cm17a_event> &events);

#endif
