// cm17a-monitor's command line as a script meets it: the help and the version on standard output with
// exit status 0, every error on standard error with exit status 1, before it listens.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_support.h"

namespace {

// Runs the monitor through the shell once for each row of a table of command lines and compares
// both output streams and the exit code with the row. run_monitor builds the command, reads
// standard output from a pipe and standard error from a temporary file, and returns them in a
// monitor_run. The rows hold only command lines on which the monitor ends by itself, because
// run_monitor waits for that without a time limit.
struct monitor_run {
    std::string out, err;
    int code;
};

monitor_run run_monitor(const std::vector<std::string> &args)
{
    char errpath[] = "/tmp/kelvane-monitor-XXXXXX";
    int fd = mkstemp(errpath);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    close(fd);
    // Single quotes carry an empty argument or one with spaces through the shell unchanged, so the
    // row with "" passes one empty PORT. An argument must not hold a single quote itself.
    std::string command = "'" MONITOR_BIN "'";
    for (const std::string &a : args)
        command += " '" + a + "'";
    // popen gives one stream only, so standard error goes to the file made above.
    command += std::string(" 2>'") + errpath + "' </dev/null";
    monitor_run r;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        throw std::runtime_error("popen failed");
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        r.out.append(buf, n);
    // pclose waits for the shell, so the error file is complete when it is read. A run that ended
    // by a signal gives -1.
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = read_file(errpath);
    unlink(errpath);
    return r;
}

TEST(MonitorCommandLine, AnswersAScriptOnStandardOutputOrStandardError)
{
    // The help is checked by its first line and its last, the options'.
    const char *version = "cm17a-monitor 1.3\n", *usage = "Usage: cm17a-monitor PORT\n|  -V, --version  the name and the version\n";
    // Option order matters in the rows: -Vx answers with the version before x is looked at, while
    // -xV stops at the unknown x.
    const struct {
        std::vector<std::string> args;
        const char *out;
        const char *err;
        int code;
    } cases[] = {
        { { "-V" }, version, "", 0 },
        { { "--version" }, version, "", 0 },
        { { "-V", "--bogus" }, version, "", 0 },
        { { "-h" }, usage, "", 0 },
        { { "--help" }, usage, "", 0 },
        { { "--bogus" }, "", "cm17a-monitor: unknown option --bogus; cm17a-monitor -h lists the options\n", 1 },
        { { "--help=now" }, "", "cm17a-monitor: unknown option --help=now; cm17a-monitor -h lists the options\n", 1 },
        { { "-x", "5000" }, "", "cm17a-monitor: unknown option -x; cm17a-monitor -h lists the options\n", 1 },
        { { "-Vx" }, version, "", 0 },
        { { "-xV" }, "", "cm17a-monitor: unknown option -x; cm17a-monitor -h lists the options\n", 1 },
        { {}, "", "cm17a-monitor: no PORT given; cm17a-monitor -h says more\n", 1 },
        { { "--" }, "", "cm17a-monitor: no PORT given; cm17a-monitor -h says more\n", 1 },
        { { "5000", "5001" }, "", "cm17a-monitor: one PORT only; cm17a-monitor -h says more\n", 1 },
        { { "50x" }, "", "cm17a-monitor: 50x: not a TCP port\n", 1 },
        { { "65536" }, "", "cm17a-monitor: 65536: not a TCP port\n", 1 },
        { { "--", "-1" }, "", "cm17a-monitor: -1: not a TCP port\n", 1 },
        { { "" }, "", "cm17a-monitor: : not a TCP port\n", 1 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        monitor_run r = run_monitor(c.args);
        std::string out = c.out;
        size_t gap = out.find('|');
        if (gap == std::string::npos) {
            EXPECT_EQ(r.out, out);
        } else {
            // For the help, first is the usage line before the bar and last is the version
            // option's line after it. The text between them may change without failing the test.
            std::string first = out.substr(0, gap), last = out.substr(gap + 1);
            EXPECT_EQ(r.out.compare(0, first.size(), first), 0) << r.out;
            EXPECT_TRUE(r.out.size() >= last.size() && r.out.compare(r.out.size() - last.size(), last.size(), last) == 0)
                << r.out;
        }
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code, c.code);
    }
}

}   // namespace
