// A real serial device behind a port: its DTR and RTS lines follow the modem control register.
#ifndef KELVANE_HOST_TTY_LINE_H
#define KELVANE_HOST_TTY_LINE_H

#include <memory>
#include <string>

#include "platform/host/pc/line.h"
#include "platform/host/model_log.h"

class device_lock;

class tty_line : public line_endpoint {
public:
    tty_line(int com, const char *path, int fd, std::unique_ptr<device_lock> lock, int tiocm, const model_log &log);
    ~tty_line() override;

    uint8_t initial_lines() override { return initial_; }
    // One write of the register is one change of the lines: a write that changes DTR and RTS together
    // sets both in one ioctl, so that no state between the two ever stands on the wire.
    bool write(uint64_t ns, uint8_t old_mcr, uint8_t new_mcr) override;

    // For a program that keeps the device open between transmissions: gives the locks up, so that other
    // runs may use the device meanwhile, and takes them again with what the device's open found kept
    // (the lock files' names, the lock file open, the terminal programs' lock file ready to link back),
    // waiting while another run holds the device, for at most wait_ms when that is not negative; false,
    // said on the log, when they cannot be taken, or with errno EWOULDBLOCK and nothing said when the
    // other run held the device all that time. Once taken, *another says whether another program may
    // have had the device since it was opened or last taken (what it left in the transmitter is then
    // unknown): its lock was held by another when first tried, by this retake or one that gave up; a
    // killed one's terminal lock file was there; or the device was opened by another (inotify), or its
    // opens cannot be watched.
    void release();
    bool retake(int wait_ms, bool *another);

    // The device's descriptor, for a program that waits on it between transmissions: once the device has
    // gone (the adapter unplugged), the tty is hung up and poll reports POLLHUP on it.
    int descriptor() const { return fd_; }

private:
    // Whether the device was opened by another since this was last asked (or may have been: the opens
    // cannot be watched).
    bool opened_by_another();

    int com_;
    std::string path_;
    int fd_;
    std::unique_ptr<device_lock> lock_;     // held until the end, or from a retake to the next release
    model_log log_;             // where the refusals and the lines' loss are said
    int modem_;                 // the tty's modem bits as the last write left them
    uint8_t initial_ = 0;
    bool failed_ = false;       // the lines are lost: said once, and answered to every write from then on
    bool watched_ = false;      // the opens of the device are watched from the first release on
    int opens_fd_ = -1;         // inotify's, for them; -1 where they cannot be
    bool another_since_release_ = false;    // a retake that gave up found another program on the device
};

// Opens the serial device at path for port com (1 or 2) and keeps other runs of this program, and
// terminal programs that honour its LCK.. file, off it until the endpoint ends: it waits, before
// opening the device, while another run holds it, for at most wait_ms when that is not negative (then
// nullptr, with errno EWOULDBLOCK and nothing said). A device that cannot be used or locked gets a line
// "path: reason" on log, is left as it was, and the result is nullptr; the endpoint's later refusal,
// when it loses the lines, is said there too.
std::unique_ptr<tty_line> open_tty_line(int com, const char *path, const model_log &log, int wait_ms = -1);

#endif
