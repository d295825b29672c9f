// The start-up's settings, through the built program: every bad value is refused before the program
// says anything, and the good ones give the ports and the trace they name.
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct run_result {
    int exit_code;
    std::string out, err;
};

std::string read_all(FILE *f)
{
    std::string text;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

// Runs the program with args, with the KELVANE_* settings given in env and none other.
run_result run_kelvane(const std::vector<std::string> &env, const std::vector<std::string> &args)
{
    FILE *out = tmpfile(), *err = tmpfile();
    pid_t pid = fork();
    if (pid == 0) {
        for (const char *name : { "KELVANE_COM1", "KELVANE_COM2", "KELVANE_CLOCK", "KELVANE_TRACE" })
            unsetenv(name);
        for (const std::string &setting : env)
            putenv(const_cast<char *>(setting.c_str()));
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        std::vector<char *> argv = { const_cast<char *>(KELVANE_BINARY) };
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(KELVANE_BINARY, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(out), read_all(err) };
}

TEST(settings_test, a_bad_value_is_refused_with_one_line_and_exit_code_1)
{
    const struct {
        std::vector<std::string> env;
        const char *message;
    } cases[] = {
        { { "KELVANE_CLOCK=fast" }, "kelvane: KELVANE_CLOCK must be \"real\" or \"virtual\", not \"fast\"\n" },
        { { "KELVANE_COM1=com1" },
          "kelvane: KELVANE_COM1 must be \"sim\", \"none\" or a device path such as /dev/ttyUSB0, not \"com1\"\n" },
        { { "KELVANE_COM2=dev/ttyS1" },
          "kelvane: KELVANE_COM2 must be \"sim\", \"none\" or a device path such as /dev/ttyUSB0, not \"dev/ttyS1\"\n" },
        { { "KELVANE_CLOCK=virtual", "KELVANE_COM1=/dev/ttyUSB0" },
          "kelvane: the virtual clock cannot drive a real device (KELVANE_COM1=/dev/ttyUSB0)\n" },
        { { "KELVANE_CLOCK=virtual", "KELVANE_COM2=/dev/ttyS1" },
          "kelvane: the virtual clock cannot drive a real device (KELVANE_COM2=/dev/ttyS1)\n" },
        { { "KELVANE_CLOCK=virtual", "KELVANE_TRACE=/nonexistent/run.vcd" },
          "kelvane: cannot write the trace /nonexistent/run.vcd: No such file or directory\n" },
    };
    for (const auto &c : cases) {
        run_result r = run_kelvane(c.env, { "1", "a1", "on" });
        EXPECT_EQ(r.exit_code, 1) << c.message;
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "") << c.message;
    }
}

TEST(settings_test, sim_is_the_default_and_none_takes_the_port_away)
{
    const struct {
        std::vector<std::string> env;
        const char *port;
        bool present;
    } cases[] = {
        { {}, "1", true },
        { { "KELVANE_COM1=" }, "1", true },
        { { "KELVANE_COM1=sim" }, "1", true },
        { { "KELVANE_COM1=none" }, "1", false },
        { { "KELVANE_COM1=none" }, "2", true },
        { { "KELVANE_COM2=none" }, "2", false },
    };
    for (const auto &c : cases) {
        std::vector<std::string> env = c.env;
        env.push_back("KELVANE_CLOCK=virtual");
        run_result r = run_kelvane(env, { c.port, "a1", "on" });
        std::string where = std::string("COM") + c.port + (c.env.empty() ? "" : " with " + c.env[0]);
        if (c.present) {
            EXPECT_EQ(r.exit_code, 0) << where;
            EXPECT_EQ(r.err, std::string("COM") + c.port + ": 0x6000 A1 ON\nCOM" + c.port + ": 0x6000 A1 ON\n") << where;
        } else {
            EXPECT_EQ(r.exit_code, 1) << where;
            EXPECT_NE(r.out.find("not available"), std::string::npos) << where;
            EXPECT_EQ(r.err, "") << where;
        }
    }
}

TEST(settings_test, the_trace_is_closed_after_the_program_has_put_the_timer_back)
{
    char path[] = "/tmp/kelvane-trace-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    run_result r = run_kelvane({ "KELVANE_CLOCK=virtual", std::string("KELVANE_TRACE=") + path }, { "1", "a1", "on" });
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);

    EXPECT_EQ(r.exit_code, 0);
    std::string trace = text.str();
    size_t fast = trace.find("b10000000000 p\n"), back = trace.rfind("0i\nb0 p\n");
    ASSERT_NE(fast, std::string::npos);
    ASSERT_NE(back, std::string::npos);
    EXPECT_LT(fast, back);
    std::string after = trace.substr(back + 8);     // at most the final timestamp
    EXPECT_TRUE(after.empty() || (after[0] == '#' && after.find('\n') == after.size() - 1)) << after;
}

}
