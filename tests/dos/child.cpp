// Programs that a test runs beside itself, the monitor and DOSBox, with every wait for them bounded.
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

// Starts programs with fork and execve, their output going to files, and collects their exit codes
// by polling. monitor builds on child and learns its port and its lines by reading those files.
// pid_ is positive while a process remains to be reaped and 0 once wait has reaped it, so the
// destructor kills only what is left.
static void sleep_ms(int ms)
{
    timespec t = { ms / 1000, (ms % 1000) * 1000000L };
    nanosleep(&t, nullptr);
}

child::child(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
             const std::string &out_path, const std::string &err_path)
{
    std::vector<std::string> argtext = argv, envtext = child_environment(env);
    std::vector<char *> args = exec_pointers(argtext), envp = exec_pointers(envtext);

    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0)
        throw std::runtime_error("cannot write " + out_path + " or " + err_path);
    pid_ = fork();
    if (pid_ == 0) {
        // dup2 leaves close-on-exec off on the copies, so 1 and 2 survive execve while out and err
        // close.
        dup2(out, 1);
        dup2(err, 2);
        execve(args[0], args.data(), envp.data());
        // Reached only when execve fails; _exit skips the exit handlers and stdio buffers
        // inherited from the test.
        _exit(127);
    }
    close(out);
    close(err);
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
}

child::~child()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int child::wait(int timeout_ms)
{
    if (pid_ <= 0)
        return -1;
    int status = 0;
    const int step_ms = 10;
    // Only the sleeps are counted: a timeout of 25 polls at 0, 10, 20 and 30, then kills.
    for (int waited = 0; waitpid(pid_, &status, WNOHANG) == 0; waited += step_ms) {
        if (waited >= timeout_ms) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = 0;
            return -1;
        }
        sleep_ms(step_ms);
    }
    pid_ = 0;
    // Death by a signal gives -1, just as a timeout does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

monitor::monitor(const std::string &folder)
    : out_(folder + "/monitor.out"), err_(folder + "/monitor.err"),
      proc_({ MONITOR_BIN, "0" }, {}, out_, err_), port_(0)
{
    const char *said = "listening on 127.0.0.1:";
    // After about five seconds without the message, port_ stays 0.
    for (int waited = 0; port_ == 0 && waited < 5000; waited += 10) {
        std::string err = read_file(err_);
        size_t at = err.find(said);
        // Waiting for the newline keeps a half-written port number from being read.
        if (at != std::string::npos && err.find('\n', at) != std::string::npos)
            port_ = atoi(err.c_str() + at + strlen(said));
        else
            sleep_ms(10);
    }
}

std::vector<std::string> monitor::lines() const
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(out_));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string make_temp_folder()
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvane-dos-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern becomes the folder's real path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a folder like " + pattern);
    return pattern;
}

void remove_tree(const std::string &path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}
