// The program's console text that many tests expect: the banner, the "Using" line, the echo of a
// group and the common errors.
#ifndef KELVANE_TESTS_CONSOLE_TEXT_H
#define KELVANE_TESTS_CONSOLE_TEXT_H

#include <string>

inline const std::string BANNER = "\nkelvane version 1.3";
inline const std::string USING = "\nUsing house definitions file house.def.";
inline const std::string INTERRUPTED = "\nError: Interrupted!";
inline const std::string CANNOT_READ = "\nError: Cannot read house definitions file house.def.";
inline const std::string BAD_PORT = "\nError: Bad COM port argument; must be 1 or 2!";

// The echo of one group: "\nHouse A, unit 1,  ON", the unit as the program read it or as a number.
inline std::string echo(char house, const std::string &unit, const char *command)
{
    return std::string("\nHouse ") + house + ", unit " + unit + ",  " + command;
}

inline std::string echo(char house, int unit, const char *command)
{
    return echo(house, std::to_string(unit), command);
}

// The echo of a group of all sixteen units: "\nHouse A, all units,  ON".
inline std::string echo_all(char house, const char *command)
{
    return std::string("\nHouse ") + house + ", all units,  " + command;
}

// The echo of a group whose unit is no number.
inline std::string echo_no_unit(char house)
{
    return std::string("\nHouse ") + house + ", \nUnknown unit name!";
}

inline const std::string A1_ON = echo('A', 1, "ON");
inline const std::string B2_ON = echo('B', 2, "ON");

#endif
