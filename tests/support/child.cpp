// A program that a test runs beside itself, its output into files, with every wait for it bounded.
#include "child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

// Runs one program per object, from fork_tied and execve to the reaping of its process. pid_ holds
// the state: positive while there is a child to reap, 0 once wait has reaped it, so that the
// destructor neither kills nor waits for a number the kernel may have given to another process. A
// second wait therefore answers -1, not the exit code again.
void sleep_ms(long ms)
{
    timespec left = { ms / 1000, ms % 1000 * 1000000L };
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

double monotonic_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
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
    pid_ = fork_tied();
    if (pid_ == 0) {
        // The copies that dup2 makes stay open across execve, while out and err themselves close
        // there by O_CLOEXEC.
        dup2(out, 1);
        dup2(err, 2);
        execve(args[0], args.data(), envp.data());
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
    // The count adds up the sleeps only: with a timeout_ms of 25 the child is polled at 0, 10, 20
    // and 30, and killed at 30.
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
