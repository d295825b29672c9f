// The splitting of a DOS command tail into the program's arguments.
#include "args.h"

static int is_blank(char c)
{
    return c == ' ' || c == '\t';
}

int split_args(char *text, char **argv, int max)
{
    char *in = text, *out = text;   // out never passes in: every character written takes one read
    int argc = 0;

    for (;;) {
        while (is_blank(*in))
            in++;
        if (!*in || argc == max)
            return argc;
        argv[argc++] = out;
        int quoted = 0;
        while (*in && (quoted || !is_blank(*in))) {
            if (in[0] == '\\' && in[1] == '"') {
                *out++ = '"';
                in += 2;
            } else if (*in == '"') {
                quoted = !quoted;
                in++;
            } else {
                *out++ = *in++;
            }
        }
        if (*in)
            in++;       // the blank after the argument, which its terminator may take
        *out++ = 0;
    }
}
