// The DOS library's standard output and standard error, written to handles 1 and 2 with "\n" as CR LF,
// and its one input file.
#include <stdint.h>
#include <stdio.h>

#include "dos.h"
#include "format.h"

#define BUFLEN 128

struct dos_file {
    int handle;         // 0: not open, as DOS gives a file it opens a handle past the five standard ones
    int error;
    uint16_t pos;       // input: the next byte of buf to give
    uint16_t len;       // the bytes in buf: read and not all given, or written and not yet flushed
    char *buf;          // BUFLEN bytes
};

static char outbuf[BUFLEN], errbuf[BUFLEN], inbuf[BUFLEN];
static FILE output = { 1, 0, 0, 0, outbuf };
static FILE errors = { 2, 0, 0, 0, errbuf };
static FILE input = { 0, 0, 0, 0, inbuf };      // the program reads one file
FILE *const stdout = &output;
FILE *const stderr = &errors;

static FILE *sink = &output;    // where the text being formatted goes

static void put_byte(char c)
{
    if (sink->len == BUFLEN)
        fflush(sink);
    sink->buf[sink->len++] = c;
}

static void put_text(char c)
{
    if (c == '\n')
        put_byte('\r');
    put_byte(c);
}

int printf(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vprintf(fmt, args);
    va_end(args);
    return n;
}

int vprintf(const char *fmt, va_list args)
{
    return format(put_text, fmt, args);
}

int fprintf(FILE *f, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vfprintf(f, fmt, args);
    va_end(args);
    return n;
}

// Standard error is written out at the end of every call.
int vfprintf(FILE *f, const char *fmt, va_list args)
{
    sink = f;
    int n = format(put_text, fmt, args);
    sink = &output;
    if (f == stderr)
        fflush(f);
    return n;
}

int fflush(FILE *f)
{
    if ((f == stdout || f == stderr) && f->len) {
        dos_write(f->handle, f->buf, f->len);
        f->len = 0;
    }
    return 0;
}

FILE *fopen(const char *name, const char *mode)
{
    if (input.handle || mode[0] != 'r' || mode[1] != 0)
        return NULL;
    int handle = dos_open_read(name);
    if (handle < 0)
        return NULL;
    input.handle = handle;
    return &input;
}

int fgetc(FILE *f)
{
    if (f->pos == f->len) {
        int n = dos_read(f->handle, f->buf, BUFLEN);
        if (n < 0)
            f->error = 1;
        if (n <= 0)
            return EOF;
        f->pos = 0;
        f->len = n;
    }
    return (unsigned char)f->buf[f->pos++];
}

int ferror(FILE *f)
{
    return f->error;
}
