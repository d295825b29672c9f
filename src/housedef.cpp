// The reader of house.def: reads each line's name and unit list into a table of definitions.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "errors.h"
#include "housedef.h"
#include "platform/machine.h"

#define RBUFLEN     100
#define READMAX     98      // characters that one read of house.def takes at most
#define CTRL_Z      26

// One read of the definitions file into buf: up to and including the next newline, but at most
// READMAX characters. Carriage returns are dropped and the first Ctrl-Z ends the file, which *atend
// remembers. Gives 1 for a line, 0 at the end of the file, -1 for a read error.
static int ReadLine(char *buf, FILE *hf, int *atend)
{
    int n = 0;

    while (n < READMAX && !*atend) {
        int c = fgetc(hf);
        if (c == EOF) {
            if (ferror(hf))
                return -1;
            break;
        }
        if (c == '\r')
            continue;
        if (c == CTRL_Z) {
            *atend = 1;
            break;
        }
        buf[n++] = (char)c;
        if (c == '\n')
            break;
    }
    buf[n] = 0;
    return n > 0;
}

// The name that a line read defines, with the line's newline removed; none for a comment, a blank line
// or a line of spaces.
static char *LineName(char *rbuf)
{
    if (rbuf[0] == '*' || rbuf[0] == '\n')
        return NULL;
    char *nl = strchr(rbuf, '\n');
    if (nl)
        *nl = 0;
    char *name = rbuf;
    while (*name == ' ')
        name++;
    return *name ? name : NULL;
}

// The count of line reads goes on to the largest it can hold and stays there.
static int32_t NextLine(int32_t line)
{
    return line < INT32_MAX ? line + 1 : line;
}

// Whether the user has asked for a break, where there is a machine to ask.
static int Broken(MACHINE *pc)
{
    return pc && stop_reason(pc) == ERR_BREAK;
}

// Reads on to the end of a comment line that is longer than one read, rbuf holding its first read.
// Gives -1 for a read error, -2 for a break, else 1.
static int SkipComment(char *rbuf, FILE *hf, int *atend, MACHINE *pc)
{
    int got = 1;
    while (got > 0 && strlen(rbuf) == READMAX && rbuf[READMAX - 1] != '\n') {
        got = ReadLine(rbuf, hf, atend);
        if (Broken(pc))
            return -2;
    }
    return got < 0 ? -1 : 1;
}

// Adds the definition of name as def at the end of the table, unless name is there already.
static int AddDef(HOUSEDEFS *hd, const char *name, const char *def)
{
    if (LookupName(hd, name) != -1) {
        strcpy(hd->dupname, name);
        return ERR_DUPLICATE;
    }
    strcpy(hd->defs[hd->numdefs].name, name);
    strcpy(hd->defs[hd->numdefs].units, def);
    hd->defs[hd->numdefs].line = hd->lineknt;
    hd->numdefs++;
    return ERR_NONE;
}

int ReadHouseDefs(HOUSEDEFS *hd, FILE *hf, MACHINE *pc)
{
    char rbuf[RBUFLEN];
    int atend = 0;
    int got;

    hd->numdefs = 0;
    hd->lineknt = 0;
    hd->dupname[0] = 0;
    if (!hf)
        return ERR_NONE;
    while ((got = ReadLine(rbuf, hf, &atend)) != 0) {
        if (Broken(pc))     // a read of a FIFO, or of a file that never ends
            return ERR_BREAK;
        int comment = got > 0 && rbuf[0] == '*';
        if (comment)
            got = SkipComment(rbuf, hf, &atend, pc);
        if (got == -2)
            return ERR_BREAK;
        if (got < 0)
            return ERR_READ;
        hd->lineknt = NextLine(hd->lineknt);
        char *name = comment ? NULL : LineName(rbuf);
        if (!name)
            continue;
        char *def = strchr(name, ' ');
        if (def)
            *def++ = 0;
        else
            def = name + strlen(name);
        while (*def == ' ')
            def++;

        if (hd->numdefs == MAXDEFS)
            return ERR_TOOMANY;
        if (strlen(name) >= NAMELEN)
            return ERR_NAMELEN;
        int err = AddDef(hd, name, def);
        if (err)
            return err;
    }
    return Broken(pc) ? ERR_BREAK : ERR_NONE;     // a break in the last read, which ended the file
}

int16_t LookupName(const HOUSEDEFS *hd, const char *name)
{
    if (!name)
        return -1;
    for (int16_t n = 0; n < hd->numdefs; n++)
        if (strcasecmp(name, hd->defs[n].name) == 0)
            return n;
    return -1;
}

int HouseDefsError(const HOUSEDEFS *hd, int err, const char *housefn,
                   int (*say)(void *opaque, const char *format, ...), void *opaque)
{
    switch (err) {
    case ERR_BREAK:
        return say(opaque, "Interrupted!");
    case ERR_TOOMANY:
        return say(opaque, "Too many definitions at line %d; at most %d!", hd->lineknt, MAXDEFS);
    case ERR_NAMELEN:
        return say(opaque, "Name too long at line %d; at most %d characters!", hd->lineknt, NAMELEN - 1);
    case ERR_DUPLICATE:
        return say(opaque, "Duplicate definition %s at line %d.", hd->dupname, hd->lineknt);
    default:
        return say(opaque, "Cannot read house definitions file %s.", housefn);
    }
}
