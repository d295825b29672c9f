// The reader of kelvane.conf: NAME = VALUE lines, # comments, a line number in every error.
#include "platform/host/config_file.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char BLANKS[] = " \t\r\n\f\v";

std::string trimmed(const std::string &text)
{
    size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

}  // namespace

bool read_config(FILE *f, const std::string &path, std::vector<config_setting> *settings, std::string *error)
{
    char *buf = nullptr;
    size_t size = 0;
    ssize_t len;
    int line = 0;
    bool good = true;
    while (good && (len = getline(&buf, &size, f)) >= 0) {
        line++;
        std::string text = trimmed(std::string(buf, len));
        if (text.empty() || text[0] == '#')
            continue;
        std::string where = path + ":" + std::to_string(line) + ": ";
        size_t eq = text.find('=');
        std::string name = trimmed(text.substr(0, eq == std::string::npos ? 0 : eq));
        if (eq == std::string::npos || name.empty() || name.find_first_of(BLANKS) != std::string::npos) {
            *error = where + "not a setting; a line holds NAME = VALUE, such as COM1 = /dev/ttyUSB0";
            good = false;
        } else if (std::string value = trimmed(text.substr(eq + 1)); value.empty()) {
            *error = where + name + " has no value";
            good = false;
        } else {
            settings->push_back({ line, name, value });
        }
    }
    if (good && ferror(f)) {
        *error = "cannot read " + path + ": " + strerror(errno);
        good = false;
    }
    free(buf);
    return good;
}
