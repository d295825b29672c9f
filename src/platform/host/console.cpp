// The host program's standard descriptors: closed ones are opened on /dev/null before anything else
// opens a file, and a failed write to standard output or to the trace makes the exit status 1 once the
// run has ended and the machine is restored; a signal that ended the run ends the process then.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/host/console.h"
#include "platform/host/pc_model.h"

namespace {

// With the default action of the signal, so that the parent sees what ended the run.
void end_as(int sig)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    signal(sig, SIG_DFL);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

// Runs after pc_shut_down, which is registered later: the trace is closed and the machine restored by
// then.
void check_output(void)
{
    bool failed = pc_trace_failed();
    if (fflush(stdout) != 0) {
        fprintf(stderr, "kelvane: cannot write standard output: %s\n", strerror(errno));
        failed = true;
    } else if (ferror(stdout)) {
        fprintf(stderr, "kelvane: cannot write standard output\n");
        failed = true;
    }
    if (int sig = pc_ending_signal())
        end_as(sig);
    if (failed)
        _exit(1);
}

}  // namespace

// A closed descriptor is opened on /dev/null the other way round (standard input for writing, the two
// outputs for reading), so that the program's files never take its number and its use still fails as
// on a closed one; the lower ones are open by then, so the open gets its number. A broken pipe on
// standard output, and a write past the limit of a file's size, is a failed write like any other, not
// the end of a transmission half sent.
void open_console(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) != fd)
            _exit(1);
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    atexit(check_output);
}
