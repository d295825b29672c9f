// Where the Linux program finds house.def and kelvane.conf: the current folder (house.def only),
// the user's configuration folder, the system's.
#include "platform/host/places.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/startup.h"

namespace {

// An absolute folder from the environment; none where the variable is unset, empty or relative.
const char *absolute_folder(const char *name)
{
    const char *value = getenv(name);
    return value && value[0] == '/' ? value : nullptr;
}

// The folder that holds file, "." for a name without one.
std::string folder_of(const std::string &file)
{
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

// The first folder on file's path that cannot be searched, or file's own folder when none is found.
std::string unsearchable_folder(const std::string &file)
{
    struct stat st;
    for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
        std::string step = file.substr(0, slash);
        if (stat(step.c_str(), &st) != 0 && errno == EACCES)
            return folder_of(step);
    }
    return folder_of(file);
}

// Says on standard error that the folder of file is skipped: a folder on its path cannot be searched.
void skip_folder(const model_log &said, const std::string &file)
{
    std::string folder = folder_of(file);
    std::string closed = unsearchable_folder(file);
    say_line(said, SAY_WARNING, "%s: skipped %s: %s cannot be searched (%s)", program_invocation_short_name,
             folder.c_str(), closed == folder ? "the folder" : closed.c_str(), strerror(EACCES));
}

// The command line's own search of house.def says what it has to say on standard error.
void on_stderr(void *, say_priority, const char *text)
{
    fprintf(stderr, "%s\n", text);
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

std::vector<std::string> house_def_files(const char *named)
{
    if (named)
        return { named };
    std::vector<std::string> files = { "house.def" };
    for (const std::string &folder : settings_folders())
        files.push_back(folder + "/house.def");
    return files;
}

FILE *open_found(const std::string &file, int flags, const model_log *said)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) {
        int why = errno;
        struct stat st;
        if (why == EACCES && stat(file.c_str(), &st) != 0 && errno == EACCES) {
            if (said)
                skip_folder(*said, file);
            why = ENOENT;
        } else if (why == ENOTDIR) {
            why = ENOENT;       // a folder on the way is a file: no such file
        }
        errno = why;
        return nullptr;
    }
    FILE *f = fdopen(fd, "r");
    if (!f) {
        int why = errno;
        close(fd);
        errno = why;
    }
    return f;
}

FILE *open_first(const std::vector<std::string> &files, std::string *path, const model_log &said)
{
    for (const std::string &file : files) {
        FILE *f = open_found(file, 0, &file == &files[0] ? &said : nullptr);
        if (f || errno != ENOENT) {
            *path = file;
            return f;
        }
    }
    path->clear();
    return nullptr;
}

FILE *open_house_defs(const char *named, char path[HOUSEPATHLEN])
{
    std::string found;
    FILE *f;
    if (named) {
        found = named;
        f = fopen(named, "r");
    } else {
        f = open_first(house_def_files(nullptr), &found, { on_stderr, nullptr });
    }
    if (!f && !found.empty() && errno != EINTR)     // EINTR: a break, which the program reports
        fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, found.c_str(), strerror(errno));
    snprintf(path, HOUSEPATHLEN, "%s", found.c_str());
    return f;
}
