// KELVANE.COM's diagnostics: none beside the console, which shows every error, and the exit code.
#include "platform/startup.h"

void console_error(const char *, va_list)
{
}

void console_note(void *, const char *, va_list)
{
}
