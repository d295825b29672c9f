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

#include <chrono>
#include <memory>

#include "cm17a.h"
#include "command.h"
#include "errors.h"
#include "fasttimr.h"
#include "housedef.h"
#include "mqtt/entities.h"
#include "mqtt/mqtt_topics.h"
#include "platform/host/pc/pc_model.h"
#include "platform/host/settings.h"
#include "platform/host/pc/sim_line.h"
#include "platform/host/pc/tty_line.h"
#include "platform/pc.h"
#include "platform/machine.h"
#include "platform/startup.h"

namespace {

using steady = std::chrono::steady_clock;

const auto RETRY = std::chrono::seconds(3);     // between tries to open a device that is not there
const int STATELEN = 10;                        // a command's text is cut to 9 characters, as kelvane cuts it
// A standby at least as long as the longest pause the fast clock makes before a frame (6 ticks, 5.15 ms):
// a command that comes after it needs no pause before its first frame.
const uint64_t RESTED_NS = 6000000;

}  // namespace

struct transmitter {
    bridge_settings settings;
    run_settings run;
    std::unique_ptr<HOUSEDEFS> defs, no_defs;   // house.def's names; none, for a unit's own topic
    std::string housefile;                      // the one in use, for messages
    bool up = false;                            // the model is up with the device, powered up
    bool traced = false;                        // the trace was written by a model before
    line_endpoint *tty = nullptr;               // the device, held by the model; none for the simulated one
    uint16_t port = 0;
    FASTTIMR clock;
    uint64_t standby_since = 0;                 // when the model's clock read this, the lines were left in standby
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

// The notes of the pair being sent: the interpreter's skipped groups.
std::vector<std::string> *notes_taken;

void take_note(const char *format, va_list args)
{
    if (notes_taken)
        notes_taken->push_back(formatted(format, args));
}

// The text of a house.def error, as HouseDefsError says it.
std::string defs_error_said;

int say_defs_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    defs_error_said = formatted(format, args);
    va_end(args);
    return 0;
}

void list_units(const HOUSEDEFS *hd, const char *units, int depth, std::vector<std::string> *found);

// The names of house.def, each with the units it switches and its line.
std::vector<house_name> house_names(const HOUSEDEFS *hd)
{
    std::vector<house_name> names;
    for (int n = 0; n < hd->numdefs; n++) {
        names.push_back({ hd->defs[n].name, {}, (int)hd->defs[n].line });
        list_units(hd, hd->defs[n].name, 0, &names.back().units);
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
    int err = ReadHouseDefs(defs, f);
    t->housefile = path ? path : "";
    if (f)
        fclose(f);
    if (err != ERR_NONE) {
        HouseDefsError(defs, err, t->housefile.c_str(), say_defs_error);
        *error = defs_error_said;
        return false;
    }
    std::vector<entity> entities;
    return make_entities(house_names(defs), t->housefile, &entities, error);
}

// The power-up reset, the first thing on a device just opened.
int power_up(transmitter *t)
{
    CM17A tx = { t->port, &t->clock };
    enable();
    start_fastclock(&t->clock);
    int err = Cm17aReset(&tx);
    stop_fastclock(&t->clock);
    disable();
    t->standby_since = pc_now_ns();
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
    if (!t->up)
        return;
    pc_shut_down();
    t->up = false;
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
    line_endpoint *tty = nullptr;
    if (ps.kind == PORT_SIM) {
        config.com[com] = make_sim_line(com + 1);
    } else if (ps.kind == PORT_DEVICE) {
        tty = open_tty_line(com + 1, ps.path.c_str(), &t->said);
        if (!tty) {
            if (config.trace)
                fclose(config.trace);
            t->next_try = steady::now() + RETRY;
            log_failure(t);
            return false;
        }
        config.com[com].reset(tty);
    }
    pc_bring_up(std::move(config));
    t->up = true;
    t->tty = tty;
    t->port = serial_base(com + 1);
    if (!t->port) {
        *error = "COM" + std::to_string(com + 1) + " (at 0) not available (" + ps.source + ")";
        bring_down(t);
        return false;
    }
    memset(&t->clock, 0, sizeof t->clock);
    int err = power_up(t);
    if (t->tty)
        release_tty_line(t->tty);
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

// The units that a name's list gives: its groups, a letter a to p and a unit 1 to 16 or *, and those of
// the names it holds, in the order they come.
void list_units(const HOUSEDEFS *hd, const char *units, int depth, std::vector<std::string> *found)
{
    int16_t n = LookupName(hd, units);
    std::string text = n >= 0 ? hd->defs[n].units : units;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(' ', at);
        std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        int16_t inner = depth == 0 ? LookupName(hd, word.c_str()) : -1;
        if (inner >= 0 && n < 0) {
            list_units(hd, word.c_str(), depth + 1, found);
            continue;
        }
        for (size_t p = 0; p < word.size(); p++) {
            char house = (char)tolower((unsigned char)word[p]);
            if (house < 'a' || house > 'p' || (p > 0 && isalnum((unsigned char)word[p - 1])))
                continue;
            size_t q = p + 1;
            int unit = 0;
            while (q < word.size() && isdigit((unsigned char)word[q]) && unit <= 16)
                unit = unit * 10 + (word[q++] - '0');
            bool all = q == p + 1 && q < word.size() && word[q] == '*';
            for (int u = all ? 1 : unit; u >= 1 && u <= 16 && u <= (all ? 16 : unit); u++) {
                std::string id = std::string(1, house) + std::to_string(u);
                bool seen = false;
                for (const std::string &f : *found)
                    seen = seen || f == id;
                if (!seen)
                    found->push_back(id);
            }
        }
    }
}

}  // namespace

transmitter *transmitter_open(const bridge_settings &s, std::string *error)
{
    std::unique_ptr<transmitter> t(new transmitter);
    t->settings = s;
    if (!read_settings(s.device.empty() ? nullptr : s.device.c_str(), s.com, &t->run, error))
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
    if (!t->up && steady::now() >= t->next_try) {
        std::string error;
        if (!bring_up(t, &error) && !error.empty())
            fprintf(stderr, "kelvane-mqtt: %s\n", error.c_str());
    }
    return t->up;
}

int transmitter_retry_ms(transmitter *t)
{
    if (t->up)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->next_try - steady::now()).count();
    return left > 0 ? (int)left : 0;
}

int transmitter_device_fd(transmitter *t)
{
    return t->up && t->tty ? tty_line_descriptor(t->tty) : -1;
}

void transmitter_hung_up(transmitter *t)
{
    const port_setting &ps = t->run.ports[t->settings.com - 1];
    fprintf(stderr, "kelvane-mqtt: COM%d lost (%s): the device hung up; trying it again every %lld s\n",
            t->settings.com, ps.path.c_str(), (long long)RETRY.count());
    bring_down(t);
}

command_result transmitter_send(transmitter *t, const std::vector<std::string> &args, bool units_only,
                                int (*stopping)(void))
{
    command_result result;
    if (!t->up) {
        result.error = "the device is not there";
        return result;
    }
    if (t->tty && !retake_tty_line(t->tty)) {
        result.error = "the device is in use by another program";
        return result;
    }
    CM17A tx = { t->port, &t->clock };
    enable();
    start_fastclock(&t->clock);
    uint8_t oldmcr = inb(t->port + UART_MCR);
    int rested = pc_now_ns() - t->standby_since >= RESTED_NS;
    for (size_t a = 0; a + 1 < args.size() && result.error.empty(); a += 2) {
        pair_result pair;
        pair.units = args[a];
        pair.command = args[a + 1];
        char state[STATELEN];
        snprintf(state, sizeof state, "%s", args[a + 1].c_str());
        char *echo_text = nullptr;
        size_t echo_size = 0;
        FILE *echo = open_memstream(&echo_text, &echo_size);
        if (!echo) {
            result.error = std::string("cannot keep the echo: ") + strerror(errno);
            break;
        }
        RUN run = { echo, &tx, 0, take_note, stopping, rested, 0, 0, {} };
        notes_taken = &pair.notes;
        int err = DoCommand(units_only ? t->no_defs.get() : t->defs.get(), args[a].c_str(), state, &run);
        notes_taken = nullptr;
        rested = run.rested;
        fclose(echo);
        pair.echo.assign(echo_text, echo_size);
        free(echo_text);
        for (int w = 0; w < run.nwords && w < WORDSKEPT; w++)
            pair.words.push_back(run.words[w]);
        if (err == ERR_TOOLONG)
            result.error = "Unit list too long; at most " + std::to_string(UNITSLEN - 1) + " characters!";
        else if (err == ERR_BREAK && !console_break())
            result.error = "stopped before the rest was sent: the bridge is ending";
        else if (err == ERR_BREAK)
            result.error = "the device was lost";
        result.pairs.push_back(pair);
    }
    outb(t->port + UART_MCR, oldmcr);
    stop_fastclock(&t->clock);
    disable();
    t->standby_since = pc_now_ns();
    bool lost = console_break();
    if (t->tty && !lost)
        release_tty_line(t->tty);
    if (lost)
        bring_down(t);
    log_failure(t);
    return result;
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
