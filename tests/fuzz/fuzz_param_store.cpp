/* The parameter store reader. Properties: a store that does not parse is reported by line number
 * and never quoted; one that parses is written back (as the platform writes it) in a form that
 * parses again to the same values. */
#include "platform/vd_store.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static constexpr const char *PATH = "/fuzz/parameters.ini";

static bool is_line_report(const std::string &message)
{
    std::string rest = message.substr(strlen(PATH));
    if (rest == " cannot be read")
        return true;
    if (rest.rfind(": line ", 0) != 0)
        return false;
    size_t i = 7;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
        i++;
    std::string what = rest.substr(i);
    return i > 7 &&
           (what == " is not UTF-8" || what == " is not a group, a key or a comment" ||
            what == " comes before any group" || what == " holds a NUL" || what == " holds a CR");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_autoptr(GKeyFile) kf = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    if (!vd_store_parse(kf, reinterpret_cast<const char *>(data), size, PATH, &error)) {
        if (error == nullptr || !g_str_has_prefix(error->message, PATH) ||
            !is_line_report(error->message))
            abort();
        return 0;
    }
    gsize length = 0;
    g_autofree char *written = g_key_file_to_data(kf, &length, nullptr);
    g_autoptr(GKeyFile) again = g_key_file_new();
    if (!vd_store_parse(again, written, length, PATH, nullptr))
        abort(); // the platform would write a store it cannot read back
    // Every value survives the round trip (comments and line ends may be normalised).
    g_auto(GStrv) groups = g_key_file_get_groups(kf, nullptr);
    for (char **g = groups; *g != nullptr; g++) {
        g_auto(GStrv) keys = g_key_file_get_keys(kf, *g, nullptr, nullptr);
        for (char **k = keys; k != nullptr && *k != nullptr; k++) {
            g_autofree char *before = g_key_file_get_value(kf, *g, *k, nullptr);
            g_autofree char *after = g_key_file_get_value(again, *g, *k, nullptr);
            if (g_strcmp0(before, after) != 0)
                abort();
        }
    }
    return 0;
}
