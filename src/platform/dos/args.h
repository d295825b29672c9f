// The splitting of a DOS command tail into the program's arguments.
#ifndef KELVANE_DOS_ARGS_H
#define KELVANE_DOS_ARGS_H

// Splits text in place into at most max arguments and gives their number. Blanks and tabs separate
// arguments; text between double quotes belongs to one argument, blanks and tabs included, and the
// quotes themselves are dropped; a backslash directly before a double quote gives a literal double
// quote. Quoted and unquoted text next to each other form one argument, so "" is an empty one.
int split_args(char *text, char **argv, int max);

#endif
