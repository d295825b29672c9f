// Whole files, folders of their own, execve arrays and tied children for the tests that start programs.
#include "child_support.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Prepares what a test needs to start a program, and forks children that die with their parent.
// The strings of child_environment have to be kept in a variable, since exec_pointers only points
// into them. A file that cannot be opened reads as an empty string, while a failed write throws.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

std::string make_temp_folder(const std::string &kind)
{
    const char *tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's in place, so
    // pattern is the folder's path afterwards.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvane-" + kind + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a folder like " + pattern + ": " + strerror(errno));
    return pattern;
}

void remove_tree(const std::string &path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::vector<std::string> child_environment(const std::map<std::string, std::string> &settings)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        const char *eq = strchr(*e, '=');
        std::string name = eq ? std::string(*e, eq - *e) : std::string(*e);
        // rfind from position 0 matches only at the start of the name. An inherited KELVANE_CLOCK
        // is dropped here even when settings lacks it.
        if (name.rfind("KELVANE_", 0) != 0 && settings.count(name) == 0)
            env.push_back(*e);
    }
    for (const auto &kv : settings)
        env.push_back(kv.first + "=" + kv.second);
    return env;
}

std::vector<char *> exec_pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    for (std::string &s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

pid_t fork_tied()
{
    // Taken before the fork: a child that asked for it later could already get the process that
    // adopted it.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        tie_to_parent(parent);
    return pid;
}

// The parent may have gone between the fork and the prctl, and then no signal comes.
void tie_to_parent(pid_t parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(126);
}

std::string mount_namespace_refused()
{
    // Tried in a child, so that the test's own mount namespace stays as it is.
    pid_t pid = fork_tied();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            _exit(errno);
        // The exit code tells which step failed: unshare's errno as it is, mount's with 100 added.
        // EPERM (1) from unshare gives 1, from mount 101, which is decoded below as 101 - 100.
        _exit(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : 100 + errno);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return "the child that tries it did not exit";
    const int code = WEXITSTATUS(status);
    if (code == 0)
        return "";
    if (code < 100)
        return std::string("unshare: ") + strerror(code);
    return std::string("making \"/\" private: ") + strerror(code - 100);
}
