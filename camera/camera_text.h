/* Caller texts as a log line or a reply may show them. */
#ifndef CAMERA_TEXT_H
#define CAMERA_TEXT_H

#include <string>
#include <string_view>

/* The text with every control character (C0, DEL, C1, line and paragraph separators) written as
 * \n, \r, \t or \xNN, each byte that is not UTF-8 as \xNN, and the backslash as \\: whatever a
 * caller sends, it stays one line of text. NULL gives "(null)". */
std::string camera_text_escape(const char *text);
/* The same for a text that may hold NUL bytes (each shown as \x00). */
std::string camera_text_escape(std::string_view text);

/* True for valid UTF-8 without a control character: a value a setting may hold. */
bool camera_text_isPlain(const char *text);

#endif
