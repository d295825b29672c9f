// Whole files, folders of their own and execve arrays for the tests that start programs.
#include "child_support.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Handles files as raw bytes, makes and removes temporary folders, and builds the environment and
// pointer arrays that execve takes. A file that cannot be opened reads as an empty string, so a
// log can be polled before it exists.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

std::string make_temp_folder(const std::string &kind)
{
    const char *tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so pattern ends up as
    // the folder's name.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvane-" + kind + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a folder like " + pattern + ": " + strerror(errno));
    return pattern;
}

void remove_tree(const std::string &path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::vector<std::string> child_environment(const std::map<std::string, std::string> &settings)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        const char *eq = strchr(*e, '=');
        std::string name = eq ? std::string(*e, eq - *e) : std::string(*e);
        // rfind at position 0 tests for the prefix. Names in settings are left out here so that
        // none appears twice.
        if (name.rfind("KELVANE_", 0) != 0 && settings.count(name) == 0)
            env.push_back(*e);
    }
    for (const auto &kv : settings)
        env.push_back(kv.first + "=" + kv.second);
    return env;
}

std::vector<char *> exec_pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    for (std::string &s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}
