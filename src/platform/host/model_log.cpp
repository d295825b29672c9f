// A line of the host's model handed to its front end's log.
#include "platform/host/model_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

void say_line(const model_log &log, say_priority priority, const char *format, ...)
{
    if (!log.line)
        return;
    va_list args;
    va_start(args, format);
    char *text;
    if (vasprintf(&text, format, args) >= 0) {
        log.line(log.opaque, priority, text);
        free(text);
    }
    va_end(args);
}
