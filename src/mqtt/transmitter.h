// The CM17A behind the bridge's port, driven by the command line's own reader, interpreter, driver and
// fast clock on the PC model: the device opened once and powered up with one reset, then each command
// its frames alone, under the device's lock only while it is sent.
#ifndef KELVANE_MQTT_TRANSMITTER_H
#define KELVANE_MQTT_TRANSMITTER_H

#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

#include "mqtt/discovery.h"
#include "mqtt/mqtt_settings.h"

struct transmitter;

// What one unit list and command did.
struct pair_result {
    std::string units, command;     // as given
    std::string echo;               // the lines kelvane prints for them, each after its newline
    std::vector<uint16_t> words;    // the command words sent, in order
    std::vector<std::string> notes; // the groups skipped, and why
};

// What a command did: its pairs as far as they went, and an error that stopped it.
struct command_result {
    std::vector<pair_result> pairs;
    std::string error;              // empty: every pair was sent or skipped
};

// Reads the port's settings and house.def; a bad setting or house.def, or a device that can never be
// a transmitter (not a serial device), gives nullptr and *error. The device is opened by the first
// transmitter_ready: one that cannot be opened is no error, the transmitter is then not ready.
transmitter *transmitter_open(const bridge_settings &s, std::string *error);

// Whether the device is open and powered up; tries to open it again when it was not and a few seconds
// have gone by since the last try.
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
// transmitter is then not ready. stopping (none: never), asked before each command word, and
// transmitter_stop end it there with an error. Its first frame goes without the pause when the lines
// have stood in standby long enough since the last command. While another program holds the device,
// it waits until deadline at most (then nothing is sent), asking stopping every fraction of a second.
command_result transmitter_send(transmitter *t, const std::vector<std::string> &args, bool units_only,
                                int (*stopping)(void), std::chrono::steady_clock::time_point deadline);

// The bridge is ending: the command in flight ends before its next word (both frames of the word being
// sent go out), a power-up reset in flight at once, with the lines as the device was found; no
// command is sent from then on. Safe to call from any thread.
void transmitter_stop(transmitter *t);

// The names of house.def, and the units they list, as entities.
std::vector<entity> transmitter_entities(transmitter *t);

// Reads house.def again; a bad one gives false and *error, and the names stay as they were.
bool transmitter_reload(transmitter *t, std::string *error);

// Closes the device and shuts the PC model down, its lines as the last command left them.
void transmitter_close(transmitter *t);

#endif
