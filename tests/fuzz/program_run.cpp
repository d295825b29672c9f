// The runner of the fuzz targets: exit runs the program's exit handlers, newest first, and jumps back to
// run_program; printf collects the text; fopen remembers the file so that the run's end closes it.
#include "program_run.h"

#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

namespace {

jmp_buf way_back;
int exit_code;
std::vector<void (*)(void)> handlers;
std::vector<FILE *> files;
std::string output;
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

extern "C" int fuzz_printf(const char *fmt, ...)
{
    char text[256];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (n >= (int)sizeof text)
        abort();        // the program prints nothing this long
    if (n > 0)
        output.append(text, n);
    return n;
}

extern "C" FILE *fuzz_fopen(const char *name, const char *mode)
{
    FILE *f = fopen(name[0] == '/' || folder.empty() ? name : (folder + "/" + name).c_str(), mode);
    if (f)
        files.push_back(f);
    return f;
}

void program_folder(const std::string &dir)
{
    folder = dir;
}

program_end run_program(const std::function<int()> &body)
{
    program_end end = { false, 0, "" };
    output.clear();
    if (setjmp(way_back) == 0) {
        end.code = body();
        run_handlers();
    } else {
        end.exited = true;
        end.code = exit_code;
    }
    for (FILE *f : files)
        fclose(f);
    files.clear();
    end.out.swap(output);
    return end;
}
