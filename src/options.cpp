// The one reader of the options before the port argument, and of the port argument, for both builds
// and kelvane-mqtt: getopt_long's grammar over the program's table, in plain code that needs no
// library.
#include "options.h"

#include <stddef.h>

static const char UNKNOWN[] = "Unknown option";
static const char MISSING[] = "Missing value for option";

static int takes_value(const OPTION_ROW *row)
{
    return row->action == OPTION_DEVICE || row->action == OPTION_FILE || row->action == OPTION_VALUE;
}

// Ends the options on a bad one, shown as the error names it; gives 1.
static int bad(OPTIONS *opts, const char *error, const char *shown)
{
    opts->error = error;
    opts->option = shown;
    return 1;
}

// Takes the option of row, shown as an error names it, with its value: none for an option without
// one, or when the value is missing. Gives 1 when it ends the options.
static int take(OPTIONS *opts, const OPTION_ROW *row, const char *shown, const char *value)
{
    if (row->action == OPTION_REFUSED)
        return bad(opts, row->refusal, shown);
    if (takes_value(row) && (!value || !*value))
        return bad(opts, MISSING, shown);
    switch (row->action) {
    case OPTION_HELP:
        opts->help = 1;
        return 1;
    case OPTION_VERSION:
        opts->version = 1;
        return 1;
    case OPTION_DRY_RUN:
        opts->dryrun = 1;
        break;
    case OPTION_DEVICE:
        opts->device = value;
        break;
    case OPTION_FILE:
        opts->housefile = value;
        break;
    case OPTION_VALUE:
        opts->value[row->slot] = value;
        break;
    case OPTION_REFUSED:
        break;
    }
    return 0;
}

// The row of the long option whose name runs from name to end: the one of that name, else the only
// one whose name begins so; none when there is no such row or more than one (--d of --device and
// --dry-run).
static const OPTION_ROW *long_row(const OPTION_ROW *table, const char *name, const char *end)
{
    const OPTION_ROW *begun = NULL;
    int rows_begun = 0;
    for (const OPTION_ROW *row = table; row->name; row++) {
        const char *a = name, *b = row->name;
        while (a < end && *a == *b)
            a++, b++;
        if (a < end)
            continue;
        if (!*b)
            return row;
        begun = row;
        rows_begun++;
    }
    return rows_begun == 1 ? begun : NULL;
}

// The long option in argv[*arg], *arg passing over a value in the next argument. Gives 1 when it
// ends the options.
static int read_long(int argc, char *argv[], int *arg, const OPTION_ROW *table, OPTIONS *opts)
{
    const char *given = argv[*arg], *end = given + 2;
    while (*end && *end != '=')
        end++;
    const OPTION_ROW *row = long_row(table, given + 2, end);
    if (!row || (*end && !takes_value(row) && row->action != OPTION_REFUSED))
        return bad(opts, UNKNOWN, given);
    const char *value = NULL;
    if (takes_value(row))
        value = *end ? end + 1 : *arg + 1 < argc ? argv[++*arg] : NULL;
    return take(opts, row, given, value);
}

// The short options in argv[*arg], such as -hV; the first that takes a value takes the rest of the
// argument or else the next one, which *arg then passes. Gives 1 when they end the options.
static int read_cluster(int argc, char *argv[], int *arg, const OPTION_ROW *table, OPTIONS *opts)
{
    char *by_itself = opts->shown;
    for (const char *letter = argv[*arg] + 1; *letter; letter++) {
        by_itself[0] = '-';
        by_itself[1] = *letter;
        by_itself[2] = 0;
        const OPTION_ROW *row = table;
        while (row->name && row->letter != *letter)
            row++;
        if (!row->name)
            return bad(opts, UNKNOWN, by_itself);
        if (takes_value(row)) {
            const char *value = letter[1] ? letter + 1 : *arg + 1 < argc ? argv[++*arg] : NULL;
            return take(opts, row, by_itself, value);
        }
        if (take(opts, row, by_itself, NULL))
            return 1;
    }
    return 0;
}

int read_options(int argc, char *argv[], const OPTION_ROW *table, int ports, OPTIONS *opts)
{
    int arg = 1, marked_end = 0;
    for (; !marked_end && arg < argc && argv[arg][0] == '-' && argv[arg][1]; arg++) {
        const char *given = argv[arg];
        int at = arg;
        if (given[1] == '-' && !given[2])
            marked_end = 1;
        else if (given[1] == '-' ? read_long(argc, argv, &arg, table, opts) : read_cluster(argc, argv, &arg, table, opts))
            return at;
    }
    if (arg >= argc)
        return arg;
    const char *port = argv[arg];
    if (!marked_end && port[0] == '/' && port[1] == '?' && !port[2])
        opts->help = 1;
    else if (port[0] >= '1' && port[0] < '1' + ports && !port[1])
        opts->com = port[0] - '0';
    return arg;
}
