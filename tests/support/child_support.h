// What the tests that start programs share: reading and writing whole files, folders of their own,
// and the environment and argument arrays for execve.
#ifndef KELVANE_TESTS_CHILD_SUPPORT_H
#define KELVANE_TESTS_CHILD_SUPPORT_H

#include <sys/types.h>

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

// fork(), the child tied to the test: killed (SIGKILL) when the thread that forked it ends, however the
// test ends (a crash, an exit, ctest's timeout), so that no program outlives its test.
pid_t fork_tied();
// In a child of parent: ties it to parent again, as a change of user unties it; ends the child at once
// when parent has already gone.
void tie_to_parent(pid_t parent);

// Why a child cannot have a mount namespace of its own whose "/" is private, as one that mounts there
// needs (root, a kernel that allows it, and a "/" that is a mount point, which a plain chroot's is
// not); empty when it can.
std::string mount_namespace_refused();

#endif
