// The tty endpoint end to end: the built kelvane on the real clock drives a fake serial device that the
// interposer fake_tty puts in, takes turns with a second run on it through a lock file that every user
// can take, refuses a device it cannot use, and leaves the lines and the timer sound when a signal
// breaks it off.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_support.h"
#include "fake_tty.h"
#include "fake_tty_journal.h"
#include "harness.h"

namespace {

const char *const BANNER = "\nkelvane version 1.3";
const char *const A1_ON = "\nkelvane version 1.3\nHouse A, unit 1,  ON\n";
const uid_t NOBODY = 65534;

// The device as the tests find it: DSR from the other side, DTR and RTS down, and HUPCL set, as Linux
// has it by default.
const int INITIAL_MODEM = TIOCM_DSR;
const tcflag_t INITIAL_CFLAG = B9600 | CS8 | CREAD | CLOCAL | HUPCL;

// The order of the line changes is checked, not their durations: the real clock on a busy machine.
const cm17a_timing ANY_TIMING = { 0, 0 };

// What the transmitter model makes of the log, its order and not its timing.
std::vector<cm17a_event> decode(const std::vector<log_entry> &log)
{
    return decode_journal(log, ANY_TIMING);
}

// The pids of the log's entries with the runs of one pid folded into one.
std::vector<int> pid_runs(const std::vector<log_entry> &log)
{
    std::vector<int> runs;
    for (const log_entry &e : log)
        if (runs.empty() || runs.back() != e.pid)
            runs.push_back(e.pid);
    return runs;
}

// A kelvane started in the background, its standard output and error going to files.
struct child {
    pid_t pid;
    std::string out, err;
};

class TtyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/kelvane-tty-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr) << strerror(errno);
        dir_ = dir;
        ASSERT_EQ(chmod(dir, 0755), 0);     // an unprivileged run must reach the files
        set_device(INITIAL_MODEM);
        remove_lock_files();                // one left by an earlier device on the same inode
    }

    void set_device(int modem) const
    {
        fake_tty_state s;
        memset(&s, 0, sizeof s);
        s.modem = modem;
        s.tio.c_cflag = INITIAL_CFLAG;
        std::ofstream(device(), std::ios::binary).write((const char *)&s, sizeof s);
    }

    void TearDown() override
    {
        for (const child &c : children_)
            if (c.pid > 0 && kill(c.pid, SIGKILL) == 0)
                waitpid(c.pid, nullptr, 0);
        remove_lock_files();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string lock_file() const
    {
        return ::lock_file(access("/run/lock", W_OK) == 0 ? "/run/lock" : "/tmp", device());
    }

    void remove_lock_files() const
    {
        std::error_code ignored;
        for (const auto &file : std::filesystem::directory_iterator(dir_, ignored))
            for (const char *dir : { "/run/lock", "/tmp" })
                unlink(::lock_file(dir, file.path()).c_str());
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string device() const { return path("tty"); }
    std::string log_text() const { return read_file(path("tty.log")); }
    std::vector<log_entry> journal() const { return parse_log(log_text()); }    // opens and ioctls

    // The ioctls alone.
    std::vector<log_entry> log() const
    {
        std::vector<log_entry> l;
        for (const log_entry &e : journal())
            if (e.request != "open")
                l.push_back(e);
        return l;
    }

    fake_tty_state device_state() const
    {
        fake_tty_state s;
        memset(&s, 0, sizeof s);
        std::ifstream(device(), std::ios::binary).read((char *)&s, sizeof s);
        return s;
    }

    // Starts kelvane with args and the settings on top of the real clock and the interposer.
    // unprivileged runs it as the user nobody when the test runs as root, whom no permission stops;
    // it then runs copies of the program and the interposer in the test's folder, since the build's
    // own folder may lie where nobody cannot reach.
    child start(const std::string &name, const std::vector<std::string> &args,
                const std::map<std::string, std::string> &settings, bool unprivileged = false)
    {
        bool drop_root = unprivileged && geteuid() == 0;
        std::string program = KELVANE_BIN, interposer = FAKE_TTY_LIB;
        if (drop_root) {
            program = copy_here(program);
            interposer = copy_here(interposer);
        }
        std::map<std::string, std::string> env = {
            { "KELVANE_CLOCK", "real" },
            { "LD_PRELOAD", interposer },
            { "FAKE_TTY_PATH", device() },
            { "FAKE_TTY_LOG", path("tty.log") },
            { "HOME", path(RUN_HOME) },
            { "XDG_CONFIG_HOME", path(RUN_CONFIG) },
        };
        // An AddressSanitizer runtime wants to come first among the libraries; the interposer does.
        const char *asan = getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0";
        for (const auto &kv : settings)
            env[kv.first] = kv.second;

        std::vector<std::string> argtext = { program }, envtext = child_environment(env);
        argtext.insert(argtext.end(), args.begin(), args.end());
        std::vector<char *> argv = exec_pointers(argtext), envp = exec_pointers(envtext);

        child c = { -1, path(name + ".out"), path(name + ".err") };
        int out = open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        c.pid = fork();
        if (c.pid == 0) {
            dup2(out, 1);
            dup2(err, 2);
            if (drop_root && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) {
                perror("dropping root");
                _exit(126);
            }
            if (chdir(dir_.c_str()) == 0)
                execve(argv[0], argv.data(), envp.data());
            perror(argv[0]);
            _exit(127);
        }
        close(out);
        close(err);
        children_.push_back(c);
        return c;
    }

    // A copy of the file in the test's folder, readable and runnable by everyone.
    std::string copy_here(const std::string &file) const
    {
        std::filesystem::path copy = std::filesystem::path(dir_) / std::filesystem::path(file).filename();
        std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(copy, std::filesystem::perms(0755));
        return copy.string();
    }

    // The child's exit code, or -1 when it did not exit; the signal that ended it, if one did, in
    // killed_by_.
    int finish(const child &c)
    {
        int status = 0;
        if (waitpid(c.pid, &status, 0) != c.pid)
            return -1;
        for (child &k : children_)
            if (k.pid == c.pid)
                k.pid = -1;
        killed_by_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int run(const std::vector<std::string> &args, const std::map<std::string, std::string> &settings,
            bool unprivileged = false)
    {
        result_ = start("run", args, settings, unprivileged);
        return finish(result_);
    }
    std::string out() const { return read_file(result_.out); }
    std::string err() const { return read_file(result_.err); }

    // Polls until done() holds; false when a run has not got there after a minute.
    static bool wait_until(const std::function<bool()> &done)
    {
        for (int n = 0; n < 6000; n++) {
            if (done())
                return true;
            struct timespec pause = { 0, 10000000 };
            nanosleep(&pause, nullptr);
        }
        return false;
    }

    std::string dir_;
    std::vector<child> children_;
    child result_;
    int killed_by_ = 0;
};

// The lines as the program finds them, and the last ioctls of the run with their bits.
struct found_lines {
    const char *name;
    int modem;
    std::vector<std::pair<std::string, int>> last;
};

void PrintTo(const found_lines &f, std::ostream *os)
{
    *os << f.name;
}

class SendsOneGroup : public TtyTest, public ::testing::WithParamInterface<found_lines> {};

TEST_P(SendsOneGroup, OneLineChangePerIoctlAndTheLinesLeftAsFound)
{
    set_device(GetParam().modem);
    EXPECT_EQ(run({ "1", "a1", "on" }, { { "KELVANE_COM1", device() } }), 0);
    EXPECT_EQ(out(), A1_ON);
    EXPECT_EQ(err(), "");

    std::vector<log_entry> l = log();
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l.front().request, "TIOCMGET");
    EXPECT_EQ(l.front().bits, GetParam().modem);
    for (size_t i = 1; i < l.size(); i++) {
        EXPECT_NE(l[i].request, "TIOCMGET") << "entry " << i;
        EXPECT_TRUE(l[i].bits == TIOCM_DTR || l[i].bits == TIOCM_RTS) << "entry " << i << " sets " << l[i].bits;
    }
    EXPECT_EQ(event_summary(decode(l)), "R 6000 6000");

    std::vector<std::pair<std::string, int>> last;
    for (size_t i = l.size() - GetParam().last.size(); i < l.size(); i++)
        last.push_back({ l[i].request, l[i].bits });
    EXPECT_EQ(last, GetParam().last);

    fake_tty_state s = device_state();
    EXPECT_EQ(s.modem, GetParam().modem);
    EXPECT_EQ(s.tio.c_cflag, INITIAL_CFLAG & ~HUPCL);
}

// Down, the restore at the end drops both lines from standby, DTR first. Up, as Linux leaves a port
// that has just been opened, the reset has to drop them, and the restore has nothing to change: the
// last ioctl raises DTR after the footer's last bit, a 1.
INSTANTIATE_TEST_SUITE_P(Lines, SendsOneGroup,
    ::testing::Values(found_lines{ "down", INITIAL_MODEM, { { "TIOCMBIC", TIOCM_DTR }, { "TIOCMBIC", TIOCM_RTS } } },
                      found_lines{ "up", INITIAL_MODEM | TIOCM_DTR | TIOCM_RTS,
                                   { { "TIOCMBIC", TIOCM_DTR }, { "TIOCMBIS", TIOCM_DTR } } }),
    [](const ::testing::TestParamInfo<found_lines> &info) { return std::string(info.param.name); });

TEST_F(TtyTest, SecondRunOnTheDeviceWaitsForTheFirst)
{
    child first = start("first", { "1", "a1", "on" }, { { "KELVANE_COM1", device() } });
    ASSERT_TRUE(wait_until([&] { return !log().empty(); })) << "the first run never read the lines";
    child second = start("second", { "1", "b2", "off" }, { { "KELVANE_COM1", device() } });

    EXPECT_EQ(finish(first), 0);
    EXPECT_EQ(finish(second), 0);
    EXPECT_EQ(read_file(first.out), A1_ON);
    EXPECT_EQ(read_file(second.out), std::string(BANNER) + "\nHouse B, unit 2,  OFF\n");
    EXPECT_EQ(read_file(first.err), "");
    EXPECT_EQ(read_file(second.err), device() + ": in use by another program; waiting for it to finish\n");

    std::vector<log_entry> l = log();
    EXPECT_EQ(pid_runs(l), (std::vector<int>{ first.pid, second.pid }));
    EXPECT_EQ(event_summary(decode(l)), "R 6000 6000 R 7030 7030");

    // Opening a serial device raises its lines, so the second run may open it only once the first is
    // through: its open comes after the first run's last line change.
    std::vector<log_entry> j = journal();
    ptrdiff_t first_last_change = -1, second_open = -1;
    for (size_t i = 0; i < j.size(); i++) {
        if (j[i].pid == first.pid && (j[i].request == "TIOCMBIS" || j[i].request == "TIOCMBIC"))
            first_last_change = i;
        if (j[i].pid == second.pid && j[i].request == "open" && second_open < 0)
            second_open = i;
    }
    ASSERT_GE(first_last_change, 0) << "the first run changed no line";
    ASSERT_GE(second_open, 0) << "the second run never opened the device";
    EXPECT_GT(second_open, first_last_change) << "the second run opened the device while the first was sending";
}

TEST_F(TtyTest, DeviceOptionDrivesTheDevice)
{
    EXPECT_EQ(run({ "-d", device(), "1", "a1", "on" }, { { "KELVANE_COM1", "none" } }), 0);
    EXPECT_EQ(out(), A1_ON);
    EXPECT_EQ(err(), "");
    EXPECT_EQ(event_summary(decode(log())), "R 6000 6000");
}

// Which setting names the device: -d over the environment over kelvane.conf, and only for the port
// that the run uses. The run sends nothing; whether it opened the device tells.
TEST_F(TtyTest, DeviceIsTheOptionsTheEnvironmentsOrTheFiles)
{
    const std::string absent = path("absent");
    struct row {
        const char *what;
        std::string conf;                   // kelvane.conf in the user's folder
        std::vector<std::string> options;
        std::map<std::string, std::string> env;
        const char *port;
        bool present, opened;
    } rows[] = {
        { "the file", "COM1 = " + device() + "\n", {}, {}, "1", true, true },
        { "the environment over the file", "COM1 = " + absent + "\n", {}, { { "KELVANE_COM1", device() } }, "1", true, true },
        { "-d over both", "COM1 = " + absent + "\n", { "-d", device() }, { { "KELVANE_COM1", absent } }, "1", true, true },
        { "-d none over both", "COM1 = " + device() + "\n", { "-d", "none" }, { { "KELVANE_COM1", device() } }, "1",
          false, false },
        { "the file's COM2 on COM2", "COM1 = none\nCOM2 = " + device() + "\n", {}, {}, "2", true, true },
        { "no device for the port not used", "COM2 = " + device() + "\n", {}, { { "KELVANE_COM2", device() } }, "1",
          true, false },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::create_directories(path(RUN_CONFIG) + "/kelvane");
        write_file(path(RUN_CONFIG) + "/kelvane/kelvane.conf", r.conf);
        std::filesystem::remove(path("tty.log"));
        std::vector<std::string> args = r.options;
        args.push_back(r.port);
        EXPECT_EQ(run(args, r.env), r.present ? 0 : 1);
        EXPECT_EQ(out(), std::string(BANNER) + (r.present ? "\n" : std::string("\nError: COM") + r.port + " (at 0) not available."));
        bool opened = false;
        for (const log_entry &e : journal())
            opened |= e.request == "open";
        EXPECT_EQ(opened, r.opened);
    }
}

TEST_F(TtyTest, LockFileCanBeTakenByEveryUser)
{
    const mode_t umask_before = umask(077);
    child c = start("run", { "1", "a1", "on" }, { { "KELVANE_COM1", device() } });
    umask(umask_before);
    EXPECT_EQ(finish(c), 0);
    EXPECT_EQ(read_file(c.err), "");

    struct stat st;
    ASSERT_EQ(stat(lock_file().c_str(), &st), 0) << lock_file() << ": " << strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

std::string group_name(gid_t gid)
{
    const struct group *g = getgrgid(gid);
    return g ? g->gr_name : std::to_string(gid);
}

TEST_F(TtyTest, UnusableDeviceMakesThePortAbsent)
{
    write_file(path("plain"), "not a serial port\n");
    const std::string absent = path("absent");
    const std::string missing_advice = "kelvane: there is no " + absent + "; is the transmitter's adapter plugged "
                                       "in? Its links in /dev/serial/by-id/ keep their names (ls -l /dev/serial/by-id/).\n";
    struct row {
        const char *port;
        std::string path;
        mode_t mode;                // of the device
        const struct group *group;  // of the device; none: the test's own
        bool unprivileged;
        std::string err;
    } rows[] = {
        { "1", absent, 0, nullptr, false, absent + ": No such file or directory\n" + missing_advice },
        { "2", absent, 0, nullptr, false, absent + ": No such file or directory\n" + missing_advice },
        // The group may not use the device: joining it would not help.
        { "1", device(), 0, nullptr, true,
          device() + ": Permission denied\nkelvane: " + device() + " has mode ---------- and group " +
              group_name(getegid()) + ", which may not use it either; its owner or root may\n" },
        { "1", path("plain"), 0, nullptr, false, path("plain") + ": not a serial device\n" },
    };
    std::vector<row> cases(std::begin(rows), std::end(rows));
    // A device of a group that the user is not in, which may read and write it: the remedy names
    // that group. Only root can give the device to such a group and run as another user.
    const struct group *dialout = getgrnam("dialout");
    if (geteuid() == 0 && dialout)
        cases.push_back({ "1", device(), 0660, dialout, true,
                          device() + ": Permission denied\nkelvane: " + device() +
                              " has mode -rw-rw---- and group dialout; to use it, join the group and log in again: "
                              "sudo usermod -aG dialout $USER\n" });
    for (const row &r : cases) {
        SCOPED_TRACE(r.path + " on COM" + r.port + " with mode " + std::to_string(r.mode));
        ASSERT_EQ(chown(device().c_str(), geteuid(), r.group ? r.group->gr_gid : getegid()), 0);
        ASSERT_EQ(chmod(device().c_str(), r.mode), 0);
        EXPECT_EQ(run({ r.port, "a1", "on" }, { { std::string("KELVANE_COM") + r.port, r.path } }, r.unprivileged), 1);
        EXPECT_EQ(out(), std::string(BANNER) + "\nError: COM" + r.port + " (at 0) not available.");
        EXPECT_EQ(err(), r.err);
    }
    EXPECT_EQ(log_text(), "");
}

TEST_F(TtyTest, DeviceLostMidRunIsReportedOnceAndEndsTheRun)
{
    // Nothing more can be sent: the run breaks off through the exit path, not with a success.
    EXPECT_EQ(run({ "1", "a1", "on", "b2", "on" }, { { "KELVANE_COM1", device() }, { "FAKE_TTY_FAIL_AFTER", "3" } }),
              1);
    EXPECT_EQ(out(), std::string(BANNER) + "\nHouse A, unit 1,  ON\nError: Interrupted!");
    EXPECT_EQ(err(), device() + ": cannot change the lines of COM1: " + strerror(EIO) + "\n");
    EXPECT_EQ(log().size(), 1u + 3u);       // the TIOCMGET, then the three changes before the loss
}

// A signal in the middle of a frame, on the simulated transmitter and on the fake device. A break signal
// ends the run as a break; any other whose default ends the process (a SIGALRM sent from outside is
// no tick) ends it through the same exit path, and then as the signal does, so the parent sees it.
enum port_kind { SIMULATED, DEVICE };

class Interrupted : public TtyTest, public ::testing::WithParamInterface<std::tuple<int, port_kind>> {};

TEST_P(Interrupted, EndsThroughTheExitPathWithTheMachineRestored)
{
    const int sig = std::get<0>(GetParam());
    const bool device_run = std::get<1>(GetParam()) == DEVICE;
    std::map<std::string, std::string> settings = { { "KELVANE_TRACE", path("trace.vcd") } };
    if (device_run)
        settings["KELVANE_COM1"] = device();
    child c = start("run", { "1", "a1", "on" }, settings);

    // The simulated transmitter reports the first frame once it is through (or, on a machine so loaded
    // that a tick came late, what it found wrong with it); on the device, twenty line changes after the
    // TIOCMGET and the reset's two are ten bits into the first frame.
    ASSERT_TRUE(wait_until([&] {
        return device_run ? log().size() >= 1 + 2 + 20 : read_file(c.err).find("COM1 (simulated): ") != std::string::npos;
    })) << "the transmission never got going";
    ASSERT_EQ(kill(c.pid, sig), 0);

    const bool a_break = sig == SIGINT || sig == SIGTERM || sig == SIGHUP;
    EXPECT_EQ(finish(c), a_break ? 1 : -1);
    EXPECT_EQ(killed_by_, a_break ? 0 : sig);
    EXPECT_EQ(read_file(c.out), std::string(BANNER) + "\nHouse A, unit 1,  ON\nError: Interrupted!");
    trace tr = parse_vcd(read_file(path("trace.vcd")));
    EXPECT_EQ(tr.last("PC.PIT0"), 0u);
    EXPECT_EQ(tr.last("PC.INT08"), 0u);
    EXPECT_GT(tr.count("PC.INT08"), 0u);
    EXPECT_EQ(tr.last("COM1.DTR"), tr.initial.at("COM1.DTR"));
    EXPECT_EQ(tr.last("COM1.RTS"), tr.initial.at("COM1.RTS"));
    if (device_run) {
        std::vector<log_entry> l = log();
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(l.back().dtr, (INITIAL_MODEM & TIOCM_DTR) != 0);
        EXPECT_EQ(l.back().rts, (INITIAL_MODEM & TIOCM_RTS) != 0);
        EXPECT_EQ(device_state().modem, INITIAL_MODEM);
    }
}

std::string interrupted_name(const ::testing::TestParamInfo<std::tuple<int, port_kind>> &info)
{
    return std::string("SIG") + sigabbrev_np(std::get<0>(info.param)) +
           (std::get<1>(info.param) == DEVICE ? "_device" : "_simulated");
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Combine(::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM),
                                            ::testing::Values(SIMULATED, DEVICE)),
                         interrupted_name);

// Signals that the program was started with ignored stay ignored, as nohup leaves SIGHUP and a shell
// without job control SIGINT for a command in the background: the run goes on to its end.
TEST_F(TtyTest, SignalsIgnoredAtTheStartStayIgnored)
{
    const int ignored[] = { SIGHUP, SIGINT, SIGTERM };
    struct sigaction ignore, found[3];
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    for (int n = 0; n < 3; n++)
        sigaction(ignored[n], &ignore, &found[n]);
    child c = start("run", { "1", "a1", "on" }, {});
    for (int n = 0; n < 3; n++)
        sigaction(ignored[n], &found[n], nullptr);

    ASSERT_TRUE(wait_until([&] { return read_file(c.err).find("COM1 (simulated): ") != std::string::npos; }))
        << "the transmission never got going";
    for (int sig : ignored)
        ASSERT_EQ(kill(c.pid, sig), 0);
    EXPECT_EQ(finish(c), 0);
    EXPECT_EQ(read_file(c.out), A1_ON);
}

}  // namespace
