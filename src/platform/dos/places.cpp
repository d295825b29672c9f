// Where KELVANE.COM finds house.def: the file named, or house.def in the current folder.
#include <stddef.h>
#include <stdio.h>

#include "dos.h"
#include "platform/startup.h"

FILE *open_house_defs(const char *named, const char **path)
{
    *path = named ? named : "house.def";
    FILE *f = fopen(*path, "r");
    if (!f && !named && dos_missing(*path))
        *path = NULL;
    return f;
}
