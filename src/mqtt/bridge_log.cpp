// The bridge's log lines, with their priority where the journal reads them, never waiting for standard error.
#include "mqtt/bridge_log.h"

#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char PREFIX[] = "kelvane-mqtt: ";

// Whether standard error is the journal's stream: JOURNAL_STREAM names its device and inode.
bool stderr_is_journal()
{
    const char *stream = getenv("JOURNAL_STREAM");
    unsigned long long device, inode;
    struct stat st;
    return stream && sscanf(stream, "%llu:%llu", &device, &inode) == 2 && fstat(STDERR_FILENO, &st) == 0 &&
           st.st_dev == (dev_t)device && st.st_ino == (ino_t)inode;
}

void append(std::string *lines, priority level, bool journal, const char *text)
{
    if (journal)
        *lines += "<" + std::to_string((int)level) + ">";
    *lines += PREFIX;
    *lines += text;
    *lines += '\n';
}

// A line that standard error cannot take now (a pipe whose reader is slow, a stalled journal) is left
// out, so that the bridge never waits for its log, and counted: the next line written says how many
// went before it. One write of at most PIPE_BUF bytes, which a pipe that takes any takes whole.
void put(bridge_log *log, priority level, const char *text)
{
    std::lock_guard<std::mutex> hold(log->lock);
    pollfd out = { STDERR_FILENO, POLLOUT, 0 };
    if (poll(&out, 1, 0) != 1 || !(out.revents & POLLOUT)) {
        log->left_out++;
        return;
    }
    std::string lines;
    if (log->left_out)
        append(&lines, PRIORITY_WARNING, log->journal,
               (std::to_string(log->left_out) + " log lines left out: standard error was full").c_str());
    append(&lines, level, log->journal, text);
    if (lines.size() > PIPE_BUF) {
        lines.resize(PIPE_BUF - 1);
        lines += '\n';
    }
    log->left_out = write(STDERR_FILENO, lines.data(), lines.size()) < 0 ? log->left_out + 1 : 0;
}

void put_formatted(bridge_log *log, priority level, const char *format, va_list args)
{
    char text[2048];
    vsnprintf(text, sizeof text, format, args);
    put(log, level, text);
}

// A line of the host's code, on the log opaque.
void host_line(void *opaque, say_priority level, const char *text)
{
    log_lines((bridge_log *)opaque, (priority)level, text);
}

}  // namespace

void log_open(bridge_log *log)
{
    log->journal = stderr_is_journal();
}

void log_line(bridge_log *log, priority level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    put_formatted(log, level, format, args);
    va_end(args);
}

void log_lines(bridge_log *log, priority level, const std::string &text)
{
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.compare(0, sizeof PREFIX - 1, PREFIX) == 0)
            line.erase(0, sizeof PREFIX - 1);
        if (!line.empty())
            put(log, level, line.c_str());
    }
}

model_log log_hook(bridge_log *log)
{
    return { host_line, log };
}
