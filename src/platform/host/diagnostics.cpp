// The host program's diagnostics on standard error: each error once more where standard error is not
// the file that standard output writes to, the program's notes, and the lines of its PC model; on a
// terminal an error is followed by the newline that puts the shell's prompt on a line of its own.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/console.h"
#include "platform/startup.h"

namespace {

// Whether standard output and standard error write to one file (2>&1, one terminal), which then holds
// the console's text already.
bool one_file()
{
    struct stat out, err;
    return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
           out.st_ino == err.st_ino;
}

}  // namespace

void console_error(const char *format, va_list args)
{
    if (isatty(STDOUT_FILENO))
        putchar('\n');
    if (one_file())
        return;
    fprintf(stderr, "%s: Error: ", program_invocation_short_name);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
}

// Among the console's text a note is one of its messages, after the text before it and on a new line
// like them; alone it is a line.
void console_note(void *, const char *format, va_list args)
{
    bool among = one_file();
    if (among) {
        fflush(stdout);
        fputc('\n', stderr);
    }
    fprintf(stderr, "%s: ", program_invocation_short_name);
    vfprintf(stderr, format, args);
    if (!among)
        fputc('\n', stderr);
}

// What the simulated transmitter shows stands among the console's text: on a terminal each line begins
// with the newline, as the program's messages do, and so starts a line of its own after the echo
// before it. Every other line of the model is a line of its own.
void console_line(void *, say_priority priority, const char *text)
{
    if (priority == SAY_NOTICE && isatty(STDERR_FILENO))
        fprintf(stderr, "\n%s", text);
    else
        fprintf(stderr, "%s\n", text);
}
