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

// Reads the settings of f, which is called path in messages, in file order. Blanks around the name
// and the value are dropped; lines that are empty, blank or begin with # (after blanks) are skipped.
// A line that is no setting, or a read error, gives false and *error, such as
// "/etc/kelvane/kelvane.conf:3: ...".
bool read_config(FILE *f, const std::string &path, std::vector<config_setting> *settings, std::string *error);

#endif
