/*
 * Reads XML replies by text search. reply_attr takes the first matching element's single-quoted
 * attribute, and reply_count counts the occurrences of a substring.
 */
#include "replies.h"

std::string reply_attr(const std::string &xml, const std::string &element, const std::string &name)
{
    for (size_t at = xml.find("<" + element + " "); at != std::string::npos;
         at = xml.find("<" + element + " ", at + 1)) {
        size_t end = xml.find('>', at);
        // The attribute counts only when it lies before the element's first '>'. Only
        // single-quoted values are found: for <zoom level='5'> and name "level", a lands on "
        // level='", and +3 skips the space, '=' and the quote, giving "5".
        size_t a = xml.find(" " + name + "='", at);
        if (a == std::string::npos || a > end)
            continue;
        a += name.size() + 3;
        return xml.substr(a, xml.find('\'', a) - a);
    }
    return "";
}

size_t reply_count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Searching again from at + 1 counts overlapping matches, so "aa" in "aaa" gives 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}
