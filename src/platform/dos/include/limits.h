// The DOS library's limits: the longest path DOS takes, with its end (a drive, a folder of 64
// characters, a file name and the NUL fit; so does any path the command tail can give).
#ifndef KELVANE_DOS_LIMITS_H
#define KELVANE_DOS_LIMITS_H

#define PATH_MAX    128

#endif
