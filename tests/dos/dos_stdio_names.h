// Gives the DOS library's output and file functions names of their own, so that the host tests
// link them beside the host's C library.
#define printf      dos_printf
#define vprintf     dos_vprintf
#define fprintf     dos_fprintf
#define fflush      dos_fflush
#define fopen       dos_fopen
#define fgetc       dos_fgetc
#define ferror      dos_ferror
#define stdout      dos_stdout
#define stderr      dos_stderr
