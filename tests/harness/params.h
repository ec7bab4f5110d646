/* The parameter store the program reads (VD_PLATFORM_DIR/parameters.ini), as the tests and
 * benchmarks give it: the device's gate parameter and the application's settings (`curve` empty:
 * the window maps). */
#ifndef HARNESS_PARAMS_H
#define HARNESS_PARAMS_H

#include <glib.h>

#include <string>

std::string params_text(const std::string &start = "880", const std::string &end = "2900",
                        const std::string &user = "operator",
                        const std::string &pass = "secret-pass", const std::string &gate = "true",
                        const std::string &curve = "");

/* Writes text as dir's parameters.ini. */
bool params_write(const std::string &dir, const std::string &text, GError **error);

#endif
