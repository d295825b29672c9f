// The tty endpoint end to end: the built kelvane on the real clock drives a fake serial device that the
// interposer fake_tty puts in, takes turns with a second run on it through a lock file that every user
// and every mount namespace can take, keeps off a device that a terminal program holds, refuses a
// device it cannot use without changing it, and leaves the lines and the timer sound when a signal
// breaks it off, ending as the first of two signals says.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
#include "emulated.h"
#include "console_text.h"
#include "fake_tty.h"
#include "fake_tty_journal.h"
#include "harness.h"

namespace {

// The whole standard output of a run that sends A1 ON.
const std::string A1_ON_OUT = BANNER + A1_ON + "\n";
// The error of a refused device on COM1, as standard error has it after the reason.
const std::string COM1_ABSENT = "kelvane: Error: COM1 (at 0) not available.\n";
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

// Who runs kelvane: the test's own user; the user nobody, when the test runs as root; or root in a
// mount namespace of its own, as a sandboxed service has, with a private /tmp (into which the test's
// folder and the folders of the program and the interposer are bound, wherever they are) and
// /run/lock read-only.
enum runner { AS_TEST, AS_NOBODY, IN_SANDBOX };

bool enter_sandbox(const std::string &dir)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("/run/lock", "/run/lock", nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, "/run/lock", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return false;
    std::vector<std::string> kept = { dir, std::filesystem::path(TESTED_PROGRAM).parent_path(),
                                      std::filesystem::path(FAKE_TTY_LIB).parent_path() };
    std::vector<int> fds;
    for (const std::string &folder : kept)
        fds.push_back(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return false;
    for (size_t k = 0; k < kept.size(); k++) {
        std::error_code ignored;
        std::filesystem::create_directories(kept[k], ignored);
        std::string fd_path = "/proc/self/fd/" + std::to_string(fds[k]);
        if (fds[k] < 0 || mount(fd_path.c_str(), kept[k].c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    return true;
}

// Whether this test may make such a namespace: only root may, and not in every container.
bool sandbox_possible(const std::string &dir)
{
    pid_t pid = fork_tied();
    if (pid == 0)
        _exit(enter_sandbox(dir) ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The lock file that terminal programs check for the device at path.
std::string terminal_lock_file(const std::string &path)
{
    return "/run/lock/LCK.." + std::filesystem::weakly_canonical(path).filename().string();
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class Tty : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = make_temp_folder("tty");
        device_ = path(std::filesystem::path(dir_).filename());  // its own name, as terminal programs lock by name
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);     // an unprivileged run must reach the files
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
        remove_tree(dir_);
    }

    std::string lock_file() const { return ::lock_file("/run/lock", device()); }

    void remove_lock_files() const
    {
        std::error_code ignored;
        for (const auto &file : std::filesystem::directory_iterator(dir_, ignored))
            if (!file.is_character_file(ignored))     // a device node's lock is its device's
                unlink(::lock_file("/run/lock", file.path()).c_str());
        unlink(terminal_lock_file(device()).c_str());
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string device() const { return device_; }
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

    // Starts kelvane with args and the settings on top of the real clock and the interposer. A run as
    // nobody, whom no permission stops, uses copies of the program and the interposer in the test's
    // folder, since the build's own folder may lie where nobody cannot reach.
    child start(const std::string &name, const std::vector<std::string> &args,
                const std::map<std::string, std::string> &settings, runner who = AS_TEST)
    {
        bool drop_root = who == AS_NOBODY && geteuid() == 0;
        std::string program = TESTED_PROGRAM, interposer = FAKE_TTY_LIB;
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
        const pid_t test = getpid();
        c.pid = fork_tied();
        if (c.pid == 0) {
            dup2(out, 1);
            dup2(err, 2);
            if (who == IN_SANDBOX && !enter_sandbox(dir_)) {
                perror("entering the sandbox");
                _exit(126);
            }
            if (drop_root && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) {
                perror("dropping root");
                _exit(126);
            }
            if (drop_root)
                tie_to_parent(test);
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
            runner who = AS_TEST)
    {
        result_ = start("run", args, settings, who);
        return finish(result_);
    }
    std::string out() const { return read_file(result_.out); }
    std::string err() const { return read_file(result_.err); }

    // Whether sig is pending for the process, as /proc has it: for the process, or for its main thread.
    static bool pending(pid_t pid, int sig)
    {
        std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
        const unsigned long long bit = 1ULL << (sig - 1);
        bool found = false;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
                found = true;
                if (std::stoull(line.substr(7), nullptr, 16) & bit)
                    return true;
            }
        return !found;      // a process that has gone takes nothing
    }

    // Sends sig and waits until the process has taken it.
    void signal_taken(pid_t pid, int sig)
    {
        ASSERT_EQ(kill(pid, sig), 0);
        ASSERT_TRUE(wait_until([&] { return !pending(pid, sig); })) << sigabbrev_np(sig) << " was never taken";
    }

    // The settings that stall the device's driver at the first line change after the given number of
    // them, until the file hold() goes; made now.
    std::map<std::string, std::string> held_at(int changes)
    {
        write_file(hold(), "");
        return { { "FAKE_TTY_HOLD", hold() }, { "FAKE_TTY_HOLD_AFTER", std::to_string(changes) } };
    }
    std::string hold() const { return path("hold"); }

    // A run of a1 on on the device, "first", whose driver stalls at its first line change (until the
    // file hold() goes), started and come to the stall; the device's lock is its meanwhile.
    child start_held_first()
    {
        std::map<std::string, std::string> settings = held_at(0);
        settings["KELVANE_COM1"] = device();
        child first = start("first", { "1", "a1", "on" }, settings);
        EXPECT_TRUE(wait_until([&] { return held(); })) << "the first run never changed the lines";
        return first;
    }

    // Whether a run says that it waits for the device's lock, waiting for it to say so.
    static bool waits_its_turn(const child &c)
    {
        return wait_until([&] { return read_file(c.err).find("waiting for it to finish") != std::string::npos; });
    }
    bool held() const
    {
        for (const log_entry &e : journal())
            if (e.request == "hold")
                return true;
        return false;
    }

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

    std::string dir_, device_;
    std::vector<child> children_;
    child result_;
    int killed_by_ = 0;
};

// Opening a serial device raises its lines, so the second run may open it only once the first is
// through: its open comes after the first run's last line change, and their line changes never
// interleave.
void expect_turns(const std::vector<log_entry> &j, const child &first, const child &second)
{
    ptrdiff_t first_last_change = -1, second_open = -1;
    std::vector<log_entry> changes;
    for (size_t i = 0; i < j.size(); i++) {
        if (j[i].request == "open")
            continue;
        changes.push_back(j[i]);
        if (j[i].pid == first.pid && (j[i].request == "TIOCMBIS" || j[i].request == "TIOCMBIC"))
            first_last_change = i;
    }
    for (size_t i = 0; i < j.size(); i++)
        if (j[i].pid == second.pid && j[i].request == "open" && second_open < 0)
            second_open = i;
    EXPECT_EQ(pid_runs(changes), (std::vector<int>{ first.pid, second.pid }));
    ASSERT_GE(first_last_change, 0) << "the first run changed no line";
    ASSERT_GE(second_open, 0) << "the second run never opened the device";
    EXPECT_GT(second_open, first_last_change) << "the second run opened the device while the first was sending";
}

std::string pid_text(pid_t pid)
{
    char text[16];
    snprintf(text, sizeof text, "%10d\n", (int)pid);
    return text;
}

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

class SendsOneGroup : public Tty, public ::testing::WithParamInterface<found_lines> {};

// Each write of the modem control register is one ioctl: one line raised or dropped alone, or both set
// together in one TIOCMSET, so that no state between the two stands on the wire.
TEST_P(SendsOneGroup, OneIoctlPerPortWriteAndTheLinesLeftAsFound)
{
    set_device(GetParam().modem);
    EXPECT_EQ(run({ "1", "a1", "on" }, { { "KELVANE_COM1", device() } }), 0);
    EXPECT_EQ(out(), A1_ON_OUT);
    EXPECT_EQ(err(), "");

    std::vector<log_entry> l = log();
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l.front().request, "TIOCMGET");
    EXPECT_EQ(l.front().bits, GetParam().modem);
    for (size_t i = 1; i < l.size(); i++) {
        EXPECT_NE(l[i].request, "TIOCMGET") << "entry " << i;
        EXPECT_TRUE(l[i].request == "TIOCMSET" || l[i].bits == TIOCM_DTR || l[i].bits == TIOCM_RTS)
            << "entry " << i << " sets " << l[i].bits;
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

// Down, the restore at the end drops both lines from standby at once, the other lines kept. Up, as
// Linux leaves a port that has just been opened, the reset has to drop them, and the restore has
// nothing to change: the last ioctl raises DTR after the footer's last bit, a 1.
INSTANTIATE_TEST_SUITE_P(Lines, SendsOneGroup,
    ::testing::Values(found_lines{ "down", INITIAL_MODEM, { { "TIOCMBIS", TIOCM_DTR }, { "TIOCMSET", INITIAL_MODEM } } },
                      found_lines{ "up", INITIAL_MODEM | TIOCM_DTR | TIOCM_RTS,
                                   { { "TIOCMBIC", TIOCM_DTR }, { "TIOCMBIS", TIOCM_DTR } } }),
    [](const ::testing::TestParamInfo<found_lines> &info) { return std::string(info.param.name); });

TEST_F(Tty, SecondRunOnTheDeviceWaitsForTheFirst)
{
    // The first run's driver stalls at its first line change until the second waits its turn.
    child first = start_held_first();
    child second = start("second", { "1", "b2", "off" }, { { "KELVANE_COM1", device() } });
    ASSERT_TRUE(waits_its_turn(second)) << read_file(second.err);
    // Meanwhile terminal programs find the device taken by the first run, by the name of its node.
    EXPECT_EQ(read_file(terminal_lock_file(device())), pid_text(first.pid));
    ASSERT_EQ(unlink(hold().c_str()), 0);

    EXPECT_EQ(finish(first), 0);
    EXPECT_EQ(finish(second), 0);
    EXPECT_EQ(read_file(first.out), A1_ON_OUT);
    EXPECT_EQ(read_file(second.out), BANNER + echo('B', 2, "OFF") + "\n");
    EXPECT_EQ(read_file(first.err), "");
    EXPECT_EQ(read_file(second.err), device() + ": in use by another program; waiting for it to finish\n");

    EXPECT_EQ(event_summary(decode(log())), "R 6000 6000 R 7030 7030");
    expect_turns(journal(), first, second);
    EXPECT_FALSE(exists(terminal_lock_file(device())));
}

// A run in a sandbox, with a private /tmp and /run/lock read-only, takes the same lock as any other:
// where the device's lock file is there, it opens it read-only and waits its turn; where it is not, it
// says why it cannot lock and leaves the device alone.
TEST_F(Tty, LockHoldsInEveryMountNamespace)
{
    if (!sandbox_possible(dir_))
        GTEST_SKIP() << "no mount namespace can be made here (that needs root, and a kernel that allows it)";
    // The first run's driver stalls at its first line change until the second waits its turn, however
    // long the sandbox takes to make.
    child first = start_held_first();
    child second = start("second", { "1", "b2", "off" }, { { "KELVANE_COM1", device() } }, IN_SANDBOX);
    ASSERT_TRUE(waits_its_turn(second)) << read_file(second.err);
    ASSERT_EQ(unlink(hold().c_str()), 0);
    EXPECT_EQ(finish(first), 0);
    EXPECT_EQ(finish(second), 0);
    EXPECT_EQ(read_file(second.out), BANNER + echo('B', 2, "OFF") + "\n");
    EXPECT_EQ(read_file(second.err), device() + ": in use by another program; waiting for it to finish\n"
                                     "kelvane: cannot make " + terminal_lock_file(device()) +
                                     " (Read-only file system); terminal programs are not kept off " + device() +
                                     " meanwhile\n");
    EXPECT_EQ(event_summary(decode(log())), "R 6000 6000 R 7030 7030");
    expect_turns(journal(), first, second);

    remove_lock_files();
    std::filesystem::remove(path("tty.log"));
    EXPECT_EQ(run({ "1", "a1", "on" }, { { "KELVANE_COM1", device() } }, IN_SANDBOX), 1);
    EXPECT_EQ(out(), BANNER + "\nError: COM1 (at 0) not available.");
    EXPECT_EQ(err(), device() + ": cannot lock " + lock_file() + ": Read-only file system\nkelvane: the first run on "
                     "a device makes its lock file, so /run/lock must be writable for it (in a systemd unit: "
                     "ReadWritePaths=/run/lock)\n" + COM1_ABSENT);
    EXPECT_EQ(log_text(), "");
}

// A terminal program's lock file keeps the run off the device while the process that it names lives,
// whoever's it is; one left by a process that has ended goes.
TEST_F(Tty, TerminalProgramsLockFileIsHonoured)
{
    pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string lck = terminal_lock_file(device());
    struct row {
        const char *what;
        pid_t owner;
        runner who;
        bool sends;
    } rows[] = {
        { "a live process", getpid(), AS_TEST, false },
        { "another user's live process", getpid(), AS_NOBODY, false },
        { "a process that has ended", ended, AS_TEST, true },
    };
    for (const row &r : rows) {
        if (r.who == AS_NOBODY && geteuid() != 0)
            continue;
        SCOPED_TRACE(r.what);
        std::filesystem::remove(path("tty.log"));
        write_file(lck, pid_text(r.owner));
        EXPECT_EQ(run({ "1", "a1", "on" }, { { "KELVANE_COM1", device() } }, r.who), r.sends ? 0 : 1);
        if (r.sends) {
            EXPECT_EQ(err(), "");
            EXPECT_EQ(event_summary(decode(log())), "R 6000 6000");
            EXPECT_FALSE(exists(lck));
        } else {
            EXPECT_EQ(out(), BANNER + "\nError: COM1 (at 0) not available.");
            EXPECT_EQ(err(), device() + ": in use by process " + std::to_string(r.owner) + " (" + lck + ")\n" + COM1_ABSENT);
            EXPECT_EQ(log_text(), "");
            EXPECT_EQ(read_file(lck), pid_text(r.owner));
        }
    }
    unlink(lck.c_str());
}

// Neither lock file is opened through a link planted at its name, whatever the link points to.
TEST_F(Tty, LinkAtALockFilesNameIsRefused)
{
    const std::string target = path("target"), lck = terminal_lock_file(device());
    const struct {
        std::string link, err;
    } rows[] = {
        { lock_file(), device() + ": cannot lock " + lock_file() + ": " + strerror(ELOOP) + "\n" },
        { lck, device() + ": locked by " + lck + ", which cannot be read: " + strerror(ELOOP) + "\n" },
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.link);
        remove_lock_files();
        write_file(target, pid_text(getpid() + 1000000));
        ASSERT_EQ(symlink(target.c_str(), r.link.c_str()), 0) << strerror(errno);
        EXPECT_EQ(run({ "1", "a1", "on" }, { { "KELVANE_COM1", device() } }), 1);
        EXPECT_EQ(err(), r.err + COM1_ABSENT);
        EXPECT_EQ(read_file(target), pid_text(getpid() + 1000000));
        EXPECT_EQ(log_text(), "");
        unlink(r.link.c_str());
    }
}

// The lock is the device's, by whatever name the run reaches it: while the lock of /dev/null (1:3) is
// held, a run on any of its names waits, and one on /dev/random (1:8) does not.
TEST_F(Tty, NamesOfOneDeviceShareOneLock)
{
    const std::string held = ::lock_file("/run/lock", "/dev/null");
    const bool made = !exists(held);
    int fd = open(held.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << held << ": " << strerror(errno);
    ASSERT_EQ(symlink("/dev/null", path("null-link").c_str()), 0);
    struct row {
        std::string name;
        bool waits;
        int err;        // what the ioctl on the device answers
    };
    std::vector<row> rows = { { "/dev/null", true, ENOTTY }, { path("null-link"), true, ENOTTY },
                              { "/dev/random", false, EINVAL } };
    if (mknod(path("null-node").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        rows.push_back({ path("null-node"), true, ENOTTY });
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        child c = start("run", { "-d", r.name, "1", "a1", "on" }, { { "KELVANE_COM1", "none" } });
        const std::string waiting = r.name + ": in use by another program; waiting for it to finish\n";
        const std::string refused = r.name + ": " + (r.err == ENOTTY ? "not a serial device" : strerror(r.err)) + "\n";
        EXPECT_TRUE(wait_until([&] { return !read_file(c.err).empty(); }));
        EXPECT_EQ(read_file(c.err).substr(0, (r.waits ? waiting : refused).size()), r.waits ? waiting : refused);
        ASSERT_EQ(flock(fd, LOCK_UN), 0);
        EXPECT_EQ(finish(c), 1);
        EXPECT_EQ(read_file(c.err), (r.waits ? waiting : "") + refused + COM1_ABSENT);
    }
    close(fd);
    if (made)
        unlink(held.c_str());
}

TEST_F(Tty, DeviceOptionDrivesTheDevice)
{
    EXPECT_EQ(run({ "-d", device(), "1", "a1", "on" }, { { "KELVANE_COM1", "none" } }), 0);
    EXPECT_EQ(out(), A1_ON_OUT);
    EXPECT_EQ(err(), "");
    EXPECT_EQ(event_summary(decode(log())), "R 6000 6000");
}

// Which setting names the device: -d over the environment over kelvane.conf, and only for the port
// that the run uses. The run sends nothing; whether it opened the device tells.
TEST_F(Tty, DeviceIsTheOptionsTheEnvironmentsOrTheFiles)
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
        EXPECT_EQ(out(), BANNER + (r.present ? "\n" : std::string("\nError: COM") + r.port + " (at 0) not available."));
        bool opened = false;
        for (const log_entry &e : journal())
            opened |= e.request == "open";
        EXPECT_EQ(opened, r.opened);
    }
}

TEST_F(Tty, LockFileCanBeTakenByEveryUser)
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

// A device that the run cannot use is left as it was found: its settings unchanged and no lock file
// made for it.
TEST_F(Tty, UnusableDeviceMakesThePortAbsent)
{
    write_file(path("plain"), "not a serial port\n");
    const std::string absent = path("absent");
    const std::string missing_advice = "kelvane: there is no " + absent + "; is the transmitter's adapter plugged "
                                       "in? Its links in /dev/serial/by-id/ keep their names (ls -l /dev/serial/by-id/).\n";
    // A pseudo-terminal, such as the user's own terminal, with HUPCL set.
    int pty = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(pty, 0) << strerror(errno);
    ASSERT_EQ(grantpt(pty), 0);
    ASSERT_EQ(unlockpt(pty), 0);
    const std::string terminal = ptsname(pty);
    struct termios tio;
    ASSERT_EQ(tcgetattr(pty, &tio), 0);
    tio.c_cflag |= HUPCL;
    ASSERT_EQ(tcsetattr(pty, TCSANOW, &tio), 0);

    struct row {
        const char *port;
        std::string path;
        mode_t mode;                // of the device
        const struct group *group;  // of the device; none: the test's own
        runner who;
        std::string err;
    } rows[] = {
        { "1", absent, 0, nullptr, AS_TEST, absent + ": No such file or directory\n" + missing_advice },
        { "2", absent, 0, nullptr, AS_TEST, absent + ": No such file or directory\n" + missing_advice },
        // The group may not use the device: joining it would not help.
        { "1", device(), 0, nullptr, AS_NOBODY,
          device() + ": Permission denied\nkelvane: " + device() + " has mode ---------- and group " +
              group_name(getegid()) + ", which may not use it either; its owner or root may\n" },
        { "1", path("plain"), 0, nullptr, AS_TEST, path("plain") + ": not a serial device\n" },
        { "1", terminal, 0, nullptr, AS_TEST, terminal + ": not a serial device\n" },
    };
    std::vector<row> cases(std::begin(rows), std::end(rows));
    // A device of a group that the user is not in: the remedy names that group when it may read and
    // write the device, and only then. Only root can give the device to such a group and run as
    // another user.
    const struct group *dialout = getgrnam("dialout");
    const struct {
        mode_t mode;
        const char *text;
        bool joining_helps;
    } modes[] = {
        { 0660, "-rw-rw----", true },
        { 0600, "-rw-------", false },
        { 0640, "-rw-r-----", false },
        { 0620, "-rw--w----", false },
    };
    for (const auto &m : modes)
        if (geteuid() == 0 && dialout)
            cases.push_back({ "1", device(), m.mode, dialout, AS_NOBODY,
                              device() + ": Permission denied\nkelvane: " + device() + " has mode " + m.text +
                                  " and group dialout" +
                                  (m.joining_helps ? "; to use it, join the group and log in again: sudo usermod "
                                                     "-aG dialout $USER\n"
                                                   : ", which may not use it either; its owner or root may\n") });
    for (const row &r : cases) {
        SCOPED_TRACE(r.path + " on COM" + r.port + " with mode " + std::to_string(r.mode));
        ASSERT_EQ(chown(device().c_str(), geteuid(), r.group ? r.group->gr_gid : getegid()), 0);
        ASSERT_EQ(chmod(device().c_str(), r.mode), 0);
        const std::string lock = ::lock_file("/run/lock", r.path);
        const bool had_lock = !lock.empty() && exists(lock);        // one left by a run on another device
        EXPECT_EQ(run({ r.port, "a1", "on" }, { { std::string("KELVANE_COM") + r.port, r.path } }, r.who), 1);
        EXPECT_EQ(out(), BANNER + "\nError: COM" + r.port + " (at 0) not available.");
        EXPECT_EQ(err(), r.err + "kelvane: Error: COM" + r.port + " (at 0) not available.\n");
        EXPECT_EQ(!lock.empty() && exists(lock), had_lock) << lock;
        EXPECT_FALSE(exists(terminal_lock_file(r.path)));
    }
    EXPECT_EQ(log_text(), "");
    ASSERT_EQ(tcgetattr(pty, &tio), 0);
    EXPECT_TRUE(tio.c_cflag & HUPCL) << "the terminal's HUPCL was cleared";
    close(pty);
}

TEST_F(Tty, DeviceLostMidRunIsReportedOnceAndEndsTheRun)
{
    // Nothing more can be sent: the run ends with the device lost, not with a success, nor as a break.
    EXPECT_EQ(run({ "1", "a1", "on", "b2", "on" }, { { "KELVANE_COM1", device() }, { "FAKE_TTY_FAIL_AFTER", "3" } }),
              1);
    EXPECT_EQ(out(), BANNER + A1_ON + "\nError: COM1 was lost; nothing more could be sent!");
    EXPECT_EQ(err(), device() + ": cannot change the lines of COM1: " + strerror(EIO) +
                         "\nkelvane: Error: COM1 was lost; nothing more could be sent!\n");
    EXPECT_EQ(log().size(), 1u + 3u);       // the TIOCMGET, then the three changes before the loss
}

// A signal in the middle of a frame, on the simulated transmitter and on the fake device. A break signal
// ends the run as a break; any other whose default ends the process (a SIGALRM sent from outside is
// no tick) ends it through the same exit path, and then as the signal does, so the parent sees it.
enum port_kind { SIMULATED, DEVICE };

class Interrupted : public Tty, public ::testing::WithParamInterface<std::tuple<int, port_kind>> {};

TEST_P(Interrupted, EndsThroughTheExitPathWithTheMachineRestored)
{
    const int sig = std::get<0>(GetParam());
    const bool device_run = std::get<1>(GetParam()) == DEVICE;
    // On the device the driver stalls ten bits into the first frame, after the reset's two line
    // changes, until the signal has been taken: the run cannot end before it comes.
    std::map<std::string, std::string> settings;
    if (device_run) {
        settings = held_at(2 + 20);
        settings["KELVANE_COM1"] = device();
    }
    settings["KELVANE_TRACE"] = path("trace.vcd");
    child c = start("run", { "1", "a1", "on" }, settings);

    // The simulated transmitter reports the first frame once it is through (or, on a machine so loaded
    // that a tick came late, what it found wrong with it).
    ASSERT_TRUE(wait_until([&] {
        return device_run ? held() : read_file(c.err).find("COM1 (simulated): ") != std::string::npos;
    })) << "the transmission never got going";
    if (device_run) {
        ASSERT_NO_FATAL_FAILURE(signal_taken(c.pid, sig));
        ASSERT_EQ(unlink(hold().c_str()), 0);
    } else {
        ASSERT_EQ(kill(c.pid, sig), 0);
    }

    const bool a_break = sig == SIGINT || sig == SIGTERM || sig == SIGHUP;
    EXPECT_EQ(finish(c), a_break ? 1 : -1);
    EXPECT_EQ(killed_by_, a_break ? 0 : sig);
    EXPECT_EQ(read_file(c.out), BANNER + A1_ON + INTERRUPTED);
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

// Two ending signals to one run: the first decides how it ends, and the second changes nothing. Both
// are taken while the device's driver stalls in the middle of a frame, the second only once the first
// has been (signals pending at once would be taken in the order of their numbers); then the driver
// comes back and the run ends.
struct two_signals {
    int first, second;
};

class TwoSignals : public Tty, public ::testing::WithParamInterface<two_signals> {};

TEST_P(TwoSignals, TheFirstDecidesHowTheRunEnds)
{
    const two_signals p = GetParam();
    // Ten bits into the first frame, after the reset's two line changes, the driver stalls.
    std::map<std::string, std::string> settings = held_at(2 + 20);
    settings["KELVANE_COM1"] = device();
    settings["KELVANE_TRACE"] = path("trace.vcd");
    child c = start("run", { "1", "a1", "on" }, settings);
    ASSERT_TRUE(wait_until([&] { return held(); })) << "the run never came to the stalled driver";
    ASSERT_NO_FATAL_FAILURE(signal_taken(c.pid, p.first));
    ASSERT_NO_FATAL_FAILURE(signal_taken(c.pid, p.second));
    ASSERT_EQ(waitpid(c.pid, nullptr, WNOHANG), 0) << "the run ended while the driver stalled";
    ASSERT_EQ(unlink(hold().c_str()), 0);

    const bool a_break = p.first == SIGINT || p.first == SIGTERM || p.first == SIGHUP;
    EXPECT_EQ(finish(c), a_break ? 1 : -1);
    EXPECT_EQ(killed_by_, a_break ? 0 : p.first);
    EXPECT_EQ(read_file(c.out), BANNER + A1_ON + INTERRUPTED);
    trace tr = parse_vcd(read_file(path("trace.vcd")));
    EXPECT_EQ(tr.last("PC.PIT0"), 0u);
    EXPECT_EQ(tr.last("PC.INT08"), 0u);
    EXPECT_EQ(device_state().modem, INITIAL_MODEM);
}

std::string two_signals_name(const ::testing::TestParamInfo<two_signals> &info)
{
    return std::string("SIG") + sigabbrev_np(info.param.first) + "_then_SIG" + sigabbrev_np(info.param.second);
}

// Breaks and the signals that end the process, each first and second; pairs whose second has the
// lower number too.
INSTANTIATE_TEST_SUITE_P(Signals, TwoSignals,
                         ::testing::Values(two_signals{ SIGTERM, SIGHUP }, two_signals{ SIGHUP, SIGINT },
                                           two_signals{ SIGTERM, SIGQUIT }, two_signals{ SIGINT, SIGALRM },
                                           two_signals{ SIGQUIT, SIGTERM }, two_signals{ SIGUSR1, SIGHUP },
                                           two_signals{ SIGALRM, SIGQUIT }),
                         two_signals_name);

// Signals that the program was started with ignored stay ignored, as nohup leaves SIGHUP and a shell
// without job control SIGINT for a command in the background: the run goes on to its end.
TEST_F(Tty, SignalsIgnoredAtTheStartStayIgnored)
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
    EXPECT_EQ(read_file(c.out), A1_ON_OUT);
}

}  // namespace
