// Fuzz target: any bytes as house.def, loaded by the reader; the table it leaves must hold what the
// program relies on, and a load that ends the program must say why.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "kelvane.h"
#include "program_run.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "reader property broken: %s\n", what);
        abort();
    }
}

bool starts_with(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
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
    numdefs = 0;
    program_end end = run_program([f] {
        ReadHouseDefs(f);
        return 0;
    });
    fclose(f);

    check(numdefs >= 0 && numdefs <= MAXDEFS, "the table holds at most 64 entries");
    check(lineknt >= numdefs, "every definition took a line");
    for (int n = 0; n < numdefs; n++) {
        const DEFS &d = housedefs[n];
        size_t name_len = strnlen(d.name, NAMELEN), units_len = strnlen(d.units, UNITSLEN);
        check(name_len > 0 && name_len < NAMELEN, "a name has 1 to 39 characters");
        check(units_len < UNITSLEN, "a definition has at most 99 characters");
        check(!strchr(d.name, ' ') && !strchr(d.name, '\n') && !strchr(d.name, '\r'), "a name holds no space or line end");
        check(!strchr(d.units, '\n') && !strchr(d.units, '\r') && d.units[0] != ' ',
              "a definition holds no line end and begins with no space");
        check(LookupName(d.name) == n, "a name is found where it stands");
        check(LookupName(other_case(d.name).c_str()) == n, "a name is found in the other letter case");
        for (int m = 0; m < n; m++)
            check(strcasecmp(d.name, housedefs[m].name) != 0, "no two names compare equal");
    }
    if (end.exited) {
        check(end.code == 1, "a load ends the program with exit code 1");
        bool too_many = starts_with(end.out, "\nError: Too many definitions at line ");
        check(too_many || starts_with(end.out, "\nError: Name too long at line ") ||
                  starts_with(end.out, "\nError: Duplicate definition "),
              "a load ends only for too many definitions, a name too long or a repeated one");
        check(too_many == (numdefs == MAXDEFS), "a load ends for too many definitions exactly at a full table");
    } else {
        check(end.out.empty(), "a load that returns prints nothing");
    }
    return 0;
}
