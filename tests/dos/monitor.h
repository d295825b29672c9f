// cm17a-monitor, the stand-in transmitter on DOSBox's null-modem line, run beside a test.
#ifndef KELVANE_TESTS_DOS_MONITOR_H
#define KELVANE_TESTS_DOS_MONITOR_H

#include <string>
#include <vector>

#include "child.h"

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

#endif
