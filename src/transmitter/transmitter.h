// The transmitter behind a front end's port, for a front end that keeps it between commands (the
// bridge): the device opened once and powered up with one reset, then each command its frames alone
// through the command line's own run, under the device's lock only while it is sent. It says what it
// did as data, and every line of its own, its model's and its device's on the front end's log.
#ifndef KELVANE_TRANSMITTER_TRANSMITTER_H
#define KELVANE_TRANSMITTER_TRANSMITTER_H

#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/host/model_log.h"
#include "platform/host/settings.h"
#include "x10.h"

struct transmitter;

// A name of house.def: its unit list as written, the units it switches in the order the command line
// sends them, each once, and the line it stands on.
struct house_entry {
    std::string name, definition;
    std::vector<X10WORD> units;     // house and unit; the command is ON's
    int line;
};

struct transmitter_settings {
    int com = 1;                // the port, 1 to COM_PORTS
    run_settings run;           // the clock and what stands behind the port, as read_settings gives them
    std::string housefile;      // house.def's path; empty: the first found where the program looks
    model_log log;              // the front end's log
    // Asked of every house.def read before its names are taken (none: all are): false and *error
    // refuse them.
    bool (*check_names)(void *opaque, const std::vector<house_entry> &names, const std::string &file,
                        std::string *error) = nullptr;
    void *opaque = nullptr;     // handed to check_names
};

// A command word sent, and what it says.
struct sent_word {
    uint16_t word;
    X10WORD what;
};

// What a command did, as far as it went, and an error that stopped it.
struct command_result {
    std::vector<std::string> echo;  // kelvane's echo of each group sent, a line each
    std::vector<sent_word> words;   // the command words sent, in order
    std::vector<std::string> notes; // the groups skipped, and why
    std::string error;              // empty: every pair was sent or skipped
};

// The address a word is sent to: "A1", or "A" for a command without a unit.
std::string word_address(const X10WORD &w);

// Reads house.def and checks the port: a bad house.def, a port without a device, or a device that can
// never be a transmitter (not a serial device) gives nullptr and *error. The device is opened by the
// first transmitter_ready: one that cannot be opened is no error, the transmitter is then not ready.
transmitter *transmitter_open(const transmitter_settings &s, std::string *error);

// Whether the device is open and powered up; tries to open it again when it was not and a few seconds
// have gone by since the last try (a fraction of a second while another program holds it: the try
// waits that long for it at most).
bool transmitter_ready(transmitter *t);

// Why the device can never be a transmitter (a regular file, say), found when it would not open;
// empty while it may be one.
const std::string &transmitter_unusable(transmitter *t);

// The milliseconds until the next try to open the device; -1 while it is ready.
int transmitter_retry_ms(transmitter *t);

// The descriptor of the open device, for the worker to wait on while idle: a hang-up there (POLLHUP or
// POLLERR) is the device gone. -1 when there is none: no device open, or the simulated transmitter.
int transmitter_device_fd(transmitter *t);

// The device hung up while idle: closes it, says so, and tries it again from a few seconds on; the
// transmitter is then not ready.
void transmitter_hung_up(transmitter *t);

// Runs the unit lists and commands of args in turn, as kelvane does after the port; units_only reads
// each unit list as units, without the names of house.def. A lost device ends it with an error, and the
// transmitter is then not ready. stopping (none: never) and the deadline, both asked before each command
// word, and transmitter_stop end it there with an error. Its first frame goes without the pause when
// the lines have stood in standby long enough since the last command. While another program holds the device,
// it waits until deadline at most (then nothing is sent), asking stopping every fraction of a second.
command_result transmitter_send(transmitter *t, const std::vector<std::string> &args, bool units_only,
                                int (*stopping)(void *opaque), void *opaque,
                                std::chrono::steady_clock::time_point deadline);

// The front end is ending: the command in flight ends before its next word (both frames of the word
// being sent go out), a power-up reset in flight at once, with the lines as the device was found, and a
// wait for the device's lock within a fraction of a second; no command is sent from then on. Safe to
// call from any thread.
void transmitter_stop(transmitter *t);

// The names of house.def.
std::vector<house_entry> transmitter_names(transmitter *t);

// The house.def in use, for messages; empty when none was found.
const std::string &transmitter_housefile(transmitter *t);

// Reads house.def again; a bad one gives false and *error, and the names stay as they were.
bool transmitter_reload(transmitter *t, std::string *error);

// Closes the device and shuts the PC model down, its lines as the last command left them; the trace
// ends here.
void transmitter_close(transmitter *t);

#endif
