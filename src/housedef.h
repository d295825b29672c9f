// The reader of house.def: a table of names for unit lists, and the lookup of a name in it.
#ifndef KELVANE_HOUSEDEF_H
#define KELVANE_HOUSEDEF_H

#include <stdint.h>
#include <stdio.h>

#include "platform/machine.h"

#define MAXDEFS     64
#define NAMELEN     40      // a name of at most 39 characters and its terminator
#define UNITSLEN    100     // a unit list of at most 99 characters and its terminator

typedef struct defs_t {
    char name[NAMELEN];
    char units[UNITSLEN];
    int32_t line;           // of the file, where it stands
} DEFS;

// The definitions of one house definitions file.
typedef struct housedefs_t {
    DEFS defs[MAXDEFS];
    int16_t numdefs;
    int32_t lineknt;        // the lines read; after an error, the line of the error
    char dupname[NAMELEN];  // after ERR_DUPLICATE, the name defined twice
} HOUSEDEFS;

// Loads the definitions of hf into *hd, which it empties first; none for no file. Between lines it asks
// pc, where there is one, whether the user has asked for a break. Gives ERR_NONE, or ERR_READ,
// ERR_TOOMANY, ERR_NAMELEN, ERR_DUPLICATE or ERR_BREAK with the definitions before the error loaded.
int ReadHouseDefs(HOUSEDEFS *hd, FILE *hf, MACHINE *pc);

// Says what the error err of a load of *hd from the file housefn was, through say, which gets opaque;
// gives what say gives.
int HouseDefsError(const HOUSEDEFS *hd, int err, const char *housefn,
                   int (*say)(void *opaque, const char *format, ...), void *opaque);

// The index of the definition of name in *hd, in any case of the letters a to z; -1 for none.
int16_t LookupName(const HOUSEDEFS *hd, const char *name);

#endif
