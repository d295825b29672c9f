// One software countdown timer: whole seconds and microseconds still to run; both 0 means run out.
#ifndef KELVANE_FASTCLOK_H
#define KELVANE_FASTCLOK_H

#include <stdint.h>

typedef struct fastclok_t {
    int32_t sec;
    uint32_t usec;      // 0 to 1,000,000
} FASTCLOK;

#endif
