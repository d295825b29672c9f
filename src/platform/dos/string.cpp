// The DOS library's string and character functions, for ASCII text.
#include <ctype.h>
#include <string.h>
#include <strings.h>

// Byte loops over NUL-terminated text that keep no state of their own: strtok_r finds delimiters
// with strchr and holds its place in the caller's pointer, and strcasecmp folds case through
// tolower.
size_t strlen(const char *s)
{
    const char *end = s;
    while (*end)
        end++;
    return end - s;
}

char *strcpy(char *dst, const char *src)
{
    char *d = dst;
    while ((*d++ = *src++) != 0)
        ;
    return dst;
}

char *strncpy(char *dst, const char *src, size_t n)
{
    size_t k = 0;
    for (; k < n && src[k]; k++)
        dst[k] = src[k];
    // Pads with zeros up to n; a src of n or more characters leaves dst without a terminator.
    for (; k < n; k++)
        dst[k] = 0;
    return dst;
}

char *strchr(const char *s, int c)
{
    for (;; s++) {
        // Tested before the end, so that a c of 0 finds the terminator.
        if (*s == (char)c)
            return (char *)s;
        if (!*s)
            return NULL;
    }
}

static int is_delim(char c, const char *delims)
{
    // strchr would match a NUL with the end of delims, and strtok_r would then skip past its text.
    return c && strchr(delims, c);
}

// *next is where the following call goes on; NULL once the text is used up.
char *strtok_r(char *s, const char *delims, char **next)
{
    if (s)
        *next = s;
    if (!*next)
        return NULL;
    while (is_delim(**next, delims))
        (*next)++;
    if (!**next) {
        *next = NULL;
        return NULL;
    }
    char *token = *next;
    while (**next && !is_delim(**next, delims))
        (*next)++;
    // Cuts the token off in the caller's own text: "a,b" gives "a" and goes on at "b".
    if (**next)
        *(*next)++ = 0;
    return token;
}

int tolower(int c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

int strcasecmp(const char *a, const char *b)
{
    const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;
    while (*p && tolower(*p) == tolower(*q)) {
        p++;
        q++;
    }
    return tolower(*p) - tolower(*q);
}

int isdigit(int c)
{
    return c >= '0' && c <= '9';
}

int toupper(int c)
{
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}
