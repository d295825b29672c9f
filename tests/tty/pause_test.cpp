// A run on the default clock, the real one, stopped and continued from outside (SIGSTOP, SIGCONT) at
// several points, on the simulated port and on the fake tty: every group is still sent whole, no bit
// state or standby comes under the transmitter's least, every reset keeps its power-off and power-up
// standby, and the pauses only make the run longer.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "console_text.h"
#include "fake_tty.h"
#include "fake_tty_journal.h"
#include "harness.h"
#include "platform/host/pc/pc_clock.h"

namespace {

const uint64_t FAST_DIVISOR = 1024;
const uint64_t GROUP_TICKS = 3830;          // a reset and a word's two frames
const uint64_t POWER_OFF_TICKS = 1166, POWER_UP_TICKS = 2332;

uint64_t ticks_ns(uint64_t ticks)
{
    return pit_clocks_to_ns(ticks * FAST_DIVISOR);
}

// The transmitter's least bit state and standby, and the power-up standby that the program means it
// to have, in full: a pause must not take any of it away.
const cm17a_timing NOMINAL = { cm17a_strict.min_state_ns, ticks_ns(POWER_UP_TICKS) };

enum port_kind { SIMULATED, DEVICE };

struct pauses {
    const char *name;
    int groups;                     // A1 ON, then B2 ON
    double seconds;                 // how long each pause lasts
    std::vector<double> at;         // when each begins, in seconds of the run, the pauses before left out
};

void PrintTo(const pauses &p, std::ostream *os)
{
    *os << p.name;
}

// The first reset's power-off begins at once and lasts until 1.0 s, its power-up standby until 3.0 s,
// the frames until 3.29 s; the second group runs from there to 6.58 s. A pause makes the ticks after it
// come early where they catch up on it, so each case pauses before a state that it could shorten.
const pauses PAUSES[] = {
    { "0_3s", 2, 0.3, { 0.5, 3.2, 4.0 } },     // power-off, second frame, second power-off
    { "1s", 1, 1.0, { 0.5, 2.0 } },            // power-off, standby
    { "5s", 1, 5.0, { 0.5 } },
};

void sleep_until(double t)
{
    for (double now = monotonic_s(); now < t; now = monotonic_s()) {
        timespec left = { (time_t)(t - now), (long)((t - now - (time_t)(t - now)) * 1e9) };
        nanosleep(&left, nullptr);
    }
}

class Paused : public ::testing::TestWithParam<std::tuple<pauses, port_kind>> {
protected:
    void SetUp() override
    {
        dir_ = make_temp_folder("pause");
    }

    void TearDown() override
    {
        unlink(lock_file("/run/lock", device()).c_str());
        remove_tree(dir_);
    }

    // A name of its own, as terminal programs lock a device by its name.
    std::string device() const { return dir_ + "/" + std::filesystem::path(dir_).filename().string(); }

    // Starts kelvane with the settings, without KELVANE_CLOCK; standard output and error go to files.
    pid_t start(const std::vector<std::string> &args, std::map<std::string, std::string> settings) const
    {
        settings["HOME"] = dir_ + "/" + RUN_HOME;
        settings["XDG_CONFIG_HOME"] = dir_ + "/" + RUN_CONFIG;
        std::vector<std::string> argtext = { TESTED_PROGRAM }, envtext = child_environment(settings);
        argtext.insert(argtext.end(), args.begin(), args.end());
        std::vector<char *> argv = exec_pointers(argtext), envp = exec_pointers(envtext);
        std::string out = dir_ + "/out", err = dir_ + "/err";
        pid_t pid = fork_tied();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir_.c_str()) != 0)
                _exit(127);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        return pid;
    }

    std::string dir_;
};

TEST_P(Paused, NeverShortenAWait)
{
    const pauses &p = std::get<0>(GetParam());
    const bool device_run = std::get<1>(GetParam()) == DEVICE;
    std::map<std::string, std::string> settings;
    if (device_run) {
        fake_tty_state s;
        memset(&s, 0, sizeof s);
        s.modem = TIOCM_DSR;
        s.tio.c_cflag = B9600 | CS8 | CREAD | CLOCAL | HUPCL;
        write_file(device(), std::string((const char *)&s, sizeof s));
        const char *asan = getenv("ASAN_OPTIONS");
        settings = { { "KELVANE_COM1", device() }, { "LD_PRELOAD", FAKE_TTY_LIB }, { "FAKE_TTY_PATH", device() },
                     { "FAKE_TTY_LOG", dir_ + "/tty.log" },
                     { "ASAN_OPTIONS", std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0" } };
    } else {
        settings = { { "KELVANE_TRACE", dir_ + "/trace.vcd" } };
    }

    const double started = monotonic_s();
    std::vector<std::string> args = { "1", "a1", "on", "b2", "on" };
    args.resize(1 + 2 * p.groups);
    pid_t pid = start(args, settings);
    ASSERT_GT(pid, 0);
    // Each pause is timed from when the run has stopped, which under load comes a while after the
    // signal, to when it is continued; paused is what they lasted at least.
    double paused = 0;
    int status = 0;
    for (double at : p.at) {
        sleep_until(started + paused + at);
        kill(pid, SIGSTOP);
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status));
        const double stopped = monotonic_s();
        sleep_until(stopped + p.seconds);
        const double continued = monotonic_s();
        kill(pid, SIGCONT);
        paused += continued - stopped;
    }
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(read_file(dir_ + "/out"), BANNER + A1_ON +
                                            (p.groups == 2 ? B2_ON + "\n" : "\n"));

    std::vector<cm17a_event> events;
    uint64_t end_ns;            // the last line change, from the first record of the lines
    if (device_run) {
        std::vector<log_entry> log;
        for (const log_entry &e : parse_log(read_file(dir_ + "/tty.log")))
            if (e.request != "open")
                log.push_back(e);
        ASSERT_FALSE(log.empty());
        events = decode_journal(log, NOMINAL);
        end_ns = log.back().ns - log.front().ns;
    } else {
        trace tr = parse_vcd(read_file(dir_ + "/trace.vcd"));
        ASSERT_FALSE(tr.changes.empty());
        events = tr.decode("COM1", NOMINAL);
        end_ns = tr.changes.back().ns;
    }
    EXPECT_EQ(event_summary(events), p.groups == 2 ? "R 6000 6000 R 7010 7010" : "R 6000 6000");
    // A wait may end up to a period short when the tick it began after came late, but no more.
    for (const cm17a_event &e : events) {
        if (e.kind == cm17a_event::RESET) {
            EXPECT_GE(e.off_ns + ticks_ns(1), ticks_ns(POWER_OFF_TICKS)) << "the power-off before " << e.ns;
        }
    }
    // Each pause loses the ticks that fell due while it lasted but the one latched, and puts no tick in
    // their place: all but two of the periods it lasted, and a third for what the stop and the
    // continue took to take effect.
    const uint64_t lost_ns = (uint64_t)(paused * 1e9) - p.at.size() * ticks_ns(3);
    EXPECT_GE(end_ns, ticks_ns(p.groups * GROUP_TICKS - 1) + lost_ns) << "the run took no longer than without pauses";
}

std::string pause_name(const ::testing::TestParamInfo<std::tuple<pauses, port_kind>> &info)
{
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == DEVICE ? "_device" : "_simulated");
}

INSTANTIATE_TEST_SUITE_P(Pauses, Paused,
                         ::testing::Combine(::testing::ValuesIn(PAUSES), ::testing::Values(SIMULATED, DEVICE)),
                         pause_name);

}  // namespace
