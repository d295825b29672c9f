// What the link map beside KELVANE.COM says of a symbol.
#ifndef KELVANE_TESTS_DOS_LINK_MAP_H
#define KELVANE_TESTS_DOS_LINK_MAP_H

#include <regex>
#include <string>

#include "child_support.h"

// The number that the map gives on the line of a symbol, the text after the number matching what;
// 0 when the map or the line is not there.
inline unsigned link_map_value(const std::string &what)
{
    std::smatch m;
    std::string map = read_file(std::string(KELVANE_COM) + ".map");
    if (!std::regex_search(map, m, std::regex("0x([0-9a-f]+) +" + what)))
        return 0;
    return std::stoul(m[1], nullptr, 16);
}

#endif
