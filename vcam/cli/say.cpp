/* vcam's messages to people. Main thread only. */
#include "cli/say.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

/* The replacement of a curly quote at c, or 0 when there is none. */
char plain_quote(const char *c)
{
    if (strncmp(c, "\u201c", 3) == 0 || strncmp(c, "\u201d", 3) == 0)
        return '"';
    if (strncmp(c, "\u2018", 3) == 0 || strncmp(c, "\u2019", 3) == 0)
        return '\'';
    return 0;
}

} // namespace

void say_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_autofree char *text = g_strdup_vprintf(format, args);
    va_end(args);
    std::string out;
    for (const char *c = text; *c != '\0'; c++) {
        char quote = plain_quote(c);
        out += quote != 0 ? quote : *c;
        if (quote != 0)
            c += 2; // the rest of the three bytes
    }
    fflush(stdout);
    fputs(out.c_str(), stderr);
}
