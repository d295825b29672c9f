// The DOS library's character classes, for the ASCII characters of the "C" locale.
#ifndef KELVANE_DOS_CTYPE_H
#define KELVANE_DOS_CTYPE_H

#ifdef __cplusplus
extern "C" {
#endif

int isdigit(int c);
int toupper(int c);
int tolower(int c);

#ifdef __cplusplus
}
#endif

#endif
