// Where the Linux program finds house.def and kelvane.conf: the current folder (house.def only),
// the user's configuration folder, the system's.
#include "platform/host/places.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "platform/platform.h"

namespace {

// An absolute folder from the environment; none where the variable is unset, empty or relative.
const char *absolute_folder(const char *name)
{
    const char *value = getenv(name);
    return value && value[0] == '/' ? value : nullptr;
}

}  // namespace

std::vector<std::string> settings_folders()
{
    std::vector<std::string> folders;
    if (const char *xdg = absolute_folder("XDG_CONFIG_HOME"))
        folders.push_back(std::string(xdg) + "/kelvane");
    else if (const char *home = absolute_folder("HOME"))
        folders.push_back(std::string(home) + "/.config/kelvane");
    folders.push_back(KELVANE_SYSTEM_FOLDER);
    return folders;
}

FILE *open_first(const std::vector<std::string> &files, std::string *path)
{
    for (const std::string &file : files) {
        FILE *f = fopen(file.c_str(), "r");
        if (f || (errno != ENOENT && errno != ENOTDIR)) {
            *path = file;
            return f;
        }
    }
    path->clear();
    return nullptr;
}

FILE *open_house_defs(const char *named, const char **path)
{
    static std::string found;
    FILE *f;
    if (named) {
        found = named;
        f = fopen(named, "r");
    } else {
        std::vector<std::string> files = { "house.def" };
        for (const std::string &folder : settings_folders())
            files.push_back(folder + "/house.def");
        f = open_first(files, &found);
    }
    if (!f && !found.empty() && errno != EINTR)     // EINTR: a break, which the program reports
        fprintf(stderr, "kelvane: %s: %s\n", found.c_str(), strerror(errno));
    *path = found.empty() ? nullptr : found.c_str();
    return f;
}
