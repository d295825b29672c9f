// The host program's standard descriptors: closed ones are opened on /dev/null before anything else
// opens a file, and a failed write to standard output is found at the end of the run.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/host/console.h"

// A closed descriptor is opened on /dev/null the other way round (standard input for writing, the two
// outputs for reading), so that the program's files never take its number and its use still fails as
// on a closed one; the lower ones are open by then, so the open gets its number. A broken pipe on
// standard output, and a write past the limit of a file's size, is a failed write like any other, not
// the end of a transmission half sent.
bool open_console(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) != fd)
            return false;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    return true;
}

bool console_written(void)
{
    if (fflush(stdout) != 0) {
        fprintf(stderr, "%s: cannot write standard output: %s\n", program_invocation_short_name, strerror(errno));
        return false;
    }
    if (ferror(stdout)) {
        fprintf(stderr, "%s: cannot write standard output\n", program_invocation_short_name);
        return false;
    }
    return true;
}
