// Where KELVANE.COM finds house.def: the file named, or house.def in the current folder.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "dos.h"
#include "platform/startup.h"

FILE *open_house_defs(const char *named, char path[HOUSEPATHLEN])
{
    strncpy(path, named ? named : "house.def", HOUSEPATHLEN - 1);
    path[HOUSEPATHLEN - 1] = 0;
    FILE *f = fopen(path, "r");
    if (!f && !named && dos_missing(path))
        path[0] = 0;
    return f;
}
