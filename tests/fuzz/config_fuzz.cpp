// Fuzz target: any bytes as kelvane.conf, through its reader. Settings come in file order and only
// from lines that hold one, with no NUL, blank or comment in them; every refusal names the file and a
// line; a byte order mark in front changes nothing.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/host/config_file.h"

namespace {

// Only a name handed to read_config: the text comes from memory, and error_line looks for this
// name at the front of an error.
const std::string PATH = "/etc/kelvane/kelvane.conf";
const char BLANKS[] = " \t\r\n\f\v";
const std::string BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// The settings count even when good is false: those gathered before a refusal go through the same
// checks.
struct outcome {
    bool good;
    std::vector<config_setting> settings;
    std::string error;
};

outcome read(const std::string &text)
{
    outcome o;
    // The stream reads straight from copy, so copy must live until fclose.
    std::string copy = text + '\0';     // fmemopen wants room, even for no text
    FILE *f = fmemopen(&copy[0], text.size(), "r");
    if (!f)
        abort();
    o.good = read_config(f, PATH, &o.settings, &o.error);
    fclose(f);
    return o;
}

void check(bool ok, const char *what, const std::string &text)
{
    if (!ok) {
        fprintf(stderr, "kelvane.conf property broken: %s\ntext of %zu bytes\n", what, text.size());
        abort();
    }
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t from = 0;
    // Line n of a file is element n - 1. A last line without a newline counts, but nothing is
    // added after a final newline: "a\nb" and "a\nb\n" both give two lines, and empty text gives
    // none.
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(text.substr(from, nl - from));
    if (from < text.size())
        lines.push_back(text.substr(from));
    return lines;
}

bool is_blank(char c)
{
    // strchr also finds the terminator of BLANKS, so without the first test a NUL would pass as a
    // blank.
    return c != '\0' && strchr(BLANKS, c);
}

// The error's line number after "PATH:", or 0 when it does not begin so.
long error_line(const std::string &error)
{
    if (error.compare(0, PATH.size() + 1, PATH + ":") != 0)
        return 0;
    char *end;
    long line = strtol(error.c_str() + PATH.size() + 1, &end, 10);
    // The number must be followed by ": " and some message: PATH + ":3: text" gives 3, PATH + ":3:
    // " gives 0.
    return strncmp(end, ": ", 2) == 0 && end[2] ? line : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text((const char *)data, size);
    const outcome o = read(text);
    std::vector<std::string> lines = lines_of(text);

    if (!o.good) {
        long line = error_line(o.error);
        // Empty text has no lines, so refusing it at all breaks this check.
        check(line >= 1 && line <= (long)lines.size(), "a refusal names the file and one of its lines", text);
        // The length 2 keeps the NUL in the searched set; without it the string would end at the
        // newline.
        check(o.error.find_first_of(std::string("\n\0", 2)) == std::string::npos, "a refusal is one line", text);
    } else {
        check(o.error.empty(), "a file that is read leaves no error", text);
        check(size <= CONFIG_FILE_MAX, "a file past the limit is refused", text);
        check(text.find('\0') == std::string::npos, "a file with a NUL byte is refused", text);
        for (const std::string &l : lines)
            check(l.size() <= CONFIG_LINE_MAX, "a line past the limit is refused", text);
    }

    // Moves on only when a setting's line number matches the line being walked. A setting out of
    // order, or a second one for the same line, is never matched, so next stays short of the end
    // and the check after the loop fails.
    size_t next = 0;        // the next setting of o.settings
    for (size_t n = 0; n < lines.size(); n++) {
        std::string l = n == 0 && lines[0].compare(0, 3, BYTE_ORDER_MARK) == 0 ? lines[0].substr(3) : lines[n];
        size_t first = l.find_first_not_of(BLANKS);
        if (next == o.settings.size() || o.settings[next].line != (int)n + 1) {
            // After a refusal, a line without a setting may hold anything, since reading may have
            // stopped before it.
            check(!o.good || first == std::string::npos || l[first] == '#',
                  "in a file that is read, a line without a setting is blank or a comment", text);
            continue;
        }
        const config_setting &s = o.settings[next++];
        check(l.compare(first, s.name.size(), s.name) == 0, "a setting's name begins its line", text);
        // The first = ends the name, so a value may hold another =. In "COM1 = a", eq is 5 and at
        // is 7.
        size_t eq = l.find('='), at = eq == std::string::npos ? eq : l.find(s.value, eq + 1);
        check(at != std::string::npos, "a setting's value stands after the = of its line", text);
        check(!s.name.empty() && s.name.find_first_of(std::string(BLANKS) + "=" + '\0') == std::string::npos,
              "a name is one word without =", text);
        check(!s.value.empty() && !is_blank(s.value.front()) && !is_blank(s.value.back()),
              "a value is not empty and has no blank around it", text);
        check(s.value.find('\0') == std::string::npos && s.value.find('\n') == std::string::npos,
              "no NUL or line end reaches a value", text);
        // In "COM1 = /dev/a#b" the # at 13 follows an a and belongs to the value. As at lies past
        // the =, hash - 1 stays within the line.
        for (size_t hash = l.find('#', at); hash < at + s.value.size(); hash = l.find('#', hash + 1))
            check(!is_blank(l[hash - 1]), "a # after a blank is a comment, never part of a value", text);
    }
    check(next == o.settings.size(), "every setting comes, in file order, from a line of the file", text);

    // A byte order mark in front of the same text: the same settings or the same refusal.
    if (text.compare(0, 3, BYTE_ORDER_MARK) != 0 && size + 3 <= CONFIG_FILE_MAX &&
        (lines.empty() || lines[0].size() + 3 <= CONFIG_LINE_MAX)) {
        // Tried only where three more bytes keep the file and its first line within their limits,
        // as the mark could otherwise cause a refusal of its own.
        const outcome marked = read(BYTE_ORDER_MARK + text);
        check(marked.good == o.good && marked.error == o.error, "a byte order mark changes no refusal", text);
        // Must come before the loop, which indexes marked.settings by the size of o.settings.
        check(marked.settings.size() == o.settings.size(), "a byte order mark changes no setting", text);
        for (size_t n = 0; n < o.settings.size(); n++)
            check(marked.settings[n].line == o.settings[n].line && marked.settings[n].name == o.settings[n].name &&
                      marked.settings[n].value == o.settings[n].value,
                  "a byte order mark changes no setting", text);
    }
    return 0;
}
