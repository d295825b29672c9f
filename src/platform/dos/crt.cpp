// The start of KELVANE.COM after crt0.S has set up the machine: the arguments from the command tail,
// and the hooks of the DOS vectors.
#include <stdint.h>

#include "args.h"
#include "dos.h"

#define MAXARGS 64      // the most that a tail of 127 characters can hold

extern "C" {
int dos_argc;
char *dos_argv[MAXARGS + 2];
void dos_init(void);
}

void dos_init(void)
{
    static char tail[PSP_TAIL_MAX + 1];
    static char name[] = "KELVANE";

    int n = psp[PSP_TAIL_COUNT];
    if (n > PSP_TAIL_MAX)
        n = PSP_TAIL_MAX;
    for (int k = 0; k < n; k++)
        tail[k] = psp[PSP_TAIL + k];
    tail[n] = 0;

    dos_argv[0] = name;
    dos_argc = 1 + split_args(tail, dos_argv + 1, MAXARGS);
    dos_argv[dos_argc] = 0;
    hook_dos_vectors();
}
