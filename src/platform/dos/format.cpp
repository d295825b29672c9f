// The formatter behind the DOS library's printf: the few conversions the program uses, and nothing else.
#include <stdint.h>

#include "format.h"

// Walks the format once and hands every character to put as it is produced; the helpers return how
// many they wrote, and format adds these to its own count. Only the digits of one number are held
// back.
static int put_string(void (*put)(char), const char *s, int precision)
{
    int n = 0;
    for (; (precision < 0 || n < precision) && s[n]; n++)
        put(s[n]);
    return n;
}

static int put_unsigned(void (*put)(char), uint32_t v, uint32_t base)
{
    char digits[10];    // 4294967295 in decimal is the longest
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v);
    for (int k = n; k-- > 0;)
        put(digits[k]);
    return n;
}

static int put_signed(void (*put)(char), int32_t v)
{
    if (v >= 0)
        return put_unsigned(put, (uint32_t)v, 10);
    put('-');
    // Negating as unsigned also holds for -2147483648, whose magnitude 2147483648 does not fit
    // int32_t; the 1 counts the sign.
    return 1 + put_unsigned(put, 0u - (uint32_t)v, 10);
}

int format(void (*put)(char c), const char *fmt, va_list args)
{
    int n = 0;
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            put(*fmt);
            n++;
            continue;
        }
        const char *conversion = fmt++;
        while (*fmt == '0')
            fmt++;
        int precision = -1;     // none; a negative .* argument counts as none as well
        if (fmt[0] == '.' && fmt[1] == '*') {
            precision = va_arg(args, int);
            fmt += 2;
        }
        switch (*fmt) {
        case 's':
            n += put_string(put, va_arg(args, const char *), precision);
            break;
        case 'c':
            put((char)va_arg(args, int));
            n++;
            break;
        case 'd':
            n += put_signed(put, va_arg(args, int));
            break;
        case 'x':
            n += put_unsigned(put, va_arg(args, unsigned), 16);
            break;
        default:
            // Writes from the % through the unknown character: "%5d" gives "%5" here, and the d
            // then follows as plain text.
            for (; conversion <= fmt && *conversion; conversion++, n++)
                put(*conversion);
            // Returns here, as the loop's fmt++ would step past the terminator.
            if (!*fmt)
                return n;
        }
    }
    return n;
}
