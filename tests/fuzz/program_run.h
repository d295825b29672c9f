// The runner of the fuzz targets: runs a piece of the program until it returns or ends through exit,
// with what it printed kept. It is also the program's start-up: no options, and house.def in a folder
// of the target's choice;
// and its diagnostics, which count the notes.
#ifndef KELVANE_TESTS_FUZZ_PROGRAM_RUN_H
#define KELVANE_TESTS_FUZZ_PROGRAM_RUN_H

#include <functional>
#include <string>

struct program_end {
    bool exited;        // it ended through exit, with the exit handlers run
    int code;           // the exit code, or what main returned
    std::string out;    // what it printed on standard output
    int notes;          // the notes it gave the platform's diagnostics
};

// Runs body. Exit handlers the program registers run when body calls exit; when body returns, they are
// run as the end of main would run them (main's result is body's). The house definitions file is closed.
program_end run_program(const std::function<int()> &body);

// The folder where the program finds house.def; without one, the current folder.
void program_folder(const std::string &folder);

#endif
