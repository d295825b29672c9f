// The main module's procedures and program-wide data: entry point, definitions, interpreter, line driver.
#ifndef KELVANE_KELVANE_H
#define KELVANE_KELVANE_H

#include <stdint.h>
#include <stdio.h>

#define MAXDEFS     64
#define NAMELEN     40      // a name of at most 39 characters and its terminator
#define UNITSLEN    100     // a unit list of at most 99 characters and its terminator

typedef struct defs_t {
    char name[NAMELEN];
    char units[UNITSLEN];
} DEFS;

extern uint16_t port;
extern uint8_t oldmcr;
extern int skipped;         // a piece of a unit list was not sent: the normal end's exit code is 2
extern DEFS housedefs[MAXDEFS];
extern int16_t numdefs;
extern int32_t lineknt;

void ReadHouseDefs(FILE *hf);
void AddDef(const char *name, const char *def);
int16_t LookupName(const char *name);

void DoCommand(const char *units, const char *state);

void Cm17aReset(void);
void Cm17aOut(uint8_t b);
void Cm17aOutW(uint16_t w);

void Delay(uint32_t usecs);

#endif
