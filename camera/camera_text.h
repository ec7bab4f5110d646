/* Caller texts as a log line or a reply may show them, and the program's own log lines. */
#ifndef CAMERA_TEXT_H
#define CAMERA_TEXT_H

#include <glib.h>

#include <string>
#include <string_view>

/* The text with every control character (C0, DEL, C1, line and paragraph separators) written as
 * \n, \r, \t or \xNN, each byte that is not UTF-8 as \xNN, and the backslash as \\: whatever a
 * caller sends, it stays one line of text. NULL gives "(null)". */
std::string camera_text_escape(const char *text);
/* The same for a text that may hold NUL bytes (each shown as \x00). */
std::string camera_text_escape(std::string_view text);

/* The text with only control characters written as \n, \r, \t or \xNN and each byte that is not
 * UTF-8 as \xNN; everything else, the backslash included, stays as it is. For replies that show
 * a stored value so that it can be written back unchanged. NULL gives "". */
std::string camera_text_escapeControls(const char *text);

/* True for valid UTF-8 without a control character: a value a setting may hold. */
bool camera_text_isPlain(const char *text);

/* True when the text mentions a password in any case: a value named so is never shown. */
bool camera_text_namesPassword(const char *text);

/* A message of the program: to the system log at the priority given, then with the same text,
 * its line end included, through GLib at message level. Any thread. */
void camera_log(int priority, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

#endif
