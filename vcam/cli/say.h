/* vcam's messages to people. Main thread only. */
#ifndef VCAM_CLI_SAY_H
#define VCAM_CLI_SAY_H

#include <glib.h>

/* An error message on stderr, after whatever stdout holds, its quotes plain ASCII: GLib's
 * messages quote with U+201C and U+201D, which g_printerr turns into '?' in a locale that is not
 * UTF-8. */
void say_error(const char *format, ...) G_GNUC_PRINTF(1, 2);

#endif
