// The reader of kelvane.conf: NAME = VALUE lines, # comments, a line number in every error.
#include "platform/host/config_file.h"

#include <errno.h>
#include <string.h>

namespace {

const char BLANKS[] = " \t\r\n\f\v";
const char BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";

std::string trimmed(const std::string &text)
{
    size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// The text before the line's comment.
std::string uncommented(const std::string &text)
{
    for (size_t hash = text.find('#'); hash != std::string::npos; hash = text.find('#', hash + 1))
        if (hash == 0 || strchr(BLANKS, text[hash - 1]))
            return text.substr(0, hash);
    return text;
}

// One line of f, without its end, into *text; false at the end of the file, or when the line breaks a
// limit or a read fails, which *error then says. *total counts the bytes read.
bool read_line(FILE *f, std::string *text, size_t *total, const std::string &where, std::string *error)
{
    text->clear();
    int c;
    while ((c = getc(f)) != EOF) {
        if (++*total > CONFIG_FILE_MAX) {
            *error = where + "the file is longer than " + std::to_string(CONFIG_FILE_MAX) + " bytes";
            return false;
        }
        if (c == '\n')
            return true;
        if (c == '\0') {
            *error = where + "a NUL byte; kelvane.conf is a text file";
            return false;
        }
        if (text->size() == CONFIG_LINE_MAX) {
            *error = where + "the line is longer than " + std::to_string(CONFIG_LINE_MAX) + " characters";
            return false;
        }
        *text += (char)c;
    }
    if (ferror(f)) {
        *error = where + "cannot read: " + strerror(errno);
        return false;
    }
    return !text->empty();
}

}  // namespace

bool read_config(FILE *f, const std::string &path, std::vector<config_setting> *settings, std::string *error)
{
    std::string raw;
    size_t total = 0;
    error->clear();
    for (int line = 1;; line++) {
        std::string where = path + ":" + std::to_string(line) + ": ";
        if (!read_line(f, &raw, &total, where, error))
            return error->empty();
        if (line == 1 && raw.compare(0, 3, BYTE_ORDER_MARK) == 0)
            raw.erase(0, 3);
        std::string text = trimmed(uncommented(raw));
        if (text.empty())
            continue;
        size_t eq = text.find('=');
        std::string name = trimmed(text.substr(0, eq == std::string::npos ? 0 : eq));
        if (eq == std::string::npos || name.empty() || name.find_first_of(BLANKS) != std::string::npos) {
            *error = where + "not a setting; a line holds NAME = VALUE, such as COM1 = /dev/ttyUSB0";
            return false;
        }
        std::string value = trimmed(text.substr(eq + 1));
        if (value.empty()) {
            *error = where + name + " has no value";
            return false;
        }
        settings->push_back({ line, name, value });
    }
}
