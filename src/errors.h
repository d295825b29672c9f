// The errors that the program's units give back to their callers, which turn them into texts.
#ifndef KELVANE_ERRORS_H
#define KELVANE_ERRORS_H

enum {
    ERR_NONE = 0,
    ERR_BREAK,          // the user asked for a break
    ERR_LOST,           // the device behind the port was lost: its lines can no longer be driven
    ERR_READ,           // the house definitions file could not be read
    ERR_TOOMANY,        // a definition past the 64th
    ERR_NAMELEN,        // a name of 40 characters or more
    ERR_DUPLICATE,      // a name defined twice
    ERR_TOOLONG,        // a unit list of 100 characters or more
    ERR_MISSING,        // a unit list without its command
};

// The text of ERR_TOOLONG, in printf's form with the most characters a unit list may have.
#define TOOLONG_TEXT "Unit list too long; at most %d characters!"

#endif
