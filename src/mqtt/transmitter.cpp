// The bridge's transmitter: the PC model brought up with the port's device for as long as it can be
// driven, the command line's interpreter and driver sending each command on it with the fast clock
// started for that command alone. While the bridge waits, the model's interrupts are masked: an idle
// bridge takes no ticks.
#include "mqtt/transmitter.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "cm17a.h"
#include "command.h"
#include "errors.h"
#include "housedef.h"
#include "mqtt/entities.h"
#include "mqtt/mqtt_topics.h"
#include "platform/host/pc/cm17a_model.h"
#include "platform/host/pc/pc_model.h"
#include "platform/host/pc/tty_line.h"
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

}  // namespace

struct transmitter {
    bridge_settings settings;
    run_settings run;
    std::unique_ptr<HOUSEDEFS> defs, no_defs;   // house.def's names; none, for a unit's own topic
    std::string housefile;                      // the one in use, for messages
    MACHINE *pc = nullptr;                      // the model, up with the device and powered up; none
    bool traced = false;                        // the trace was written by a model before
    tty_line *tty = nullptr;                    // the device, held by the model; none for the simulated one
    uint16_t port = 0;
    uint64_t standby_since = 0;                 // when the model's clock read this, the lines were left in standby
    std::atomic<bool> stop{ false };            // the bridge is ending
    std::atomic<MACHINE *> powering_up{ nullptr };  // the model whose power-up reset is in flight
    steady::time_point next_try;
    std::string said;                           // what the device said when it failed, not logged yet
    std::string failure;                        // what it said the last time, logged once until it is back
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
    const char *path = nullptr;
    FILE *f = open_house_defs(t->settings.housefile.empty() ? nullptr : t->settings.housefile.c_str(), &path);
    if (!f && path) {
        *error = std::string("Cannot read house definitions file ") + path + ".";
        return false;
    }
    memset(defs, 0, sizeof *defs);
    int err = ReadHouseDefs(defs, f, nullptr);
    t->housefile = path ? path : "";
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
        fputs(t->said.c_str(), stderr);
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

// Brings the model up with the port's device and powers the transmitter up; false, the device said
// on standard error, when it cannot be opened.
bool bring_up(transmitter *t, std::string *error)
{
    int com = t->settings.com - 1;
    const port_setting &ps = t->run.ports[com];
    pc_config config;
    config.real_clock = t->run.real_clock;
    if (const char *path = getenv("KELVANE_TRACE"); path && *path && !t->traced) {
        config.trace = fopen(path, "w");
        if (!config.trace) {
            *error = std::string("cannot write the trace ") + path + ": " + strerror(errno);
            return false;
        }
        t->traced = true;
    }
    tty_line *tty = nullptr;
    config.com[com] = port_line(com + 1, ps, false, &tty, &t->said);
    if (ps.kind == PORT_DEVICE && !tty) {
        if (config.trace)
            fclose(config.trace);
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
    fprintf(stderr, "kelvane-mqtt: COM%d ready (%s), the transmitter powered up\n", com + 1,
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
        fprintf(stderr, "kelvane-mqtt: using house definitions file %s\n", t->housefile.c_str());
    if (!bring_up(t.get(), error) && !error->empty())
        return nullptr;
    return t.release();
}

bool transmitter_ready(transmitter *t)
{
    if (!t->pc && !t->stop && steady::now() >= t->next_try) {
        std::string error;
        if (!bring_up(t, &error) && !error.empty())
            fprintf(stderr, "kelvane-mqtt: %s\n", error.c_str());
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
    fprintf(stderr, "kelvane-mqtt: COM%d lost (%s): the device hung up; trying it again every %lld s\n",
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

}  // namespace

command_result transmitter_send(transmitter *t, const std::vector<std::string> &args, bool units_only,
                                int (*stopping)(void))
{
    command_result result;
    if (!t->pc) {
        result.error = "the device is not there";
        return result;
    }
    if (t->tty && !t->tty->retake()) {
        result.error = "the device is in use by another program";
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
    delete t;
}
