// Where the Linux program finds its files: house.def and kelvane.conf.
#ifndef KELVANE_HOST_PLACES_H
#define KELVANE_HOST_PLACES_H

#include <stdio.h>

#include <string>
#include <vector>

#include "platform/host/model_log.h"

// The system's folder of the program's files, fixed when the program is built: /etc/kelvane.
#ifndef KELVANE_SYSTEM_FOLDER
#error "the build names the system folder in KELVANE_SYSTEM_FOLDER"
#endif

// The folders of the program's files in the order they are searched: the user's,
// $XDG_CONFIG_HOME/kelvane, or $HOME/.config/kelvane where that is unset, empty or not an absolute
// path (left out when neither gives one), then the system's.
std::vector<std::string> settings_folders();

// The files that may be house.def, in the order they are searched: the one named, or else house.def
// in the current folder and then in each settings folder.
std::vector<std::string> house_def_files(const char *named);

// Opens file for reading, with flags for open(2) besides O_RDONLY. A file that is not there, or whose
// path passes a folder that cannot be searched, gives nullptr and ENOENT; such a folder is skipped,
// which *said says where said is given. A file that is there but cannot be opened gives nullptr, and
// errno says why. The search of kelvane.conf, which every program makes first, says the settings
// folders it skips; a search of house.def says only those of its other places.
FILE *open_found(const std::string &file, int flags, const model_log *said);

// Opens the first of the files that is there, by open_found, saying a skipped folder on said for the
// first file only (the others are house.def's in the settings folders). *path gives its name, empty when
// none is there; a file that is there but cannot be opened ends the search with nullptr, and errno
// says why.
FILE *open_first(const std::vector<std::string> &files, std::string *path, const model_log &said);

#endif
