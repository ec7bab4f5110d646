/* Escaping of caller texts for log lines and replies, and the program's two log sinks. */
#include "camera_text.h"

#include <glib.h>
#include <syslog.h>

#include <cstdarg>
#include <cstring>

static bool camera_text_isControl(gunichar c)
{
    GUnicodeType type = g_unichar_type(c);
    return type == G_UNICODE_CONTROL || type == G_UNICODE_LINE_SEPARATOR ||
           type == G_UNICODE_PARAGRAPH_SEPARATOR;
}

static void camera_text_appendBytes(std::string &out, const char *p, size_t n)
{
    static constexpr char HEX[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        auto b = static_cast<unsigned char>(p[i]);
        switch (b) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\x";
            out += HEX[b >> 4];
            out += HEX[b & 15];
        }
    }
}

std::string camera_text_escape(const char *text)
{
    return text == nullptr ? "(null)" : camera_text_escape(std::string_view(text));
}

/* Control characters and bytes that are not UTF-8 as escapes; a backslash doubled when asked. */
static std::string camera_text_escapeWith(std::string_view text, bool backslash)
{
    std::string out;
    out.reserve(text.size());
    const char *p = text.data(), *end = text.data() + text.size();
    while (p < end) {
        auto b = static_cast<unsigned char>(*p);
        if (b >= 0x20 && b < 0x7f) {
            if (b == '\\' && backslash)
                out += '\\';
            out += static_cast<char>(b);
            p++;
            continue;
        }
        gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            camera_text_appendBytes(out, p, 1); // not UTF-8: byte by byte
            p++;
            continue;
        }
        size_t n = static_cast<size_t>(g_utf8_next_char(p) - p);
        if (camera_text_isControl(c))
            camera_text_appendBytes(out, p, n);
        else
            out.append(p, n);
        p += n;
    }
    return out;
}

std::string camera_text_escape(std::string_view text)
{
    return camera_text_escapeWith(text, true);
}

std::string camera_text_escapeControls(const char *text)
{
    return text == nullptr ? "" : camera_text_escapeWith(text, false);
}

bool camera_text_isPlain(const char *text)
{
    if (text == nullptr || !g_utf8_validate(text, -1, nullptr))
        return false;
    for (const char *p = text; *p != '\0'; p = g_utf8_next_char(p))
        if (camera_text_isControl(g_utf8_get_char(p)))
            return false;
    return true;
}

bool camera_text_namesPassword(const char *text)
{
    g_autofree char *lower = g_ascii_strdown(text, -1);
    return strstr(lower, "password") != nullptr;
}

void camera_log(int priority, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    g_autofree char *text = g_strdup_vprintf(fmt, args);
    va_end(args);
    // The same text to both, a message's own line end included: GLib's handler then shows an
    // empty line after it on the terminal, which the fixed messages ("EXITING APPLICATION\n")
    // are known for.
    syslog(priority, "%s", text);
    g_message("%s", text);
}
