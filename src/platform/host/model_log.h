// Where the host's PC model, its lines and its trace say what they have to say: one line at a time, handed
// to the log of the front end that made them, which lays it out (a terminal, the journal) as it needs.
#ifndef KELVANE_HOST_MODEL_LOG_H
#define KELVANE_HOST_MODEL_LOG_H

// A line's priority, with sd-daemon's numbers. NOTICE is what the simulated transmitter shows of the
// run, among the program's own output; WARNING and ERROR are refusals and failures.
enum say_priority { SAY_ERROR = 3, SAY_WARNING = 4, SAY_NOTICE = 5, SAY_INFO = 6 };

struct model_log {
    // One line, without its newline; none: the line is said nowhere.
    void (*line)(void *opaque, say_priority priority, const char *text) = nullptr;
    void *opaque = nullptr;
};

// Hands the line that format and what follows make to log.
void say_line(const model_log &log, say_priority priority, const char *format, ...)
    __attribute__((format(__printf__, 3, 4)));

#endif
