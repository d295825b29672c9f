// The DOS library's program end: the exit handlers, newest first, then DOS function 4Ch.
#include <stdio.h>
#include <stdlib.h>

#include "dos.h"

#define MAXHANDLERS 4

static void (*handlers[MAXHANDLERS])(void);
static int nhandlers;

int atexit(void (*handler)(void))
{
    if (nhandlers == MAXHANDLERS)
        return -1;
    handlers[nhandlers++] = handler;
    return 0;
}

void exit(int code)
{
    while (nhandlers > 0)
        handlers[--nhandlers]();
    fflush(stdout);
    dos_exit(code);
}
