// The bridge's log lines, with their priority where the journal reads them, never waiting for standard error.
#include "mqtt/bridge_log.h"

#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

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
void put(priority level, const char *text)
{
    static const bool journal = stderr_is_journal();
    static std::mutex lock;
    static size_t left_out;
    std::lock_guard<std::mutex> hold(lock);
    pollfd out = { STDERR_FILENO, POLLOUT, 0 };
    if (poll(&out, 1, 0) != 1 || !(out.revents & POLLOUT)) {
        left_out++;
        return;
    }
    std::string lines;
    if (left_out)
        append(&lines, PRIORITY_WARNING, journal,
               (std::to_string(left_out) + " log lines left out: standard error was full").c_str());
    append(&lines, level, journal, text);
    if (lines.size() > PIPE_BUF) {
        lines.resize(PIPE_BUF - 1);
        lines += '\n';
    }
    left_out = write(STDERR_FILENO, lines.data(), lines.size()) < 0 ? left_out + 1 : 0;
}

}  // namespace

void log(priority level, const char *format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    put(level, text);
}

void log_lines(priority level, const std::string &text)
{
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.compare(0, sizeof PREFIX - 1, PREFIX) == 0)
            line.erase(0, sizeof PREFIX - 1);
        if (!line.empty())
            put(level, line.c_str());
    }
}
