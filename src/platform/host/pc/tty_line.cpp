// The tty endpoint: each change of DTR or RTS in the modem control register becomes one modem-line
// ioctl on the serial device, which the run holds under its locks.
#include "platform/host/pc/tty_line.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/pc.h"

namespace {

// The register's line bits and the tty's.
const struct {
    uint8_t mcr;
    int tiocm;
} modem_lines[] = {
    { UART_MCR_DTR, TIOCM_DTR },
    { UART_MCR_RTS, TIOCM_RTS },
};

// The folder of the lock files, which every run on the machine sees, whatever its mount namespace.
const char LOCK_FOLDER[] = "/run/lock";

// The lock file of the device: named after the device number, so that every name of one device (a
// link under /dev/serial/by-id, say) shares it; a path that is not a device, by its file.
std::string lock_name(const struct stat &st)
{
    char name[100];
    if (S_ISCHR(st.st_mode))
        snprintf(name, sizeof name, "%s/kelvane-tty-%u-%u.lock", LOCK_FOLDER, major(st.st_rdev), minor(st.st_rdev));
    else
        snprintf(name, sizeof name, "%s/kelvane-tty-file-%llu-%llu.lock", LOCK_FOLDER,
                 (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
    return name;
}

// The start of the name of a terminal lock file's copy that a process keeps between its uses of the
// device: the prefix, the pid, a dash and the lock file's own name.
const char KEPT_COPY[] = "kelvane-";

// The lock file that terminal programs check before they open a serial device: LCK.. and the name of
// the device's own node (ttyUSB0 for a link to it), holding the pid of the program that has it.
std::string terminal_lock_name(const char *path)
{
    char *real = realpath(path, nullptr);
    std::string node = real ? real : path;
    free(real);
    return std::string(LOCK_FOLDER) + "/LCK.." + node.substr(node.rfind('/') + 1);
}

// Opens the lock file, making it if there is none yet; made tells which. A file that is already
// there is opened read-only and without O_CREAT, so that it serves also where the folder is
// read-only or the kernel refuses O_CREAT on another user's file in a sticky folder, and never
// through a link; one that is made can be opened by every user, whatever the umask.
int open_lock_file(const char *name, bool *made)
{
    for (;;) {
        *made = false;
        int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = open(name, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *made = true;
            if (fchmod(fd, 0666) == 0)
                return fd;
            int err = errno;
            unlink(name);
            close(fd);
            errno = err;
            return -1;
        }
        if (errno != EEXIST)
            return -1;
    }
}

// The pid that a terminal program's lock file names: 0 when it names none, -1 (with errno) when
// the file cannot be read.
pid_t terminal_lock_owner(const char *name)
{
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[32];
    ssize_t n = read(fd, text, sizeof text - 1);
    int err = errno;
    close(fd);
    if (n < 0) {
        errno = err;
        return -1;
    }
    text[n] = '\0';
    long pid = strtol(text, nullptr, 10);
    return pid > 0 && pid <= INT_MAX ? (pid_t)pid : 0;
}

// Which file a name gave: its device and inode.
struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const file_id &o) const { return dev == o.dev && ino == o.ino; }
};

file_id id_of(const struct stat &st)
{
    file_id id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
}

}  // namespace

// The device's locks, held while the run uses it: the lock file that runs of this program take in
// turns, then the terminal programs' one. A run that is refused the device takes away the files
// that it made. Refusals are said on log. What does not change while the device is open is found
// once: the names of both files, the pid's text, the descriptor of the first; a program that keeps
// the device gives the locks up and takes them again with what stays to be done each time.
class device_lock {
public:
    device_lock(const char *path, const struct stat &st, const model_log &log)
        : file_(lock_name(st)), terminal_file_(terminal_lock_name(path)), log_(log), pid_(getpid())
    {
        pid_text_len_ = snprintf(pid_text_, sizeof pid_text_, "%10d\n", (int)pid_);
        copy_file_ = std::string(LOCK_FOLDER) + "/" + KEPT_COPY + std::to_string(pid_) + copy_tail();
    }

    ~device_lock()
    {
        if (made_terminal_file_ && terminal_file_is_ours())
            unlink(terminal_file_.c_str());
        if (copy_kept_)
            unlink(copy_file_.c_str());
        if (fd_ >= 0 && made_file_ && !keep_file_)
            unlink(file_.c_str());
        if (fd_ >= 0)
            close(fd_);
    }

    device_lock(const device_lock &) = delete;
    device_lock &operator=(const device_lock &) = delete;

    // Waits for the run that holds the device, if any, to end, for at most wait_ms when that is not
    // negative; false, with the reason said, when the device cannot be locked, or with
    // errno EWOULDBLOCK and nothing said when the other run held it all that time.
    bool take(const char *path, int wait_ms = -1)
    {
        found_another_ = false;
        if (!take_file(path, wait_ms))
            return false;
        if (take_terminal_file(path))
            return true;
        int err = errno;
        flock(fd_, LOCK_UN);
        errno = err;
        return false;
    }

    // Gives the device up until the next take: the terminal programs' lock file goes (the first time
    // it is kept under a name of this process's own, from which each later take links it again in
    // one call, whole and with its mode), and the lock file is unlocked but kept open.
    void give_up()
    {
        if (made_terminal_file_ && terminal_file_is_ours()) {
            if (!copy_kept_ && linking_)
                remove_stale_copies();
            if (copy_kept_ || !linking_ || rename(terminal_file_.c_str(), copy_file_.c_str()) != 0)
                unlink(terminal_file_.c_str());
            else
                copy_kept_ = true;
        }
        made_terminal_file_ = false;
        flock(fd_, LOCK_UN);
    }

    // The device is in use: its lock file stays for the next run, which may find the folder read-only.
    void keep_file() { keep_file_ = true; }

    // Whether the last take found another program on the device: its lock held, or the terminal
    // programs' lock file of a process that has ended, which was killed while it had the device.
    bool found_another() const { return found_another_; }

private:
    // The lock is on the file that the name gives once it is held: one that a refused run took away
    // while this one waited, or since this one last held it, is given up for the one that the name
    // now gives.
    bool take_file(const char *path, int wait_ms)
    {
        bool told = false;
        for (;;) {
            if (fd_ < 0) {
                struct stat held;
                fd_ = open_lock_file(file_.c_str(), &made_file_);
                if (fd_ < 0 || fstat(fd_, &held) != 0)
                    return cannot_lock(path, errno);
                held_ = id_of(held);
            }
            if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK)
                    return cannot_lock(path, errno);
                found_another_ = true;
                if (!told && wait_ms < 0)
                    say_line(log_, SAY_INFO, "%s: in use by another program; waiting for it to finish", path);
                told = true;
                if (wait_ms >= 0 && !lock_within(wait_ms)) {
                    close(fd_);
                    fd_ = -1;
                    errno = EWOULDBLOCK;
                    return false;
                }
                if (wait_ms < 0 && flock(fd_, LOCK_EX) != 0)
                    return cannot_lock(path, errno);
            }
            struct stat named;
            if (lstat(file_.c_str(), &named) == 0 && id_of(named) == held_)
                return true;
            close(fd_);
            fd_ = -1;
        }
    }

    // flock has no timeout: the lock is tried again every few milliseconds until it is had or the
    // time is up.
    bool lock_within(int wait_ms)
    {
        const timespec step = { 0, 5000000 };
        for (int waited = 0; waited < wait_ms; waited += 5) {
            nanosleep(&step, nullptr);
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0)
                return true;
        }
        return false;
    }

    bool cannot_lock(const char *path, int err)
    {
        say_line(log_, SAY_ERROR, "%s: cannot lock %s: %s", path, file_.c_str(), strerror(err));
        if (err == EROFS || err == EACCES || err == EPERM)
            say_line(log_, SAY_ERROR, "%s: the first run on a device makes its lock file, so %s must be writable "
                                      "for it (in a systemd unit: ReadWritePaths=%s)", program_invocation_short_name,
                     LOCK_FOLDER, LOCK_FOLDER);
        errno = err;
        return false;
    }

    // A terminal program that has the device keeps this run off it; one that has ended left a stale
    // file, which goes. Where the file cannot be made, the run goes on under its own lock, and says
    // that terminal programs are not kept off meanwhile.
    bool take_terminal_file(const char *path)
    {
        const char *name = terminal_file_.c_str();
        for (int attempt = 0; attempt < 3; attempt++) {
            if (make_terminal_file()) {
                made_terminal_file_ = true;
                return true;
            }
            if (errno != EEXIST || attempt == 2)
                break;
            pid_t owner = terminal_lock_owner(name);
            if (owner < 0 && errno == ENOENT)
                continue;
            if (owner < 0) {
                say_line(log_, SAY_ERROR, "%s: locked by %s, which cannot be read: %s", path, name, strerror(errno));
                errno = EBUSY;
                return false;
            }
            if (owner > 0 && owner != pid_ && (kill(owner, 0) == 0 || errno == EPERM)) {
                say_line(log_, SAY_ERROR, "%s: in use by process %d (%s)", path, (int)owner, name);
                errno = EBUSY;
                return false;
            }
            if (owner > 0 && owner != pid_)
                found_another_ = true;
            if (unlink(name) != 0 && errno != ENOENT)
                break;
        }
        say_line(log_, SAY_WARNING, "%s: cannot make %s (%s); terminal programs are not kept off %s meanwhile",
                 program_invocation_short_name, name, strerror(errno), path);
        return true;
    }

    // Makes the terminal programs' lock file, holding the pid's text with mode 0644 whatever the
    // umask: a link to the kept one where there is one, else a new file. false with errno, EEXIST when
    // the name is taken.
    bool make_terminal_file()
    {
        const char *name = terminal_file_.c_str();
        if (copy_kept_) {
            if (link(copy_file_.c_str(), name) == 0)
                return true;
            if (errno == EEXIST)
                return false;
            // The kept file has gone, or links cannot be made here: a new file, and none kept from
            // now on where links cannot be made.
            linking_ = errno == ENOENT;
            unlink(copy_file_.c_str());
            copy_kept_ = false;
        }
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        struct stat st;
        bool written = ::write(fd, pid_text_, pid_text_len_) == pid_text_len_ && fstat(fd, &st) == 0 &&
                       ((st.st_mode & 07777) == 0644 || fchmod(fd, 0644) == 0);
        int err = errno;
        close(fd);
        if (written) {
            terminal_id_ = id_of(st);
            return true;
        }
        unlink(name);
        errno = err;
        return false;
    }

    // Takes away the kept copies of the device's terminal lock file that processes which have ended
    // left (killed, or ended around a driver that hung), each named by its pid as this one's is.
    void remove_stale_copies() const
    {
        DIR *folder = opendir(LOCK_FOLDER);
        if (!folder)
            return;
        const std::string tail = copy_tail();
        while (const struct dirent *entry = readdir(folder)) {
            const char *name = entry->d_name, *digits = name + strlen(KEPT_COPY);
            if (strncmp(name, KEPT_COPY, strlen(KEPT_COPY)) != 0 || !isdigit((unsigned char)*digits))
                continue;
            char *end;
            long pid = strtol(digits, &end, 10);
            if (strcmp(end, tail.c_str()) == 0 && pid != pid_ && pid <= INT_MAX && kill((pid_t)pid, 0) != 0 &&
                errno == ESRCH)
                unlinkat(dirfd(folder), name, 0);
        }
        closedir(folder);
    }

    // What follows the pid in the name of a copy of the terminal lock file: "-LCK..ttyUSB0".
    std::string copy_tail() const { return "-" + terminal_file_.substr(terminal_file_.rfind('/') + 1); }

    // Whether the terminal programs' lock file at its name is still the one this run made.
    bool terminal_file_is_ours() const
    {
        struct stat st;
        return lstat(terminal_file_.c_str(), &st) == 0 && id_of(st) == terminal_id_;
    }

    std::string file_, terminal_file_;
    std::string copy_file_;         // the copy of the terminal lock file kept between takes
    model_log log_;
    pid_t pid_;
    char pid_text_[16];             // the terminal lock file's text
    int pid_text_len_;
    int fd_ = -1;
    file_id held_;                  // the file that fd_ is open on
    file_id terminal_id_;           // the terminal lock file made, and its copy kept as copy_file_
    bool made_file_ = false, keep_file_ = false, made_terminal_file_ = false;
    bool copy_kept_ = false;        // copy_file_ is there
    bool linking_ = true;           // links can be made in the lock folder
    bool found_another_ = false;
};

namespace {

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
void advise(const char *path, int err, const model_log &log)
{
    struct stat st;
    if (err == ENOENT) {
        say_line(log, SAY_ERROR, "%s: there is no %s; is the transmitter's adapter plugged in? Its links in "
                                 "/dev/serial/by-id/ keep their names (ls -l /dev/serial/by-id/).",
                 program_invocation_short_name, path);
    } else if ((err == EACCES || err == EPERM) && stat(path, &st) == 0) {
        const struct group *g = getgrgid(st.st_gid);
        std::string group = g ? g->gr_name : std::to_string(st.st_gid);
        std::string what = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)
                               ? "; to use it, join the group and log in again: sudo usermod -aG " + group + " $USER"
                               : ", which may not use it either; its owner or root may";
        say_line(log, SAY_ERROR, "%s: %s has mode %s and group %s%s", program_invocation_short_name, path,
                 mode_text(st.st_mode).c_str(), group.c_str(), what.c_str());
    }
}

std::nullptr_t refuse(const char *path, int err, const model_log &log, int fd = -1)
{
    if (fd >= 0)
        close(fd);
    say_line(log, SAY_ERROR, "%s: %s", path, reason(err));
    advise(path, err, log);
    return nullptr;
}

}  // namespace

tty_line::tty_line(int com, const char *path, int fd, std::unique_ptr<device_lock> lock, int tiocm,
                   const model_log &log)
    : com_(com), path_(path), fd_(fd), lock_(std::move(lock)), log_(log), modem_(tiocm)
{
    for (const auto &l : modem_lines)
        if (tiocm & l.tiocm)
            initial_ |= l.mcr;
}

tty_line::~tty_line()
{
    if (opens_fd_ >= 0)
        close(opens_fd_);
    close(fd_);
}

bool tty_line::opened_by_another()
{
    if (opens_fd_ < 0)
        return true;
    bool opened = false;
    alignas(inotify_event) char events[4096];
    while (::read(opens_fd_, events, sizeof events) > 0)
        opened = true;
    return opened;
}

bool tty_line::write(uint64_t, uint8_t old_mcr, uint8_t new_mcr)
{
    int changed = 0, raised = 0;
    for (const auto &l : modem_lines) {
        if ((old_mcr ^ new_mcr) & l.mcr)
            changed |= l.tiocm;
        if (new_mcr & l.mcr)
            raised |= l.tiocm;
    }
    int modem = (modem_ & ~changed) | (raised & changed);
    // One line is raised or dropped alone, the others untouched; both are set together, in the
    // whole word of the lines that the tty drives.
    int request = TIOCMSET, arg = modem;
    if (changed != (TIOCM_DTR | TIOCM_RTS)) {
        request = raised & changed ? TIOCMBIS : TIOCMBIC;
        arg = changed;
    }
    if (ioctl(fd_, request, &arg) == 0) {
        modem_ = modem;
    } else if (!failed_) {
        say_line(log_, SAY_ERROR, "%s: cannot change the lines of COM%d: %s", path_.c_str(), com_, strerror(errno));
        failed_ = true;
    }
    return !failed_;
}

void tty_line::release()
{
    // Every program that drives the device opens it, and none could while this one held the lock: each
    // open from the first release on is another's.
    if (!watched_) {
        watched_ = true;
        opens_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (opens_fd_ >= 0 && inotify_add_watch(opens_fd_, path_.c_str(), IN_OPEN) < 0) {
            close(opens_fd_);
            opens_fd_ = -1;
        }
        if (opens_fd_ < 0)
            say_line(log_, SAY_WARNING, "%s: cannot watch the opens of %s (%s): the transmitter is reset before "
                     "each command, as another program may have had it", program_invocation_short_name,
                     path_.c_str(), strerror(errno));
    }
    lock_->give_up();
}

bool tty_line::retake(int wait_ms, bool *another)
{
    bool taken = lock_->take(path_.c_str(), wait_ms);
    another_since_release_ |= lock_->found_another();
    if (!taken)
        return false;
    *another = opened_by_another() || another_since_release_;
    another_since_release_ = false;
    return true;
}

// Linux raises DTR and RTS on every open of a serial device, even a non-blocking one by a program that
// goes on to wait, so the device is locked before it is opened: a second run must not touch the lines
// while the first holds one of them down in the middle of a bit. Only a serial port has modem lines; a
// terminal or a pseudo-terminal answers the first question about them with ENOTTY, before any of its
// settings is changed, and is left as it was.
std::unique_ptr<tty_line> open_tty_line(int com, const char *path, const model_log &log, int wait_ms)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return refuse(path, errno, log);
    std::unique_ptr<device_lock> lock(new device_lock(path, st, log));
    if (!lock->take(path, wait_ms)) {
        int err = errno;
        lock.reset();
        errno = err;
        return nullptr;
    }

    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return refuse(path, errno, log);
    int tiocm;
    if (ioctl(fd, TIOCMGET, &tiocm) != 0)
        return refuse(path, errno, log, fd);

    // Without HUPCL the last close leaves the lines as the program left them, so the transmitter
    // keeps its power and finishes its radio burst.
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return refuse(path, errno, log, fd);
    if (tio.c_cflag & HUPCL) {
        tio.c_cflag &= ~HUPCL;
        if (tcsetattr(fd, TCSANOW, &tio) != 0)
            return refuse(path, errno, log, fd);
    }
    lock->keep_file();
    return std::make_unique<tty_line>(com, path, fd, std::move(lock), tiocm, log);
}
