/* A test interposer, loaded with LD_PRELOAD: the file named by FAKE_TTY_PATH answers like a serial port,
   and every open of it and every TIOCMGET, TIOCMBIS, TIOCMBIC and TIOCMSET on it is appended to the file named by
   FAKE_TTY_LOG as "ns pid request bits dtr rts", ns on CLOCK_MONOTONIC, request "open" for an open,
   bits the lines found by an open and as read, set or cleared by an ioctl, the lines as they are after
   it.
   Unplugging the adapter is taking the device file away (removing or renaming it): an open then fails
   with ENOENT, as for a missing node, and a descriptor opened before is hung up, as a tty whose device
   went: every ioctl on it fails with EIO, and poll and ppoll report POLLHUP and POLLERR for it, waking a
   poll that waits when the file goes. Plugging it back in is a new file at the path: a new open works,
   the old descriptor stays dead. With FAKE_TTY_FAIL_AFTER=n the lines fail after n line changes with
   the device still there: from then on TIOCMBIS, TIOCMBIC and TIOCMSET fail with EIO. The lines that an
   ioctl can set are those of a serial port's modem control register. With FAKE_TTY_HANG_AFTER=n the
   driver hangs after n line changes, as a stalled USB adapter's does: the next TIOCMBIS, TIOCMBIC or
   TIOCMSET never returns, whatever signal comes. With FAKE_TTY_HOLD naming a file, the driver stalls
   while that file is there, as an adapter's that comes back: the next TIOCMBIS, TIOCMBIC or TIOCMSET
   (with FAKE_TTY_HOLD_AFTER=n, the next after n line changes) waits, whatever signal comes, until the
   file goes, and the stall is logged as "hold" when it begins. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "fake_tty.h"

#define SETTABLE (TIOCM_DTR | TIOCM_RTS | 0xE000)   /* and OUT1, OUT2, LOOP of <asm/termios.h> */

#define MAXFD 1024

static char fake[MAXFD];    /* 1 for a descriptor open on the fake device */
static char hung[MAXFD];    /* 1 for one of them whose device has gone */
static int changes;         /* line changes made by this process */

static void *next(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

static int is_fake(int fd)
{
    return fd >= 0 && fd < MAXFD && fake[fd];
}

/* Whether the descriptor is open on the file that the device's path names now. */
static int on_device(int fd)
{
    const char *path = getenv("FAKE_TTY_PATH");
    struct stat opened, device;

    return path && fstat(fd, &opened) == 0 && stat(path, &device) == 0 && opened.st_dev == device.st_dev &&
           opened.st_ino == device.st_ino;
}

/* Whether a fake descriptor is hung up, its device gone since it was opened, for good; errno EIO if so,
   which the kernel answers to every ioctl on a hung-up tty. */
static int hung_up(int fd)
{
    if (!hung[fd] && !on_device(fd))
        hung[fd] = 1;
    if (hung[fd])
        errno = EIO;
    return hung[fd];
}

static int load(int fd, struct fake_tty_state *s)
{
    if (pread(fd, s, sizeof *s, 0) == (ssize_t)sizeof *s)
        return 0;
    errno = EIO;
    return -1;
}

static int store(int fd, const struct fake_tty_state *s)
{
    if (pwrite(fd, s, sizeof *s, 0) == (ssize_t)sizeof *s)
        return 0;
    errno = EIO;
    return -1;
}

int isatty(int fd)
{
    int (*real)(int) = next("isatty");
    return is_fake(fd) ? 1 : real(fd);
}

int tcgetattr(int fd, struct termios *tio)
{
    int (*real)(int, struct termios *) = next("tcgetattr");
    struct fake_tty_state s;

    if (!is_fake(fd))
        return real(fd, tio);
    if (hung_up(fd) || load(fd, &s) != 0)
        return -1;
    *tio = s.tio;
    return 0;
}

int tcsetattr(int fd, int when, const struct termios *tio)
{
    int (*real)(int, int, const struct termios *) = next("tcsetattr");
    struct fake_tty_state s;

    if (!is_fake(fd))
        return real(fd, when, tio);
    if (hung_up(fd) || load(fd, &s) != 0)
        return -1;
    s.tio = *tio;
    return store(fd, &s);
}

static int unplugged(void)
{
    const char *after = getenv("FAKE_TTY_FAIL_AFTER");
    return after && changes >= atoi(after);
}

static void hang_if_asked(void)
{
    const char *after = getenv("FAKE_TTY_HANG_AFTER");
    while (after && changes >= atoi(after))
        pause();
}

static void log_entry(const char *request, int bits, int modem)
{
    int (*real_open)(const char *, int, ...) = next("open");
    const char *path = getenv("FAKE_TTY_LOG");
    struct timespec now;
    char line[100];

    if (!path)
        return;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int n = snprintf(line, sizeof line, "%llu %d %s %#x %d %d\n",
                     (unsigned long long)now.tv_sec * 1000000000ULL + (unsigned long long)now.tv_nsec,
                     (int)getpid(), request, bits,
                     !!(modem & TIOCM_DTR), !!(modem & TIOCM_RTS));
    int fd = real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line, n) != n)
            perror(path);
        close(fd);
    }
}

static void hold_if_asked(int modem)
{
    const char *path = getenv("FAKE_TTY_HOLD"), *after = getenv("FAKE_TTY_HOLD_AFTER");
    if (!path || (after && changes < atoi(after)) || access(path, F_OK) != 0)
        return;
    log_entry("hold", 0, modem);
    do {
        struct timespec a_while = { 0, 1000000 };
        nanosleep(&a_while, NULL);
    } while (access(path, F_OK) == 0);
}

static int track(int fd)
{
    struct fake_tty_state s;

    if (fd >= 0 && fd < MAXFD) {
        fake[fd] = on_device(fd);
        hung[fd] = 0;
    }
    if (is_fake(fd)) {
        int modem = load(fd, &s) == 0 ? s.modem : 0;
        log_entry("open", modem, modem);
    }
    return fd;
}

/* The program opens the device with open(); fopen and the other ways in stay with the C library. */
int open(const char *path, int flags, ...)
{
    int (*real)(const char *, int, ...) = next("open");
    int mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, int);
        va_end(ap);
    }
    return track(real(path, flags, mode));
}

int close(int fd)
{
    int (*real)(int) = next("close");
    if (fd >= 0 && fd < MAXFD)
        fake[fd] = 0;
    return real(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    int (*real)(int, unsigned long, ...) = next("ioctl");
    va_list ap;
    va_start(ap, request);
    int *arg = va_arg(ap, int *);
    va_end(ap);

    if (!is_fake(fd))
        return real(fd, request, arg);

    struct fake_tty_state s;
    if (hung_up(fd) || load(fd, &s) != 0)
        return -1;
    switch (request) {
    case TIOCMGET:
        *arg = s.modem;
        log_entry("TIOCMGET", s.modem, s.modem);
        return 0;
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCMSET:
        hang_if_asked();
        hold_if_asked(s.modem);
        if (unplugged()) {
            errno = EIO;
            return -1;
        }
        if (request == TIOCMSET)
            s.modem = (s.modem & ~SETTABLE) | (*arg & SETTABLE);
        else
            s.modem = request == TIOCMBIS ? s.modem | (*arg & SETTABLE) : s.modem & ~(*arg & SETTABLE);
        if (store(fd, &s) != 0)
            return -1;
        changes++;
        log_entry(request == TIOCMBIS ? "TIOCMBIS" : request == TIOCMBIC ? "TIOCMBIC" : "TIOCMSET", *arg, s.modem);
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
}

/* What a poll finds on a fake descriptor: a hung-up one reports POLLHUP and POLLERR (and input and
   output, as a hung-up tty does, where they were asked for); a live one only that it can be written,
   since nothing ever comes in. */
static short fake_revents(const struct pollfd *p)
{
    if (hung_up(p->fd))
        return POLLHUP | POLLERR | (p->events & (POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM));
    return p->events & (POLLOUT | POLLWRNORM);
}

/* The time left until deadline, none below zero. */
static struct timespec *time_left(const struct timespec *deadline, struct timespec *left)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
    if (ns < 0)
        ns = 0;
    left->tv_sec = ns / 1000000000LL;
    left->tv_nsec = ns % 1000000000LL;
    return left;
}

/* The watch on the device's folder, made once for the process (closing an inotify instance waits for
   the kernel's grace period, milliseconds, which a watch per poll would add to every wait); -1 when
   it cannot be made. */
static int folder_watch(void)
{
    static int watch = -1;
    if (watch >= 0)
        return watch;
    char folder[PATH_MAX];
    snprintf(folder, sizeof folder, "%s", getenv("FAKE_TTY_PATH"));
    char *slash = strrchr(folder, '/');
    if (!slash)
        strcpy(folder, ".");
    else if (slash == folder)
        slash[1] = '\0';
    else
        *slash = '\0';
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 && inotify_add_watch(fd, folder, IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
        int err = errno;
        close(fd);
        errno = err;
        fd = -1;
    }
    watch = fd;
    return watch;
}

/* A poll that holds fake descriptors waits, in place of each, on the device's folder: a name removed
   from it or renamed out of it or into it (the device removed, renamed away, or another file renamed
   over it) wakes the poll to look at the device again. The folder is watched before the device is
   looked at, so that its going cannot come between the two unseen; what the watch saw before only
   makes the poll look once more. */
static int fake_poll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask)
{
    int (*real)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *) = next("ppoll");
    int faked = 0;
    for (nfds_t k = 0; k < n; k++)
        faked = faked || is_fake(fds[k].fd);
    if (!faked)
        return real(fds, n, timeout, mask);

    int watch = folder_watch();
    struct pollfd *asked = watch < 0 ? NULL : malloc(n * sizeof *asked);
    if (!asked)
        return -1;
    struct timespec deadline, left, none = { 0, 0 };
    if (timeout) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout->tv_sec + (deadline.tv_nsec + timeout->tv_nsec) / 1000000000L;
        deadline.tv_nsec = (deadline.tv_nsec + timeout->tv_nsec) % 1000000000L;
    }
    int found;
    for (;;) {
        found = 0;
        for (nfds_t k = 0; k < n; k++) {
            asked[k] = fds[k];
            if (is_fake(fds[k].fd)) {
                fds[k].revents = fake_revents(&fds[k]);
                found += fds[k].revents != 0;
                asked[k].fd = watch;
                asked[k].events = POLLIN;
            }
        }
        int ready = real(asked, n, found ? &none : timeout ? time_left(&deadline, &left) : NULL, mask);
        if (ready < 0) {
            found = -1;
            break;
        }
        int woken = 0;
        for (nfds_t k = 0; k < n; k++) {
            if (is_fake(fds[k].fd)) {
                woken = woken || asked[k].revents;
                continue;
            }
            fds[k].revents = asked[k].revents;
            found += fds[k].revents != 0;
        }
        if (found || !woken)
            break;
        char events[4096];
        while (read(watch, events, sizeof events) > 0)
            ;
    }
    int err = errno;
    free(asked);
    errno = err;
    return found;
}

int poll(struct pollfd *fds, nfds_t n, int timeout_ms)
{
    struct timespec timeout = { timeout_ms / 1000, timeout_ms % 1000 * 1000000L };
    return fake_poll(fds, n, timeout_ms < 0 ? NULL : &timeout, NULL);
}

int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask)
{
    return fake_poll(fds, n, timeout, mask);
}
