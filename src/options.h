// The options before the port argument, and the port argument, read by one grammar for both builds
// and for kelvane-mqtt, from each program's table of options.
#ifndef KELVANE_OPTIONS_H
#define KELVANE_OPTIONS_H

#define OPTION_VALUES   4       // the slots of OPTIONS.value

// What the options before the port argument ask for, and the port it names. The first -h, -V or bad
// option ends them.
typedef struct options_t {
    int help;                   // -h, --help, /?
    int version;                // -V, --version
    const char *housefile;      // -f FILE: the house definitions file; none: where the platform looks
    const char *device;         // -d DEVICE: what stands behind the port named next; none: as set
    int dryrun;                 // -n, --dry-run: a run on stand-ins that send nothing (Linux)
    const char *value[OPTION_VALUES];   // OPTION_VALUE: the value of each slot; none: not given
    const char *error;          // a bad option: what is wrong, such as "Unknown option"; else none
    const char *option;         // the bad option: a long one as given, a short one by itself in shown
    char shown[3];              // a bad short option by itself: "-x"
    int com;                    // the port argument: 1 for COM1, 2 for COM2; 0 for a bad one or none
} OPTIONS;

// What an option of a program's table does.
typedef enum option_action_t {
    OPTION_HELP,            // sets help and ends the options
    OPTION_VERSION,         // sets version and ends the options
    OPTION_DRY_RUN,         // sets dryrun
    OPTION_DEVICE,          // takes a value, the device
    OPTION_FILE,            // takes a value, the house definitions file
    OPTION_VALUE,           // takes a value, kept in value at the row's slot
    OPTION_REFUSED,         // an option that the platform has not: ends the options with its refusal
} OPTION_ACTION;

// One option of a program's table: -letter and --name; a table ends with a row of no name.
typedef struct option_row_t {
    char letter;            // 0: --name only
    const char *name;
    OPTION_ACTION action;
    const char *refusal;    // OPTION_REFUSED: the error, which the option as given follows
    int slot;               // OPTION_VALUE: where in value the value is kept, below OPTION_VALUES
} OPTION_ROW;

// Reads the options at the start of argv by table into *opts, then the port argument, a number from 1
// to ports, and gives the index of the port argument; on -h, -V or a bad option, that of the argument
// that holds it.
//
// An option is -letter, several letters in one argument (-hV), or --name or the beginning of one name
// alone in the table (--vers). A value follows the letter (-fFILE), or = after the name (--file=FILE),
// or else is the next argument; an empty one is missing. -- ends the options, and so does the first
// argument that does not begin with - or is - alone; /? there, but after --, asks for the help.
int read_options(int argc, char *argv[], const OPTION_ROW *table, int ports, OPTIONS *opts);

#endif
