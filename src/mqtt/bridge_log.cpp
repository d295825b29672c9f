// The bridge's log lines, with their priority where the journal reads them.
#include "mqtt/bridge_log.h"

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

void put(priority level, const char *text)
{
    static const bool journal = stderr_is_journal();
    if (journal)
        fprintf(stderr, "<%d>%s%s\n", (int)level, PREFIX, text);
    else
        fprintf(stderr, "%s%s\n", PREFIX, text);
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
