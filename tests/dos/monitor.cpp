// cm17a-monitor, the stand-in transmitter on DOSBox's null-modem line, run beside a test.
#include "monitor.h"

#include <stdlib.h>
#include <string.h>

#include <sstream>

monitor::monitor(const std::string &folder)
    : out_(folder + "/monitor.out"), err_(folder + "/monitor.err"),
      proc_({ MONITOR_BIN, "0" }, {}, out_, err_), port_(0)
{
    const char *said = "listening on 127.0.0.1:";
    for (int waited = 0; port_ == 0 && waited < 5000; waited += 10) {
        std::string err = read_file(err_);
        size_t at = err.find(said);
        // The newline must be there too, as the file may be read while the line is half written: a
        // port 54321 could otherwise be taken as 543. On a timeout port_ stays 0.
        if (at != std::string::npos && err.find('\n', at) != std::string::npos)
            port_ = atoi(err.c_str() + at + strlen(said));
        else
            sleep_ms(10);
    }
}

std::vector<std::string> monitor::lines() const
{
    // The file is read anew on each call, so the lines are complete only once the process has
    // ended.
    std::vector<std::string> lines;
    std::istringstream in(read_file(out_));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
