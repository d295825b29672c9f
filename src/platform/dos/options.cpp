// The options of KELVANE.COM before the port argument, and where it finds house.def.
#include <stddef.h>
#include <stdio.h>

#include "dos.h"
#include "platform/platform.h"

const char *const option_help[] = {
    "",
    "Options, before <port>:",
    "  -h, --help, /?     this text",
    "  -V, --version      the name and the version",
    "  -f, --file FILE    the house definitions file, instead of house.def",
    "  --                 the end of the options",
    NULL,
};

// The rest of text after prefix; none when text does not begin with it.
static const char *after(const char *text, const char *prefix)
{
    while (*prefix)
        if (*text++ != *prefix++)
            return NULL;
    return text;
}

// Whether argv[*arg] is the option -letter or --name. The value of an option that takes one goes
// into *value, none when it is missing: attached (-fFILE, --file=FILE) or the next argument, which
// *arg then passes.
static int is_option(char **argv, int *arg, char letter, const char *name, const char **value)
{
    const char *a = argv[*arg], *rest = after(a, "--");
    if (rest && (rest = after(rest, name)) && (*rest == 0 || (value && *rest == '=')))
        rest = *rest ? rest + 1 : NULL;
    else if (a[0] == '-' && a[1] == letter && (a[2] == 0 || value))
        rest = a[2] ? a + 2 : NULL;
    else
        return 0;
    if (value)
        *value = rest ? rest : argv[++*arg];
    return 1;
}

int start_up(int argc, char *argv[], OPTIONS *opts)
{
    int arg = 1;
    for (; arg < argc && argv[arg][0] == '-' && argv[arg][1]; arg++) {
        const char *value;
        opts->option = argv[arg];
        if (argv[arg][1] == '-' && !argv[arg][2])
            return arg + 1;
        if (is_option(argv, &arg, 'h', "help", NULL)) {
            opts->help = 1;
        } else if (is_option(argv, &arg, 'V', "version", NULL)) {
            opts->version = 1;
        } else if (is_option(argv, &arg, 'f', "file", &value)) {
            opts->housefile = value;
            if (value && *value)
                continue;
            opts->error = "Missing value for option";
        } else if (is_option(argv, &arg, 'd', "device", &value)) {
            opts->error = "DOS drives COM1 and COM2 itself and has no option";
        } else if (is_option(argv, &arg, 'n', "dry-run", NULL)) {
            opts->error = "DOS has no dry run and no option";
        } else {
            opts->error = "Unknown option";
        }
        return arg;
    }
    if (arg < argc && argv[arg][0] == '/' && argv[arg][1] == '?' && !argv[arg][2])
        opts->help = 1;
    return arg;
}

FILE *open_house_defs(const char *named, const char **path)
{
    *path = named ? named : "house.def";
    FILE *f = fopen(*path, "r");
    if (!f && !named && dos_missing(*path))
        *path = NULL;
    return f;
}
