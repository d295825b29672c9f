// A program that a test runs beside itself, its output into files, with every wait for it bounded.
#ifndef KELVANE_TESTS_CHILD_H
#define KELVANE_TESTS_CHILD_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "child_support.h"

class child {
public:
    // Starts argv[0] with the environment changed by env, its standard output and error into files.
    child(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
          const std::string &out_path, const std::string &err_path);
    ~child();                   // kills it if it still runs
    child(const child &) = delete;
    child &operator=(const child &) = delete;

    // Its exit code once it has ended, waiting at most timeout_ms; -1 when it died of a signal or had
    // to be killed at the timeout.
    int wait(int timeout_ms);

private:
    pid_t pid_;
};

// Sleeps for ms, through the signals that come meanwhile.
void sleep_ms(long ms);
// Seconds of the monotonic clock.
double monotonic_s();

#endif
