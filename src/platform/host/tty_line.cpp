// The tty endpoint: each change of DTR or RTS in the modem control register becomes one modem-line
// ioctl on the serial device.
#include "platform/host/tty_line.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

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
    tty_line(int com, const char *path, int fd, int tiocm) : com_(com), path_(path), fd_(fd)
    {
        for (const auto &l : modem_lines)
            if (tiocm & l.tiocm)
                initial_ |= l.mcr;
    }

    ~tty_line() override { close(fd_); }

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
            }
        }
    }

private:
    int com_;
    std::string path_;
    int fd_;
    uint8_t initial_ = 0;
    bool failed_ = false;       // reported once; the run goes on without the lines
};

// A terminal or anything else without modem lines answers ENOTTY; the user is told what that means.
const char *reason(int err)
{
    return err == ENOTTY ? "not a serial device" : strerror(err);
}

line_endpoint *refuse(const char *path, int fd, int err)
{
    if (fd >= 0)
        close(fd);
    fprintf(stderr, "%s: %s\n", path, reason(err));
    return nullptr;
}

// Takes the exclusive lock on the device, waiting for the program that holds it, if any, to end.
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

line_endpoint *open_tty_line(int com, const char *path)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return refuse(path, fd, errno);

    if (!lock(path, fd))
        return refuse(path, fd, errno);

    // Without HUPCL the last close leaves the lines as the program left them, so the transmitter
    // keeps its power and finishes its radio burst.
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return refuse(path, fd, errno);
    if (tio.c_cflag & HUPCL) {
        tio.c_cflag &= ~HUPCL;
        if (tcsetattr(fd, TCSANOW, &tio) != 0)
            return refuse(path, fd, errno);
    }

    int tiocm;
    if (ioctl(fd, TIOCMGET, &tiocm) != 0)
        return refuse(path, fd, errno);
    return new tty_line(com, path, fd, tiocm);
}
