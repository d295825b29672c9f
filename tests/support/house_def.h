// A house.def of numbered definitions, as the tests of the table's limits use it.
#ifndef KELVANE_TESTS_HOUSE_DEF_H
#define KELVANE_TESTS_HOUSE_DEF_H

#include <string>

// count lines "n1 a1", "n2 a2", ... the units going round from 16 to 1, in house, ending in eol.
inline std::string definitions(int count, char house = 'a', const std::string &eol = "\n")
{
    std::string s;
    for (int k = 1; k <= count; k++)
        s += "n" + std::to_string(k) + " " + house + std::to_string((k - 1) % 16 + 1) + eol;
    return s;
}

#endif
