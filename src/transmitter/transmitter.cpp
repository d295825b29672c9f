// The transmitter a front end keeps: the PC model brought up with the port's device for as long as it
// can be driven, the command line's run sending each command on it with the fast clock started for
// that command alone. While the front end waits, the model's interrupts are masked: an idle front end
// takes no ticks. The trace goes on over every model brought up for the device.
#include "transmitter/transmitter.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <memory>

#include "cm17a.h"
#include "command.h"
#include "errors.h"
#include "housedef.h"
#include "platform/host/pc/pc_model.h"
#include "platform/host/places.h"
#include "platform/machine.h"
#include "run.h"
#include "transmitter/port_machine.h"

namespace {

using steady = std::chrono::steady_clock;

const auto RETRY = std::chrono::seconds(3);     // between tries to open a device that is not there
// A try of a device that another program holds waits this long for it at most; the next try comes
// as soon.
const int LOCK_SLICE_MS = 200;
// A standby at least as long as the longest pause the fast clock makes before a frame (6 ticks, 5.15 ms):
// a command that comes after it needs no pause before its first frame.
const uint64_t RESTED_NS = 6000000;
const off_t HOUSE_FILE_MAX = 65536;             // the largest house.def taken, as kelvane.conf

}  // namespace

struct transmitter {
    transmitter_settings settings;
    std::unique_ptr<HOUSEDEFS> defs, no_defs;   // house.def's names; none, for a unit's own topic
    std::string housefile;                      // the one in use, for messages
    std::unique_ptr<vcd_trace> trace;           // KELVANE_TRACE, over every model
    MACHINE *pc = nullptr;                      // the model, up with the device and powered up; none
    tty_line *tty = nullptr;                    // the device, held by the model; none for the simulated one
    uint16_t port = 0;
    uint64_t standby_since = 0;                 // when the model's clock read this, the lines were left in standby
    std::atomic<bool> stop{ false };            // the front end is ending
    std::mutex powering;                        // over powering_up, so that no break reaches a model freed
    MACHINE *powering_up = nullptr;             // the model whose power-up reset is in flight
    steady::time_point next_try;
    std::string said;                           // what the device said when it failed, not logged yet
    std::string failure;                        // what it said the last time, logged once until it is back
    std::string unusable;                       // why the device can never be a transmitter, once found
};

namespace {

// A line of the device: kept, to be said where it differs from what it said the last time it failed;
// a line of the simulated transmitter is the front end's at once.
void keep_line(void *opaque, say_priority priority, const char *text)
{
    transmitter *t = (transmitter *)opaque;
    if (priority == SAY_NOTICE)
        return say_line(t->settings.log, priority, "%s", text);
    t->said += std::string(text) + "\n";
}

// A text in printf's form.
std::string formatted(const char *format, va_list args)
{
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    return text;
}

// The text of a house.def error, as HouseDefsError says it, into the string said.
int say_defs_error(void *said, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    *(std::string *)said = formatted(format, args);
    va_end(args);
    return 0;
}

// Opens house.def as kelvane.conf is opened: the file -f names, or the first found, a regular file
// of at most HOUSE_FILE_MAX bytes, opened without waiting (a FIFO would wait for a writer). None found
// gives nullptr and an empty *path; one that cannot be taken, nullptr and *error.
FILE *open_house_file(const transmitter *t, std::string *path, std::string *error)
{
    const std::string &named = t->settings.housefile;
    path->clear();
    const std::vector<std::string> files = house_def_files(named.empty() ? nullptr : named.c_str());
    for (const std::string &file : files) {
        FILE *f = open_found(file, O_NONBLOCK | O_NOCTTY, &file == &files[0] ? &t->settings.log : nullptr);
        if (!f && errno == ENOENT && named.empty())
            continue;
        *path = file;
        struct stat st;
        if (!f)
            *error = "cannot read " + file + ": " + strerror(errno);
        else if (fstat(fileno(f), &st) != 0)
            *error = "cannot read " + file + ": " + strerror(errno);
        else if (!S_ISREG(st.st_mode))
            *error = file + " is not a regular file";
        else if (st.st_size > HOUSE_FILE_MAX)
            *error = file + " holds " + std::to_string((long long)st.st_size) + " bytes; at most " +
                     std::to_string((long long)HOUSE_FILE_MAX);
        else
            return f;
        if (f)
            fclose(f);
        return nullptr;
    }
    return nullptr;
}

// The units that a unit list, or a name of *hd, switches, as the interpreter reads it, in the order it
// would send them: the units of the words it would send for it, each once.
std::vector<X10WORD> list_units(const HOUSEDEFS *hd, const char *units)
{
    struct listing {
        std::vector<X10WORD> found;
        static void sent(void *opaque, uint16_t word)
        {
            std::vector<X10WORD> &found = ((listing *)opaque)->found;
            X10WORD w;
            if (!DecodeWord(word, &w))
                return;
            for (const X10WORD &f : found)
                if (f.house == w.house && f.unit == w.unit)
                    return;
            found.push_back(w);
        }
    } l;
    RUN run = {};
    run.opaque = &l;
    run.sent = listing::sent;
    DoCommand(hd, units, "on", &run);
    return l.found;
}

// The names of house.def, each with the units it switches and its line.
std::vector<house_entry> house_names(const HOUSEDEFS *hd)
{
    std::vector<house_entry> names;
    for (int n = 0; n < hd->numdefs; n++)
        names.push_back({ hd->defs[n].name, hd->defs[n].units, list_units(hd, hd->defs[n].name), (int)hd->defs[n].line });
    return names;
}

// Loads house.def into *defs: the file -f names, or the first found; none found loads no names.
bool load_defs(transmitter *t, HOUSEDEFS *defs, std::string *error)
{
    std::string path;
    FILE *f = open_house_file(t, &path, error);
    if (!f && !path.empty())
        return false;
    memset(defs, 0, sizeof *defs);
    int err = ReadHouseDefs(defs, f, nullptr);
    if (f)
        fclose(f);
    if (err != ERR_NONE) {
        HouseDefsError(defs, err, path.c_str(), say_defs_error, error);
        return false;
    }
    if (t->settings.check_names && !t->settings.check_names(t->settings.opaque, house_names(defs), path, error))
        return false;
    t->housefile = path;
    return true;
}

// The power-up reset, the first thing on a device just opened; the front end's end breaks it off,
// and the lines are then as the device was found.
int power_up(transmitter *t)
{
    RUN run = {};
    {
        std::lock_guard<std::mutex> hold(t->powering);
        if (t->stop)
            return ERR_BREAK;
        t->powering_up = t->pc;
    }
    enable(t->pc);
    RunOpen(&run, t->pc, t->port);
    int err = Cm17aReset(&run.tx);
    RunClose(&run, err == ERR_BREAK);
    disable(t->pc);
    {
        std::lock_guard<std::mutex> hold(t->powering);
        t->powering_up = nullptr;
    }
    t->standby_since = pc_now_ns(t->pc);
    return err;
}

// Says what the device said when it failed where it differs from the time before: a device that stays
// away is said once, not at each try.
void log_failure(transmitter *t)
{
    if (t->said != t->failure) {
        for (size_t at = 0, nl; (nl = t->said.find('\n', at)) != std::string::npos; at = nl + 1)
            say_line(t->settings.log, SAY_WARNING, "%s", t->said.substr(at, nl - at).c_str());
    }
    t->failure = t->said;
    t->said.clear();
}

void bring_down(transmitter *t)
{
    if (!t->pc)
        return;
    pc_shut_down(t->pc);
    t->pc = nullptr;
    t->tty = nullptr;
    t->next_try = steady::now() + RETRY;
}

// A character device is a serial port when the kernel files it under tty.
bool is_tty_device(const struct stat &st)
{
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", major(st.st_rdev), minor(st.st_rdev));
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0)
        return true;            // no sysfs to ask: the device's open says
    target[n] = 0;
    const char *last = strrchr(target, '/');
    return strcmp(last ? last + 1 : target, "tty") == 0;
}

// Whether the device at path can never be a transmitter, *why saying so: not a character device, or
// one without modem lines. A device that is missing, or that cannot be opened now, may be one later;
// a serial port is never opened here, where the device's lock is not held, and no other character
// device is opened at all. A regular file is asked for its modem lines only when opened is set (it
// would not open as a serial device), as the tests' fake device answers them.
bool cannot_be_transmitter(const char *path, bool opened, std::string *why)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    if (S_ISCHR(st.st_mode)) {
        if (is_tty_device(st))
            return false;
        *why = std::string(path) + ": not a serial device (a character device without modem lines)";
        return true;
    }
    // A folder may give way to the device, as an adapter's path does.
    int fd = !S_ISREG(st.st_mode) || !opened ? -1 : open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int tiocm;
    bool lines = S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && (fd < 0 || ioctl(fd, TIOCMGET, &tiocm) == 0));
    if (fd >= 0)
        close(fd);
    if (lines)
        return false;
    *why = std::string(path) + ": not a serial device (not a character device)";
    return true;
}

// Brings the model up with the port's device and powers the transmitter up; false when the device
// cannot be opened (what it said kept for log_failure), *error when the model cannot be made. A
// device that another program holds is tried again soon, without a word.
bool bring_up(transmitter *t, std::string *error)
{
    const transmitter_settings &s = t->settings;
    const port_setting &ps = s.run.ports[s.com - 1];
    port_machine_settings ms;
    ms.run = s.run;
    ms.com = s.com;
    ms.lock_wait_ms = LOCK_SLICE_MS;
    ms.trace = t->trace.get();
    ms.log = { keep_line, t };
    t->pc = port_machine_up(ms, &t->tty, error);
    if (!t->pc && error->empty()) {
        bool held = errno == EWOULDBLOCK;
        t->next_try = steady::now() + (held ? std::chrono::milliseconds(LOCK_SLICE_MS) : RETRY);
        if (held)
            return false;
        cannot_be_transmitter(ps.path.c_str(), true, &t->unusable);
        log_failure(t);
        return false;
    }
    if (!t->pc)
        return false;
    t->port = serial_base(t->pc, s.com);
    int err = power_up(t);
    if (t->tty)
        t->tty->release();
    if (err != ERR_NONE) {
        bring_down(t);
        log_failure(t);
        return false;
    }
    t->failure.clear();
    log_failure(t);         // what the device said as it opened (a lock file it could not make)
    t->failure.clear();
    say_line(s.log, SAY_INFO, "COM%d ready (%s), the transmitter powered up", s.com,
             ps.kind == PORT_SIM ? "simulated" : ps.path.c_str());
    return true;
}

}  // namespace

std::string word_address(const X10WORD &w)
{
    std::string address(1, (char)('A' + w.house));
    return w.unit < 0 ? address : address + std::to_string(w.unit + 1);
}

transmitter *transmitter_open(const transmitter_settings &s, std::string *error)
{
    std::unique_ptr<transmitter> t(new transmitter);
    t->settings = s;
    const port_setting &ps = s.run.ports[s.com - 1];
    if (ps.kind == PORT_NONE) {
        *error = "COM" + std::to_string(s.com) + " has no device (" + ps.source + ")";
        return nullptr;
    }
    t->defs.reset(new HOUSEDEFS);
    t->no_defs.reset(new HOUSEDEFS);
    memset(t->no_defs.get(), 0, sizeof *t->no_defs);
    if (!load_defs(t.get(), t->defs.get(), error))
        return nullptr;
    if (!t->housefile.empty())
        say_line(s.log, SAY_INFO, "using house definitions file %s", t->housefile.c_str());
    if (ps.kind == PORT_DEVICE && cannot_be_transmitter(ps.path.c_str(), false, error))
        return nullptr;
    if (!open_trace(s.log, &t->trace, error))
        return nullptr;
    return t.release();
}

const std::string &transmitter_unusable(transmitter *t)
{
    return t->unusable;
}

bool transmitter_ready(transmitter *t)
{
    if (!t->pc && !t->stop && steady::now() >= t->next_try) {
        std::string error;
        if (!bring_up(t, &error) && !error.empty())
            say_line(t->settings.log, SAY_WARNING, "%s", error.c_str());
    }
    return t->pc != nullptr;
}

int transmitter_retry_ms(transmitter *t)
{
    if (t->pc)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->next_try - steady::now()).count();
    return left > 0 ? (int)left : 0;
}

int transmitter_device_fd(transmitter *t)
{
    return t->tty ? t->tty->descriptor() : -1;
}

void transmitter_hung_up(transmitter *t)
{
    const port_setting &ps = t->settings.run.ports[t->settings.com - 1];
    say_line(t->settings.log, SAY_WARNING, "COM%d lost (%s): the device hung up; trying it again every %lld s",
             t->settings.com, ps.path.c_str(), (long long)RETRY.count());
    bring_down(t);
}

namespace {

// What the run tells of the command being sent: its skipped groups, its words, and the echo of each group
// sent, which is what was echoed since the group before; and what it asks before each word, whether
// the front end is ending or the command's age limit has passed.
struct command_run {
    transmitter *t;
    int (*asked)(void *opaque);
    void *asked_opaque;
    FILE *echo;
    char *echo_text;
    size_t echo_size, echo_taken;
    command_result *result;
    steady::time_point deadline;
    bool expired;               // the run ended there for its age limit

    // The echo since the last group, without its newlines.
    std::string take_echo()
    {
        fflush(echo);
        std::string text(echo_text + echo_taken, echo_size - echo_taken);
        echo_taken = echo_size;
        text.erase(0, text.find_first_not_of('\n'));
        return text;
    }

    static int stopping(void *opaque)
    {
        command_run *r = (command_run *)opaque;
        if (r->t->stop || (r->asked && r->asked(r->asked_opaque)))
            return 1;
        r->expired = steady::now() > r->deadline;
        return r->expired;
    }

    static void note(void *opaque, const char *format, va_list args)
    {
        command_run *r = (command_run *)opaque;
        r->take_echo();
        r->result->notes.push_back(formatted(format, args));
    }

    static void sent(void *opaque, uint16_t word)
    {
        command_run *r = (command_run *)opaque;
        std::string echo = r->take_echo();
        if (!echo.empty())
            r->result->echo.push_back(echo);
        sent_word w = { word, {} };
        DecodeWord(word, &w.what);
        r->result->words.push_back(w);
    }
};

// Takes the device's locks again, waiting for another program that holds it until deadline at most,
// in slices between which the caller is asked whether to stop; *another says whether another program
// may have had the device since this one last sent.
bool retake_until(transmitter *t, steady::time_point deadline, const command_run &r, bool *another)
{
    for (;;) {
        long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        int slice = (int)std::max(0LL, std::min<long long>(left, LOCK_SLICE_MS));
        if (t->tty->retake(slice, another))
            return true;
        if (errno != EWOULDBLOCK || left <= LOCK_SLICE_MS || command_run::stopping((void *)&r))
            return false;
    }
}

// The error that ended a command, as the front end answers it.
std::string run_error(int err)
{
    char text[100];
    switch (err) {
    case ERR_TOOLONG:
        snprintf(text, sizeof text, TOOLONG_TEXT, UNITSLEN - 1);
        return text;
    case ERR_BREAK:
        return "stopped before the rest was sent: the bridge is ending";
    case ERR_LOST:
        return "the device was lost";
    default:
        return "";
    }
}

}  // namespace

command_result transmitter_send(transmitter *t, const std::vector<std::string> &args, bool units_only,
                                int (*stopping)(void *opaque), void *opaque, steady::time_point deadline)
{
    command_result result;
    if (!t->pc) {
        result.error = "the device is not there";
        return result;
    }
    command_run context = { t, stopping, opaque, nullptr, nullptr, 0, 0, &result, deadline, false };
    bool another = false;
    if (t->tty && !retake_until(t, deadline, context, &another)) {
        result.error = t->stop ? "not sent: the bridge is ending" : "the device is in use by another program";
        return result;
    }
    // What another program left in the transmitter is unknown (a run cut in the middle of a frame leaves
    // its bits there, one cut in its reset leaves it short of standby): it is powered up again first.
    if (another) {
        say_line(t->settings.log, SAY_INFO, "COM%d: another program had the device; resetting the transmitter",
                 t->settings.com);
        int err = power_up(t);
        if (err != ERR_NONE) {
            result.error = err == ERR_BREAK ? "not sent: the bridge is ending" : run_error(err);
            if (err == ERR_LOST)
                bring_down(t);
            else
                t->tty->release();
            log_failure(t);
            return result;
        }
    }
    context.echo = open_memstream(&context.echo_text, &context.echo_size);
    if (!context.echo) {
        result.error = std::string("cannot keep the echo: ") + strerror(errno);
        if (t->tty)
            t->tty->release();
        return result;
    }
    RUN run = {};
    run.echo = context.echo;
    run.opaque = &context;
    run.stopping = command_run::stopping;
    run.note = command_run::note;
    run.sent = command_run::sent;
    run.rested = pc_now_ns(t->pc) - t->standby_since >= RESTED_NS;
    enable(t->pc);
    RunOpen(&run, t->pc, t->port);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back((char *)a.c_str());
    int err = RunArgs(&run, units_only ? t->no_defs.get() : t->defs.get(), (int)argv.size(), argv.data());
    fclose(context.echo);
    free(context.echo_text);
    result.error = err == ERR_BREAK && context.expired ? "its age limit passed before the rest was sent" : run_error(err);
    RunClose(&run, err != ERR_LOST);
    disable(t->pc);
    t->standby_since = pc_now_ns(t->pc);
    if (err == ERR_LOST)
        bring_down(t);
    else if (t->tty)
        t->tty->release();
    log_failure(t);
    return result;
}

void transmitter_stop(transmitter *t)
{
    std::lock_guard<std::mutex> hold(t->powering);
    t->stop = true;
    if (t->powering_up)
        pc_request_break(t->powering_up);
}

std::vector<house_entry> transmitter_names(transmitter *t)
{
    return house_names(t->defs.get());
}

const std::string &transmitter_housefile(transmitter *t)
{
    return t->housefile;
}

bool transmitter_reload(transmitter *t, std::string *error)
{
    std::unique_ptr<HOUSEDEFS> fresh(new HOUSEDEFS);
    if (!load_defs(t, fresh.get(), error))
        return false;
    t->defs = std::move(fresh);
    return true;
}

void transmitter_close(transmitter *t)
{
    bring_down(t);
    if (t->trace)
        t->trace->close();
    delete t;
}
