// The runner of the fuzz targets: exit runs the program's exit handlers, newest first, and jumps back to
// run_program; printf and vprintf collect the text, the diagnostics count the notes; the house
// definitions file is closed at the run's end.
#include "program_run.h"

#include <errno.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "platform/platform.h"

namespace {

jmp_buf way_back;
int exit_code;
std::vector<void (*)(void)> handlers;
FILE *housef;
std::string output;
int notes;
std::string folder;

void run_handlers()
{
    while (!handlers.empty()) {
        void (*handler)(void) = handlers.back();
        handlers.pop_back();
        handler();
    }
}

}

extern "C" [[noreturn]] void fuzz_exit(int code)
{
    exit_code = code;
    run_handlers();
    longjmp(way_back, 1);
}

extern "C" int fuzz_atexit(void (*handler)(void))
{
    handlers.push_back(handler);
    return 0;
}

extern "C" int fuzz_vprintf(const char *fmt, va_list args)
{
    char text[256];
    int n = vsnprintf(text, sizeof text, fmt, args);
    if (n >= (int)sizeof text)
        abort();        // the program prints nothing this long
    if (n > 0)
        output.append(text, n);
    return n;
}

extern "C" int fuzz_printf(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = fuzz_vprintf(fmt, args);
    va_end(args);
    return n;
}

void console_error(const char *, va_list)
{
}

void console_note(const char *, va_list)
{
    notes++;
}

const OPTION_ROW option_table[] = { {} };

int start_up(int argc, char *argv[], OPTIONS *opts)
{
    *opts = OPTIONS();
    return read_options(argc, argv, option_table, opts);
}

const char *const option_help[] = { nullptr };

FILE *open_house_defs(const char *, const char **path)
{
    static std::string name;
    name = folder.empty() ? "house.def" : folder + "/house.def";
    housef = fopen(name.c_str(), "r");
    *path = housef || errno != ENOENT ? name.c_str() : nullptr;
    return housef;
}

void program_folder(const std::string &dir)
{
    folder = dir;
}

program_end run_program(const std::function<int()> &body)
{
    program_end end = { false, 0, "", 0 };
    output.clear();
    notes = 0;
    if (setjmp(way_back) == 0) {
        end.code = body();
        run_handlers();
    } else {
        end.exited = true;
        end.code = exit_code;
    }
    if (housef)
        fclose(housef);
    housef = nullptr;
    end.out.swap(output);
    end.notes = notes;
    return end;
}
