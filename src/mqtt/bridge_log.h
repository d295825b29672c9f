// The bridge's log on standard error: one line per event, "kelvane-mqtt: " in front, and, where
// standard error is the journal's stream, the line's priority in front of that, as sd-daemon(3) has it.
// A line that standard error cannot take at once is left out, and the next line says how many were.
#ifndef KELVANE_MQTT_BRIDGE_LOG_H
#define KELVANE_MQTT_BRIDGE_LOG_H

#include <stddef.h>

#include <mutex>
#include <string>

#include "platform/host/model_log.h"

enum priority { PRIORITY_ERROR = 3, PRIORITY_WARNING = 4, PRIORITY_INFO = 6 };

// A log, which every thread that writes to it is given; its lines never interleave.
struct bridge_log {
    bool journal = false;           // standard error is the journal's stream
    std::mutex lock;                // over left_out, and each write
    size_t left_out = 0;            // lines standard error could not take since the last one it took
};

// Opens the log on standard error, reading JOURNAL_STREAM.
void log_open(bridge_log *log);

void log_line(bridge_log *log, priority level, const char *format, ...) __attribute__((format(__printf__, 3, 4)));

// Each line of text (a device's refusal, as the host's code says it), a line of the log each; the
// program's name where a line already begins with it is not said twice.
void log_lines(bridge_log *log, priority level, const std::string &text);

// The log as the hook by which the host's code (its settings, the transmitter, the model and its
// lines) says its lines, each by log_lines with the priority it gives.
model_log log_hook(bridge_log *log);

#endif
