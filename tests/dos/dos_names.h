// Gives the DOS library's string and character functions names of their own, so that the host tests
// link them beside the host's C library.
#define strlen      dos_strlen
#define strcpy      dos_strcpy
#define strncpy     dos_strncpy
#define strchr      dos_strchr
#define strtok_r    dos_strtok_r
#define strcasecmp  dos_strcasecmp
#define isdigit     dos_isdigit
#define toupper     dos_toupper
#define tolower     dos_tolower
