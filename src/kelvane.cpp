// kelvane: switches X10 modules by radio through a CM17A transmitter on the first or second serial
// port, driving its DTR and RTS lines with the timing of the fast clock.
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "fasttimr.h"
#include "kelvane.h"
#include "platform/pc.h"
#include "platform/platform.h"

#define PROGRAM     "kelvane"
#define VERSION     "1.3"

#define STATELEN    10      // the command text is cut to 9 characters
#define RBUFLEN     100
#define READMAX     98      // characters that one read of house.def takes at most
#define CTRL_Z      26

#define INVALID     0xFFFF  // marks a command word that is not sent
#define HEADER      0xD5AA
#define FOOTER      0xAD

// Program-wide state of the entry point.
uint16_t port;
uint8_t oldmcr;
static OPTIONS opts;
static const char *housefn = "house.def";    // then the file that the search found
static FILE *housef;
static char units[UNITSLEN];
static char state[STATELEN];
int skipped;

// The definitions table.
DEFS housedefs[MAXDEFS];
int16_t numdefs;
int32_t lineknt;

// House codes by house letter A to P, unit codes by unit number 1 to 16.
static const uint16_t HouseCodes[] = {
    0x6000, 0x7000, 0x4000, 0x5000, 0x8000, 0x9000, 0xA000, 0xB000,
    0xE000, 0xF000, 0xC000, 0xD000, 0x0000, 0x1000, 0x2000, 0x3000,
};
static const int MAXHOUSECODE = sizeof HouseCodes / sizeof HouseCodes[0];

static const uint16_t UnitCodes[] = {
    0x0000, 0x0010, 0x0008, 0x0018, 0x0040, 0x0050, 0x0048, 0x0058,
    0x0400, 0x0410, 0x0408, 0x0418, 0x0440, 0x0450, 0x0448, 0x0458,
};
static const int MAXUNITCODE = sizeof UnitCodes / sizeof UnitCodes[0];

// The command words: the text as matched (any letter case), the echo, the function part, and whether
// the unit code belongs in the word.
typedef struct cmds_t {
    const char *text;
    const char *echo;
    uint16_t function;
    int withunit;
} CMDS;

static const CMDS Commands[] = {
    { "",       " ON",     0x0000, 1 },
    { "ON",     " ON",     0x0000, 1 },
    { "OFF",    " OFF",    0x0020, 1 },
    { "DIM",    " DIM",    0x0098, 0 },
    { "BRIGHT", " BRIGHT", 0x0088, 0 },
};
#define NCOMMANDS (sizeof Commands / sizeof Commands[0])

static void CheckBreak(void);
static void Error(const char *format, ...) __attribute__((format(__printf__, 1, 2), noreturn));

int main(int argc, char *argv[])
{
    int arg = start_up(argc, argv, &opts);
    if (opts.version) {
        printf("%s %s\n", PROGRAM, VERSION);
        return 0;
    }

    printf("\n%s version %s", PROGRAM, VERSION);
    if (opts.error)
        Error("%s %s; %s -h lists the options!", opts.error, opts.option, PROGRAM);
    if (arg >= argc || opts.help) {
        printf("\nUsage: %s  <port>  <commands>", PROGRAM);
        printf("\nwhere <port> is 1 for COM1 or 2 for COM2 and");
        printf("\n<commands> is one or more x10 commands separated by spaces.");
        printf("\nLegal x10 commands are strings of the form:  hu cmd");
        printf("\nwhere h is the house code (a-p), u is the unit code (1-16),");
        printf("\nand cmd is a command string such as on, off, dim, or bright.");
        if (opts.help)
            for (const char *const *line = option_help; *line; line++)
                printf("\n%s", *line);
        printf("\n");
        return 0;
    }

    if (!opts.com)
        Error("Bad COM port argument; must be 1 or 2!");

    CheckBreak();           // before and after an open that may wait for a FIFO's writer until a break
    housef = open_house_defs(opts.housefile, &housefn);
    CheckBreak();
    if (housef) {
        printf("\nUsing house definitions file %s.", housefn);
        ReadHouseDefs(housef);
    } else if (housefn) {
        Error("Cannot read house definitions file %s.", housefn);
    }

    port = serial_base(opts.com);
    if (port == 0)
        Error("COM%d (at %0x) not available.", opts.com, port);

    oldmcr = inb(port + UART_MCR);
    start_fastclock();

    for (arg++; arg < argc; arg++) {
        if (strlen(argv[arg]) >= UNITSLEN)
            Error("Unit list too long; at most %d characters!", UNITSLEN - 1);
        strcpy(units, argv[arg]);
        if (++arg >= argc)
            Error("Missing ON/OFF argument!.");
        strncpy(state, argv[arg], STATELEN - 1);
        state[STATELEN - 1] = 0;
        DoCommand(units, state);
    }

    printf("\n");
    outb(port + UART_MCR, oldmcr);
    return skipped ? 2 : 0;
}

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

// Reads on to the end of a comment line that is longer than one read, rbuf holding its first read.
// Gives -1 for a read error, else 1.
static int SkipComment(char *rbuf, FILE *hf, int *atend)
{
    int got = 1;
    while (got > 0 && strlen(rbuf) == READMAX && rbuf[READMAX - 1] != '\n') {
        got = ReadLine(rbuf, hf, atend);
        CheckBreak();
    }
    return got < 0 ? -1 : 1;
}

void ReadHouseDefs(FILE *hf)
{
    char rbuf[RBUFLEN];
    int atend = 0;
    int got;

    numdefs = 0;
    lineknt = 0;
    if (!hf)
        return;
    while ((got = ReadLine(rbuf, hf, &atend)) != 0) {
        CheckBreak();       // a read of a FIFO, or of a file that never ends
        int comment = got > 0 && rbuf[0] == '*';
        if (comment)
            got = SkipComment(rbuf, hf, &atend);
        if (got < 0)
            Error("Cannot read house definitions file %s.", housefn);
        lineknt = NextLine(lineknt);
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

        if (numdefs == MAXDEFS)
            Error("Too many definitions at line %d; at most %d!", lineknt, MAXDEFS);
        if (strlen(name) >= NAMELEN)
            Error("Name too long at line %d; at most %d characters!", lineknt, NAMELEN - 1);
        AddDef(name, def);
    }
    CheckBreak();           // a break in the last read, which ended the file
}

void AddDef(const char *name, const char *def)
{
    if (LookupName(name) != -1)
        Error("Duplicate definition %s at line %d.", name, lineknt);
    strcpy(housedefs[numdefs].name, name);
    strcpy(housedefs[numdefs].units, def);
    numdefs++;
}

int16_t LookupName(const char *name)
{
    if (!name)
        return -1;
    for (int16_t n = 0; n < numdefs; n++)
        if (strcasecmp(name, housedefs[n].name) == 0)
            return n;
    return -1;
}

// The frame of one command word, sent twice, each time after a pause of 5 ms.
static void SendWord(uint16_t cmd)
{
    for (int n = 0; n < 2; n++) {
        Delay(5000);
        Cm17aOutW(HEADER);
        Cm17aOutW(cmd);
        Cm17aOut(FOOTER);
    }
}

// A note of the program's for the platform's diagnostics.
static void Note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    console_note(format, args);
    va_end(args);
}

// A piece of len characters of the unit-list text text that is not sent, and why: told to the
// platform's diagnostics, and the exit code becomes 2.
static void Skipped(const char *piece, int len, const char *text, const char *why)
{
    skipped = 1;
    if (piece == text && text[len] == 0)
        Note("skipped \"%s\": %s", text, why);
    else
        Note("skipped \"%.*s\" in \"%s\": %s", len, piece, text, why);
}

// A letter past P or a digit where a group should begin: the scan passes over it, as over a separator,
// but it was meant as part of a group.
static int IsStray(char c)
{
    int letter = toupper((unsigned char)c) - 'A';
    return isdigit((unsigned char)c) || (letter >= MAXHOUSECODE && letter < 26);
}

// Reads the groups of one text from p, echoes each and sends its word. Gives 0 when a house letter
// without a unit ends the whole call.
static int DoGroups(const char *p, const char *state)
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
            printf("\nHouse %c, ", 'A' + house);
            p++;
            int16_t u = 0;
            uint8_t uknt = 0;
            const char *why = "no unit 1 to 16";
            int allunits = *p == '*';
            if (allunits) {
                printf("all units, ");
            } else {
                const char *digits = p;
                for (; isdigit((unsigned char)*p); p++, uknt++)
                    if (u <= MAXUNITCODE)           // past 16 the number only needs to stay invalid
                        u = 10 * u + (*p - '0');
                if (uknt == 0) {
                    printf("\nUnknown unit name!");
                    Skipped(group, (int)strlen(group), text, "no such unit or name");
                    return 0;
                }
                while (digits < p - 1 && *digits == '0')
                    digits++;
                printf("unit %.*s, ", (int)(p - digits), digits);
                if (u >= 1 && u <= MAXUNITCODE)
                    u = UnitCodes[u - 1];
                else
                    cmd = INVALID;
            }

            const CMDS *c = Commands;
            while (c < Commands + NCOMMANDS && strcasecmp(state, c->text) != 0)
                c++;
            if (c == Commands + NCOMMANDS) {
                printf(" UKNOWN!");
                cmd = INVALID;
                why = "no such command; the commands are on, off, dim and bright";
            } else {
                printf("%s", c->echo);
                cmd |= c->function | (c->withunit ? u : 0);
            }

            if (cmd == INVALID) {
                Skipped(group, (int)(p + allunits - group), text, why);
            } else {
                fflush(stdout);
                Cm17aReset();
                if (allunits && c->withunit)
                    for (int k = 0; k < MAXUNITCODE; k++)
                        SendWord(cmd | UnitCodes[k]);
                else
                    SendWord(cmd);
            }
        } else if (IsStray(*p)) {
            while (IsStray(p[1]))
                p++;
            Skipped(group, (int)(p + 1 - group), text, "no house letter A to P");
        }
        if (*p)
            p++;
    }
    return 1;
}

void DoCommand(const char *units, const char *state)
{
    char tempunit[UNITSLEN];

    strcpy(tempunit, units);
    int16_t ndef = LookupName(units);
    if (ndef != -1)
        strcpy(tempunit, housedefs[ndef].units);

    for (char *punit = strtok(tempunit, " "); punit; punit = strtok(NULL, " ")) {
        ndef = LookupName(punit);
        const char *p = ndef != -1 ? housedefs[ndef].units : punit;
        if (!DoGroups(p, state)) {
            while ((punit = strtok(NULL, " ")) != NULL)
                Skipped(punit, (int)strlen(punit), punit, "not read after the unknown unit before it");
            return;
        }
    }
}

static void LineRaise(uint8_t line)
{
    outb(port + UART_MCR, inb(port + UART_MCR) | line);
}

static void LineDrop(uint8_t line)
{
    outb(port + UART_MCR, inb(port + UART_MCR) & ~line);
}

void Cm17aReset(void)
{
    LineDrop(UART_MCR_DTR);
    LineDrop(UART_MCR_RTS);
    Delay(1000000);
    LineRaise(UART_MCR_DTR);
    LineRaise(UART_MCR_RTS);
    Delay(1000000);
    Delay(1000000);
}

// Sends the bits of bits from mask down to bit 0: a 1 drops DTR, a 0 drops RTS, each for one bit state
// and then one standby with both lines raised.
static void Cm17aBits(uint16_t bits, uint16_t mask)
{
    for (; mask; mask >>= 1) {
        if (bits & mask) {
            LineRaise(UART_MCR_RTS);
            LineDrop(UART_MCR_DTR);
        } else {
            LineRaise(UART_MCR_DTR);
            LineDrop(UART_MCR_RTS);
        }
        Delay(1000);
        LineRaise(UART_MCR_DTR);
        LineRaise(UART_MCR_RTS);
        Delay(1000);
    }
}

void Cm17aOut(uint8_t b)
{
    Cm17aBits(b, 0x80);
}

void Cm17aOutW(uint16_t w)
{
    Cm17aBits(w, 0x8000);
}

// Returns when timer 0, loaded with usecs microseconds (at most 1,000,000), has run out. A console
// break taken here ends the program.
void Delay(uint32_t usecs)
{
    TimerSet(0, 0, usecs);
    while (!TimerZero(0)) {
        halt();
        CheckBreak();
    }
}

// Ends the program when the user has asked for a break. Once the port is found the lines are written
// back as they were before the first transmission; before that nothing has been touched.
static void CheckBreak(void)
{
    if (!console_break())
        return;
    if (port)
        outb(port + UART_MCR, oldmcr);
    Error("Interrupted!");
}

// Ends the program on an error: "\nError: " and the text on standard output, the text also for the
// platform's diagnostics, and exit code 1.
static void Error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    printf("\nError: ");
    vprintf(format, args);
    va_end(args);
    va_start(args, format);
    console_error(format, args);
    va_end(args);
    exit(1);
}
