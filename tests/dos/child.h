// Programs that a test runs beside itself, the monitor and DOSBox, with every wait for them bounded.
#ifndef KELVANE_TESTS_DOS_CHILD_H
#define KELVANE_TESTS_DOS_CHILD_H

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

// cm17a-monitor on a free port of the loopback address, its output in files of folder.
class monitor {
public:
    explicit monitor(const std::string &folder);

    int port() const { return port_; }      // 0 when it did not say within a few seconds
    // Its exit code once DOSBox or the test has closed the connection, and the lines it printed.
    int wait(int timeout_ms) { return proc_.wait(timeout_ms); }
    std::vector<std::string> lines() const;

private:
    std::string out_, err_;
    child proc_;
    int port_;
};

// A new empty folder under the temporary folder; removed with everything in it by remove_tree.
std::string make_temp_folder();
void remove_tree(const std::string &path);

#endif
