// The bridge's transmitter: the PC model brought up with the port's device for as long as it can be
// driven, the command line's interpreter and driver sending each command on it with the fast clock
// started for that command alone. While the bridge waits, the model's interrupts are masked: an idle
// bridge takes no ticks.
#include "mqtt/transmitter.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "cm17a.h"
#include "command.h"
#include "errors.h"
#include "housedef.h"
#include "mqtt/bridge_log.h"
#include "mqtt/entities.h"
#include "mqtt/mqtt_topics.h"
#include "platform/host/pc/cm17a_model.h"
#include "platform/host/pc/pc_model.h"
#include "platform/host/pc/tty_line.h"
#include "platform/host/places.h"
#include "platform/host/ports.h"
#include "platform/host/settings.h"
#include "platform/machine.h"
#include "platform/startup.h"
#include "run.h"

namespace {

using steady = std::chrono::steady_clock;

const auto RETRY = std::chrono::seconds(3);     // between tries to open a device that is not there
// A standby at least as long as the longest pause the fast clock makes before a frame (6 ticks, 5.15 ms):
// a command that comes after it needs no pause before its first frame.
const uint64_t RESTED_NS = 6000000;
const off_t HOUSE_FILE_MAX = 65536;             // the largest house.def taken, as kelvane.conf
const int LOCK_SLICE_MS = 200;                  // a wait for the device's lock is asked between slices this long

}  // namespace

struct transmitter {
    bridge_settings settings;
    run_settings run;
    std::unique_ptr<HOUSEDEFS> defs, no_defs;   // house.def's names; none, for a unit's own topic
    std::string housefile;                      // the one in use, for messages
    MACHINE *pc = nullptr;                      // the model, up with the device and powered up; none
    tty_line *tty = nullptr;                    // the device, held by the model; none for the simulated one
    uint16_t port = 0;
    uint64_t standby_since = 0;                 // when the model's clock read this, the lines were left in standby
    std::atomic<bool> stop{ false };            // the bridge is ending
    std::atomic<MACHINE *> powering_up{ nullptr };  // the model whose power-up reset is in flight
    steady::time_point next_try;
    std::string said;                           // what the device said when it failed, not logged yet
    std::string failure;                        // what it said the last time, logged once until it is back
    FILE *trace = nullptr;                      // KELVANE_TRACE, opened at the start for the first model
    std::string unusable;                       // why the device can never be a transmitter, once found
};

namespace {

// A text in printf's form.
std::string formatted(const char *format, va_list args)
{
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    return text;
}

// A note of the interpreter: a skipped group.
void take_note(std::vector<std::string> *notes, const char *format, va_list args)
{
    notes->push_back(formatted(format, args));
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
    std::vector<std::string> files = { t->settings.housefile };
    if (t->settings.housefile.empty()) {
        files = { "house.def" };
        for (const std::string &folder : settings_folders())
            files.push_back(folder + "/house.def");
    }
    path->clear();
    for (const std::string &file : files) {
        FILE *f = open_found(file, O_NONBLOCK | O_NOCTTY, &file == &files[0]);
        if (!f && errno == ENOENT && t->settings.housefile.empty())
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

void list_units(const HOUSEDEFS *hd, const char *units, std::vector<std::string> *found);

// The names of house.def, each with the units it switches and its line.
std::vector<house_name> house_names(const HOUSEDEFS *hd)
{
    std::vector<house_name> names;
    for (int n = 0; n < hd->numdefs; n++) {
        names.push_back({ hd->defs[n].name, hd->defs[n].units, {}, (int)hd->defs[n].line });
        list_units(hd, hd->defs[n].name, &names.back().units);
    }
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
    t->housefile = path;
    if (f)
        fclose(f);
    if (err != ERR_NONE) {
        HouseDefsError(defs, err, t->housefile.c_str(), say_defs_error, error);
        return false;
    }
    std::vector<entity> entities;
    return make_entities(house_names(defs), t->housefile, &entities, error);
}

// The power-up reset, the first thing on a device just opened; the bridge's end breaks it off, and
// the lines are then as the device was found.
int power_up(transmitter *t)
{
    RUN run = {};
    t->powering_up = t->pc;
    if (t->stop) {
        t->powering_up = nullptr;
        return ERR_BREAK;
    }
    enable(t->pc);
    RunOpen(&run, t->pc, t->port);
    int err = Cm17aReset(&run.tx);
    RunClose(&run, err == ERR_BREAK);
    disable(t->pc);
    t->powering_up = nullptr;
    t->standby_since = pc_now_ns(t->pc);
    return err;
}

// Logs what the device said when it failed where it differs from the time before: a device that stays
// away is said once, not at each try.
void log_failure(transmitter *t)
{
    if (t->said != t->failure)
        log_lines(PRIORITY_WARNING, t->said);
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

// Brings the model up with the port's device and powers the transmitter up; false, the device said
// on standard error, when it cannot be opened.
bool bring_up(transmitter *t, std::string *error)
{
    int com = t->settings.com - 1;
    const port_setting &ps = t->run.ports[com];
    pc_config config;
    config.real_clock = t->run.real_clock;
    config.trace = t->trace;
    t->trace = nullptr;
    tty_line *tty = nullptr;
    config.com[com] = port_line(com + 1, ps, false, &tty, &t->said);
    if (ps.kind == PORT_DEVICE && !tty) {
        cannot_be_transmitter(ps.path.c_str(), true, &t->unusable);
        t->trace = config.trace;
        t->next_try = steady::now() + RETRY;
        log_failure(t);
        return false;
    }
    t->pc = pc_bring_up(std::move(config), error);
    if (!t->pc)
        return false;
    t->tty = tty;
    t->port = serial_base(t->pc, com + 1);
    if (!t->port) {
        *error = "COM" + std::to_string(com + 1) + " (at 0) not available (" + ps.source + ")";
        bring_down(t);
        return false;
    }
    int err = power_up(t);
    if (t->tty)
        t->tty->release();
    if (err != ERR_NONE) {
        bring_down(t);
        log_failure(t);
        return false;
    }
    t->failure.clear();
    log(PRIORITY_INFO, "COM%d ready (%s), the transmitter powered up", com + 1,
            ps.kind == PORT_SIM ? "simulated" : ps.path.c_str());
    return true;
}

// The units that a unit list, or a name of *hd, switches, as the interpreter reads it, in the order it
// would send them: the units of the words it would send for it, each once.
void list_units(const HOUSEDEFS *hd, const char *units, std::vector<std::string> *found)
{
    struct listing {
        std::vector<std::string> *found;
        static void sent(void *opaque, uint16_t word)
        {
            std::vector<std::string> *found = ((listing *)opaque)->found;
            std::string meaning = x10_meaning(word);        // "A1 ON"
            std::string id = entity_id(meaning.substr(0, meaning.find(' ')));
            for (const std::string &f : *found)
                if (f == id)
                    return;
            found->push_back(id);
        }
    } l = { found };
    RUN run = {};
    run.opaque = &l;
    run.sent = listing::sent;
    DoCommand(hd, units, "on", &run);
}

}  // namespace

transmitter *transmitter_open(const bridge_settings &s, std::string *error)
{
    std::unique_ptr<transmitter> t(new transmitter);
    t->settings = s;
    if (!read_settings(s.device.empty() ? nullptr : s.device.c_str(), s.com, s.ports, &t->run, error))
        return nullptr;
    if (t->run.ports[s.com - 1].kind == PORT_NONE) {
        *error = "COM" + std::to_string(s.com) + " has no device (" + t->run.ports[s.com - 1].source + ")";
        return nullptr;
    }
    t->defs.reset(new HOUSEDEFS);
    t->no_defs.reset(new HOUSEDEFS);
    memset(t->no_defs.get(), 0, sizeof *t->no_defs);
    if (!load_defs(t.get(), t->defs.get(), error))
        return nullptr;
    if (!t->housefile.empty())
        log(PRIORITY_INFO, "using house definitions file %s", t->housefile.c_str());
    const port_setting &ps = t->run.ports[s.com - 1];
    if (ps.kind == PORT_DEVICE && cannot_be_transmitter(ps.path.c_str(), false, error))
        return nullptr;
    if (const char *path = getenv("KELVANE_TRACE"); path && *path) {
        t->trace = fopen(path, "w");
        if (!t->trace) {
            *error = std::string("cannot write the trace ") + path + ": " + strerror(errno);
            return nullptr;
        }
    }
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
            log(PRIORITY_WARNING, "%s", error.c_str());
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
    const port_setting &ps = t->run.ports[t->settings.com - 1];
    log(PRIORITY_WARNING, "COM%d lost (%s): the device hung up; trying it again every %lld s",
            t->settings.com, ps.path.c_str(), (long long)RETRY.count());
    bring_down(t);
}

namespace {

// What the interpreter tells of the pair being sent: its skipped groups and its words; and what it asks
// before each word, whether the bridge is ending.
struct pair_run {
    transmitter *t;
    int (*asked)(void);
    pair_result *pair;

    static int stopping(void *opaque)
    {
        pair_run *r = (pair_run *)opaque;
        return r->t->stop || (r->asked && r->asked());
    }

    static void note(void *opaque, const char *format, va_list args)
    {
        take_note(&((pair_run *)opaque)->pair->notes, format, args);
    }

    static void sent(void *opaque, uint16_t word) { ((pair_run *)opaque)->pair->words.push_back(word); }
};

// Takes the device's locks again, waiting for another program that holds it until deadline at most,
// in slices between which the caller is asked whether to stop.
bool retake_until(transmitter *t, steady::time_point deadline, int (*stopping)(void))
{
    for (;;) {
        long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        int slice = (int)std::max(0LL, std::min<long long>(left, LOCK_SLICE_MS));
        if (t->tty->retake(slice))
            return true;
        if (errno != EWOULDBLOCK || left <= LOCK_SLICE_MS || t->stop || (stopping && stopping()))
            return false;
    }
}

}  // namespace

command_result transmitter_send(transmitter *t, const std::vector<std::string> &args, bool units_only,
                                int (*stopping)(void), steady::time_point deadline)
{
    command_result result;
    if (!t->pc) {
        result.error = "the device is not there";
        return result;
    }
    if (t->tty && !retake_until(t, deadline, stopping)) {
        result.error = t->stop ? "not sent: the bridge is ending" : "the device is in use by another program";
        return result;
    }
    RUN run = {};
    pair_run context = { t, stopping, nullptr };
    run.opaque = &context;
    run.stopping = pair_run::stopping;
    run.note = pair_run::note;
    run.sent = pair_run::sent;
    run.rested = pc_now_ns(t->pc) - t->standby_since >= RESTED_NS;
    enable(t->pc);
    RunOpen(&run, t->pc, t->port);
    int err = ERR_NONE;
    for (size_t a = 0; a + 1 < args.size() && !err; a += 2) {
        pair_result pair;
        pair.units = args[a];
        pair.command = args[a + 1];
        char *echo_text = nullptr;
        size_t echo_size = 0;
        run.echo = open_memstream(&echo_text, &echo_size);
        if (!run.echo) {
            result.error = std::string("cannot keep the echo: ") + strerror(errno);
            break;
        }
        context.pair = &pair;
        err = RunPair(&run, units_only ? t->no_defs.get() : t->defs.get(), args[a].c_str(), args[a + 1].c_str());
        fclose(run.echo);
        run.echo = nullptr;
        pair.echo.assign(echo_text, echo_size);
        free(echo_text);
        result.pairs.push_back(pair);
    }
    if (err == ERR_TOOLONG)
        result.error = "Unit list too long; at most " + std::to_string(UNITSLEN - 1) + " characters!";
    else if (err == ERR_BREAK)
        result.error = "stopped before the rest was sent: the bridge is ending";
    else if (err == ERR_LOST)
        result.error = "the device was lost";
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
    t->stop = true;
    if (MACHINE *pc = t->powering_up)
        pc_request_break(pc);
}

std::vector<entity> transmitter_entities(transmitter *t)
{
    std::vector<entity> entities;
    std::string ignored;
    make_entities(house_names(t->defs.get()), t->housefile, &entities, &ignored);
    return entities;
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
        fclose(t->trace);
    delete t;
}
