// The tty endpoint: each change of DTR or RTS in the modem control register becomes one modem-line
// ioctl on the serial device.
#include "platform/host/tty_line.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/host/pc_model.h"
#include "platform/pc.h"

namespace {

// The register's line bits and the tty's, in the order in which one write changes them.
const struct {
    uint8_t mcr;
    int tiocm;
} modem_lines[] = {
    { UART_MCR_DTR, TIOCM_DTR },
    { UART_MCR_RTS, TIOCM_RTS },
};

class tty_line : public line_endpoint {
public:
    tty_line(int com, const char *path, int fd, int lock_fd, int tiocm)
        : com_(com), path_(path), fd_(fd), lock_fd_(lock_fd)
    {
        for (const auto &l : modem_lines)
            if (tiocm & l.tiocm)
                initial_ |= l.mcr;
    }

    ~tty_line() override
    {
        close(fd_);
        close(lock_fd_);
    }

    uint8_t initial_lines() override { return initial_; }

    void write(uint64_t, uint8_t old_mcr, uint8_t new_mcr) override
    {
        for (const auto &l : modem_lines) {
            if (!((old_mcr ^ new_mcr) & l.mcr))
                continue;
            int bit = l.tiocm;
            if (ioctl(fd_, (new_mcr & l.mcr) ? TIOCMBIS : TIOCMBIC, &bit) != 0 && !failed_) {
                fprintf(stderr, "%s: cannot change the lines of COM%d: %s\n", path_.c_str(), com_,
                        strerror(errno));
                failed_ = true;
                pc_break();
            }
        }
    }

private:
    int com_;
    std::string path_;
    int fd_;
    int lock_fd_;               // held until the end, so that the next run opens the device only then
    uint8_t initial_ = 0;
    bool failed_ = false;       // reported once; the run then breaks off as at a console break
};

// A terminal or anything else without modem lines answers ENOTTY; the user is told what that means.
const char *reason(int err)
{
    return err == ENOTTY ? "not a serial device" : strerror(err);
}

// The mode of a file as ls shows it: "crw-rw----".
std::string mode_text(mode_t mode)
{
    std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : S_ISREG(mode) ? "-" : "?";
    for (int shift = 6; shift >= 0; shift -= 3) {
        text += mode >> shift & 4 ? 'r' : '-';
        text += mode >> shift & 2 ? 'w' : '-';
        text += mode >> shift & 1 ? 'x' : '-';
    }
    return text;
}

// What a user can do about a device that is missing or that they may not open.
void advise(const char *path, int err)
{
    struct stat st;
    if (err == ENOENT) {
        fprintf(stderr, "kelvane: there is no %s; is the transmitter's adapter plugged in? Its links in "
                        "/dev/serial/by-id/ keep their names (ls -l /dev/serial/by-id/).\n", path);
    } else if ((err == EACCES || err == EPERM) && stat(path, &st) == 0) {
        const struct group *g = getgrgid(st.st_gid);
        std::string group = g ? g->gr_name : std::to_string(st.st_gid);
        fprintf(stderr, "kelvane: %s has mode %s and group %s", path, mode_text(st.st_mode).c_str(), group.c_str());
        if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
            fprintf(stderr, "; to use it, join the group and log in again: sudo usermod -aG %s $USER\n",
                    group.c_str());
        else
            fprintf(stderr, ", which may not use it either; its owner or root may\n");
    }
}

line_endpoint *refuse(const char *path, int err, int fd = -1, int lock_fd = -1)
{
    if (fd >= 0)
        close(fd);
    if (lock_fd >= 0)
        close(lock_fd);
    fprintf(stderr, "%s: %s\n", path, reason(err));
    advise(path, err);
    return nullptr;
}

// The lock file of the device: named after the device number, so that every name of one device (a
// link under /dev/serial/by-id, say) shares it; a path that is not a device, by its file.
std::string lock_name(const struct stat &st)
{
    const char *dir = access("/run/lock", W_OK) == 0 ? "/run/lock" : "/tmp";
    char name[100];
    if (S_ISCHR(st.st_mode))
        snprintf(name, sizeof name, "%s/kelvane-tty-%u-%u.lock", dir, major(st.st_rdev), minor(st.st_rdev));
    else
        snprintf(name, sizeof name, "%s/kelvane-tty-file-%llu-%llu.lock", dir, (unsigned long long)st.st_dev,
                 (unsigned long long)st.st_ino);
    return name;
}

// Opens the lock file, making it if there is none yet. A file that is already there is opened without
// O_CREAT, which the kernel may refuse on another user's file in a sticky directory, and never
// through a link; one that is made can be opened by every user, whatever the umask.
int open_lock_file(const char *name)
{
    for (;;) {
        int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = open(name, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (fchmod(fd, 0666) == 0)
                return fd;
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        if (errno != EEXIST)
            return -1;
    }
}

// Takes the exclusive lock, waiting for the program that holds it, if any, to end.
bool lock(const char *path, int fd)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno != EWOULDBLOCK)
        return false;
    fprintf(stderr, "%s: in use by another program; waiting for it to finish\n", path);
    return flock(fd, LOCK_EX) == 0;
}

}  // namespace

// Linux raises DTR and RTS on every open of a serial device, even a non-blocking one by a program that
// goes on to wait, so the device is locked before it is opened: a second run must not touch the lines
// while the first holds one of them down in the middle of a bit.
line_endpoint *open_tty_line(int com, const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return refuse(path, errno);
    const std::string lock_file = lock_name(st);
    int lock_fd = open_lock_file(lock_file.c_str());
    if (lock_fd < 0 || !lock(path, lock_fd)) {
        int err = errno;
        if (lock_fd >= 0)
            close(lock_fd);
        fprintf(stderr, "%s: cannot lock %s: %s\n", path, lock_file.c_str(), strerror(err));
        return nullptr;
    }

    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return refuse(path, errno, fd, lock_fd);

    // Without HUPCL the last close leaves the lines as the program left them, so the transmitter
    // keeps its power and finishes its radio burst.
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return refuse(path, errno, fd, lock_fd);
    if (tio.c_cflag & HUPCL) {
        tio.c_cflag &= ~HUPCL;
        if (tcsetattr(fd, TCSANOW, &tio) != 0)
            return refuse(path, errno, fd, lock_fd);
    }

    int tiocm;
    if (ioctl(fd, TIOCMGET, &tiocm) != 0)
        return refuse(path, errno, fd, lock_fd);
    return new tty_line(com, path, fd, lock_fd, tiocm);
}
