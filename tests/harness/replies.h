/* The program's XML replies as the suites and the benchmarks read them: an attribute of an
 * element, found by text. The replies are flat and come from one writer (settings.cpp), so no
 * parser is needed to read them back. */
#ifndef HARNESS_REPLIES_H
#define HARNESS_REPLIES_H

#include <string>

/* The value of `name` in the first `element` that has the attribute, "" when none does. */
std::string reply_attr(const std::string &xml, const std::string &element, const std::string &name);

/* How often `what` stands in `text`. */
size_t reply_count(const std::string &text, const std::string &what);

#endif
