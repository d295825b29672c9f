// What the tests that start programs share: reading and writing whole files, folders of their own,
// and the environment and argument arrays for execve.
#ifndef KELVANE_TESTS_CHILD_SUPPORT_H
#define KELVANE_TESTS_CHILD_SUPPORT_H

#include <map>
#include <string>
#include <vector>

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

// A new empty folder kelvane-KIND-XXXXXX under the temporary folder; removed with everything in it
// by remove_tree.
std::string make_temp_folder(const std::string &kind);
void remove_tree(const std::string &path);

// This process's environment for a child: without the KELVANE_* settings and the variables that
// settings names, then settings.
std::vector<std::string> child_environment(const std::map<std::string, std::string> &settings);

// The strings as an array for execve, ending in a null pointer; valid while the strings are.
std::vector<char *> exec_pointers(std::vector<std::string> &strings);

#endif
