// Fuzz target: any bytes as house.def, loaded by the reader; the table it leaves must hold what the
// program relies on, and a load that stops must give one of the reader's errors.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "errors.h"
#include "housedef.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "reader property broken: %s\n", what);
        abort();
    }
}

// The name with the case of every letter a to z turned over, which LookupName must still find.
std::string other_case(const char *name)
{
    std::string s = name;
    for (char &c : s)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            c ^= 0x20;
    return s;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = tmpfile();
    if (!f)
        abort();
    fwrite(data, 1, size, f);
    rewind(f);
    static HOUSEDEFS hd;
    int err = ReadHouseDefs(&hd, f, nullptr);
    fclose(f);

    check(hd.numdefs >= 0 && hd.numdefs <= MAXDEFS, "the table holds at most 64 entries");
    check(hd.lineknt >= hd.numdefs, "every definition took a line");
    for (int n = 0; n < hd.numdefs; n++) {
        const DEFS &d = hd.defs[n];
        size_t name_len = strnlen(d.name, NAMELEN), units_len = strnlen(d.units, UNITSLEN);
        check(name_len > 0 && name_len < NAMELEN, "a name has 1 to 39 characters");
        check(units_len < UNITSLEN, "a definition has at most 99 characters");
        check(!strchr(d.name, ' ') && !strchr(d.name, '\n') && !strchr(d.name, '\r'), "a name holds no space or line end");
        check(!strchr(d.units, '\n') && !strchr(d.units, '\r') && d.units[0] != ' ',
              "a definition holds no line end and begins with no space");
        check(LookupName(&hd, d.name) == n, "a name is found where it stands");
        check(LookupName(&hd, other_case(d.name).c_str()) == n, "a name is found in the other letter case");
        for (int m = 0; m < n; m++)
            check(strcasecmp(d.name, hd.defs[m].name) != 0, "no two names compare equal");
    }
    check(err == ERR_NONE || err == ERR_TOOMANY || err == ERR_NAMELEN || err == ERR_DUPLICATE,
          "a load stops only for too many definitions, a name too long or a repeated one");
    check(err == ERR_NONE || (err == ERR_TOOMANY) == (hd.numdefs == MAXDEFS),
          "a load stops for too many definitions exactly at a full table");
    if (err == ERR_DUPLICATE)
        check(LookupName(&hd, hd.dupname) != -1, "the name defined twice is in the table once");
    return 0;
}
