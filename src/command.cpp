// The unit-list interpreter: reads the groups of a unit list, echoes each and sends its command word.
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "command.h"
#include "errors.h"
#include "x10.h"

#define INVALID     0xFFFF  // marks a command word that is not sent
#define NOSUCHCOMMAND "no such command; the commands are "

// The frame of one command word, sent twice, each time after the pause (but the first frame of a run
// whose lines have rested); the word counts once both frames are sent.
static int SendWord(RUN *run, uint16_t cmd)
{
    if (run->stopping && run->stopping(run->opaque))
        return ERR_BREAK;
    for (int n = 0; n < 2 && run->tx.clock; n++) {
        int err = run->rested ? ERR_NONE : Delay(run->tx.clock, PAUSE);
        run->rested = 0;
        if (!err)
            err = Cm17aOutW(&run->tx, FRAME_HEADER);
        if (!err)
            err = Cm17aOutW(&run->tx, cmd);
        if (!err)
            err = Cm17aOut(&run->tx, FRAME_FOOTER);
        if (err)
            return err;
    }
    run->nwords++;
    if (run->sent)
        run->sent(run->opaque, cmd);
    return ERR_NONE;
}

static void Echo(RUN *run, const char *format, ...) __attribute__((format(__printf__, 2, 3)));
static void Echo(RUN *run, const char *format, ...)
{
    if (!run->echo)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(run->echo, format, args);
    va_end(args);
}

static void Note(RUN *run, const char *format, ...)
{
    if (!run->note)
        return;
    va_list args;
    va_start(args, format);
    run->note(run->opaque, format, args);
    va_end(args);
}

// A piece of len characters of the unit-list text text that is not sent, and why.
static void Skipped(RUN *run, const char *piece, int len, const char *text, const char *why)
{
    run->skipped++;
    if (piece == text && text[len] == 0)
        Note(run, "skipped \"%s\": %s", text, why);
    else
        Note(run, "skipped \"%.*s\" in \"%s\": %s", len, piece, text, why);
}

// A letter past P or a digit where a group should begin: the scan passes over it, as over a separator,
// but it was meant as part of a group.
static int IsStray(char c)
{
    int letter = toupper((unsigned char)c) - 'A';
    return isdigit((unsigned char)c) || (letter >= MAXHOUSECODE && letter < 26);
}

// Reads the groups of one text from p, echoes each and sends its word. Gives -1 when a house letter
// without a unit ends the whole call, else ERR_NONE or the transmitter's error.
static int DoGroups(RUN *run, const char *p, const char *state)
{
    const char *text = p;
    while (*p) {
        while (*p == ' ')
            p++;
        const char *group = p;
        uint16_t cmd = 0;
        int16_t house = toupper((unsigned char)*p) - 'A';
        if (house >= 0 && house < MAXHOUSECODE) {
            cmd |= HouseCodes[house];
            Echo(run, "\nHouse %c, ", 'A' + house);
            p++;
            int16_t u = 0;
            uint8_t uknt = 0;
            const char *why = "no unit 1 to 16";
            char nosuchcommand[sizeof NOSUCHCOMMAND - 1 + COMMANDNAMESLEN];
            int allunits = *p == '*';
            if (allunits) {
                Echo(run, "all units, ");
            } else {
                const char *digits = p;
                for (; isdigit((unsigned char)*p); p++, uknt++)
                    if (u <= MAXUNITCODE)           // past 16 the number only needs to stay invalid
                        u = 10 * u + (*p - '0');
                if (uknt == 0) {
                    Echo(run, "\nUnknown unit name!");
                    Skipped(run, group, (int)strlen(group), text, "no such unit or name");
                    return -1;
                }
                while (digits < p - 1 && *digits == '0')
                    digits++;
                Echo(run, "unit %.*s, ", (int)(p - digits), digits);
                if (u >= 1 && u <= MAXUNITCODE)
                    u = UnitCodes[u - 1];
                else
                    cmd = INVALID;
            }

            const CMDS *c = Commands;
            while (c < Commands + NCOMMANDS && *state && strcasecmp(state, c->text) != 0)
                c++;
            if (c == Commands + NCOMMANDS) {
                Echo(run, " UKNOWN!");
                cmd = INVALID;
                strcpy(nosuchcommand, NOSUCHCOMMAND);
                CommandNames(nosuchcommand + sizeof NOSUCHCOMMAND - 1, tolower);
                why = nosuchcommand;
            } else {
                Echo(run, "%s", c->echo);
                cmd |= c->function | (c->withunit ? u : 0);
            }

            if (cmd == INVALID) {
                Skipped(run, group, (int)(p + allunits - group), text, why);
            } else {
                if (run->echo)
                    fflush(run->echo);
                int err = run->reset && run->tx.clock ? Cm17aReset(&run->tx) : ERR_NONE;
                if (allunits && c->withunit)
                    for (int k = 0; k < MAXUNITCODE && !err; k++)
                        err = SendWord(run, cmd | UnitCodes[k]);
                else if (!err)
                    err = SendWord(run, cmd);
                if (err)
                    return err;
            }
        } else if (IsStray(*p)) {
            while (IsStray(p[1]))
                p++;
            Skipped(run, group, (int)(p + 1 - group), text, "no house letter A to P");
        }
        if (*p)
            p++;
    }
    return ERR_NONE;
}

int DoCommand(const HOUSEDEFS *hd, const char *units, const char *state, RUN *run)
{
    char tempunit[UNITSLEN];

    if (strlen(units) >= UNITSLEN)
        return ERR_TOOLONG;
    strcpy(tempunit, units);
    int16_t ndef = LookupName(hd, units);
    if (ndef != -1)
        strcpy(tempunit, hd->defs[ndef].units);

    char *place;
    for (char *punit = strtok_r(tempunit, " ", &place); punit; punit = strtok_r(NULL, " ", &place)) {
        ndef = LookupName(hd, punit);
        int got = DoGroups(run, ndef != -1 ? hd->defs[ndef].units : punit, state);
        if (got == -1) {
            while ((punit = strtok_r(NULL, " ", &place)) != NULL)
                Skipped(run, punit, (int)strlen(punit), punit, "not read after the unknown unit before it");
            return ERR_NONE;
        }
        if (got)
            return got;
    }
    return ERR_NONE;
}
