// The DOS library's comparison without regard to letter case.
#ifndef KELVANE_DOS_STRINGS_H
#define KELVANE_DOS_STRINGS_H

#ifdef __cplusplus
extern "C" {
#endif

int strcasecmp(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif
