// The reader of kelvane.conf: NAME = VALUE lines, # comments.
#ifndef KELVANE_HOST_CONFIG_FILE_H
#define KELVANE_HOST_CONFIG_FILE_H

#include <stdio.h>

#include <string>
#include <vector>

struct config_setting {
    int line;               // from 1
    std::string name, value;
};

// The most a kelvane.conf may hold: characters on a line, not counting its end, and bytes in all.
const size_t CONFIG_LINE_MAX = 4096;
const size_t CONFIG_FILE_MAX = 65536;

// Reads the settings of f, which is called path in messages, in file order. A UTF-8 byte order mark
// at the start is dropped, and so are blanks around the name and the value. A # that begins a line's
// text or follows a blank starts a comment, to the end of the line; within a word, as in a device's
// name, it is part of the word. Lines that hold nothing else are skipped. A line that is no setting,
// a NUL byte, a line or a file past the limits, or a read error, gives false and *error, such as
// "/etc/kelvane/kelvane.conf:3: ...".
bool read_config(FILE *f, const std::string &path, std::vector<config_setting> *settings, std::string *error);

#endif
