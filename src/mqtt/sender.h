// The bridge's sender: a thread of its own that owns the transmitter and sends the waiting commands one
// at a time, so that the loop that serves the signals and the broker never waits for the device. The
// loop hands it commands through a bounded queue in which the newest state for an entity replaces
// the one still waiting, and takes back, through events, what each command did.
#ifndef KELVANE_MQTT_SENDER_H
#define KELVANE_MQTT_SENDER_H

#include <stddef.h>

#include <chrono>
#include <string>
#include <vector>

#include "mqtt/bridge_log.h"
#include "mqtt/bridge_transmitter.h"
#include "mqtt/discovery.h"

// A command taken from a message, waiting for the transmitter.
struct job {
    std::string topic;              // where it came from
    std::string payload;            // as it came, for the response
    std::vector<std::string> args;  // unit lists and commands
    bool units_only = false;        // a unit's own set topic
    std::string entity;             // a set topic's entity, whose state follows
    bool state = false;             // it leaves its entity a state (ON, OFF): a newer state replaces it
    std::chrono::steady_clock::time_point arrived;
    std::chrono::steady_clock::time_point deadline;     // not sent after this
};

enum sender_event_kind {
    SENDER_DONE,            // a command went, as far as it went: result
    SENDER_EXPIRED,         // a command reached its deadline before it could go
    SENDER_READY,           // the device was tried the first time, or came or went: ready; or it can
                            // never be a transmitter: error, and the thread has ended
    SENDER_RELOADED,        // house.def was read again: entities, or error and the old names kept
    SENDER_MOVED,           // the sender moved on after a step in the device longer than STEP_MAX
};

// The longest the sender stays in one step in the device without moving on (it moves on as it opens
// the device, takes a command, and before each word and each slice of a wait for the device's lock):
// the power-up reset, 3 s, before a command's first word (another program had the device), and that
// word's two frames, 0.29 s at most, with room for a busy machine. A step that lasts longer is a
// device that does not answer, such as a driver whose line change never returns.
const auto STEP_MAX = std::chrono::seconds(5);

struct sender_event {
    sender_event_kind kind;
    job command;                    // DONE, EXPIRED
    command_result result;          // DONE
    bool ready = false;             // READY: whether the transmitter is ready now; EXPIRED: it was
    std::vector<entity> entities;   // RELOADED
    std::string error;              // RELOADED: why house.def was not taken; READY: why the device cannot be one
};

struct sender;

// Starts the thread on the transmitter, which it owns from then on, writing to log; at most bound
// commands wait.
sender *sender_start(bridge_log *log, transmitter *t, size_t bound, std::string *error);

enum offer_result {
    OFFER_QUEUED,
    OFFER_REPLACED,         // a state queued in the place of the state waiting last for the same entity,
                            // with no step after it; that one given back in *replaced
    OFFER_BUSY,             // bound commands wait already: not queued
};
offer_result sender_offer(sender *s, const job &command, job *replaced);

// Asks for house.def to be read again between two commands; asks that come before it is read are one.
void sender_reload(sender *s);

// Takes the waiting commands whose deadline has passed by now; *next gets the next deadline of those
// that still wait (max when none).
std::vector<job> sender_expire(sender *s, std::chrono::steady_clock::time_point now,
                               std::chrono::steady_clock::time_point *next);

// Since when the sender has been in the step it is in, in the device; max when it is in none. While
// commands wait for it, now at the latest: it is about to take one. Asked without waiting for the
// sender.
std::chrono::steady_clock::time_point sender_step_began(sender *s);

// A descriptor that is readable while events wait, for poll; and the next event, false when none.
int sender_event_fd(sender *s);
bool sender_next(sender *s, sender_event *event);

// The end: takes the commands still waiting, and asks the one in flight, if any, to end before its
// next word; the thread ends once it has. Safe to call once, from the loop.
std::vector<job> sender_stop(sender *s);

// Waits up to bound for the thread to end (true); its last events can still be taken. False when
// it is stuck in the device, *abandoned getting the command it was sending, if any (its topic empty
// if none): the thread and the transmitter are then left to the end of the process.
bool sender_finish(sender *s, std::chrono::milliseconds bound, job *abandoned);

// Closes the transmitter of a sender that has finished, and frees it.
void sender_close(sender *s);

#endif
