/* The HTTP stand-in's request handling up to the handler call, driven as functions: the options
 * of a query or form body, and the reading of a handler's CGI-style reply. Properties: a NUL
 * never reaches the options; what is accepted decodes as libsoup's form decoder does; an
 * accepted reply has a valid status and headers that libsoup takes without complaint. */
#include "platform/vd_http_private.h"

#include <libsoup/soup.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

static bool same_table(GHashTable *a, GHashTable *b)
{
    if (g_hash_table_size(a) != g_hash_table_size(b))
        return false;
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, a);
    while (g_hash_table_iter_next(&it, &k, &v)) {
        auto *other = static_cast<const char *>(g_hash_table_lookup(b, k));
        if (other == nullptr || strcmp(other, static_cast<const char *>(v)) != 0)
            return false;
    }
    return true;
}

static void check_options(std::string_view text)
{
    g_autoptr(GHashTable) params = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    bool clean = vd_http_decode_options(text, params);
    bool has_nul =
        text.find('\0') != std::string_view::npos || text.find("%00") != std::string_view::npos;
    if (!has_nul && !clean)
        abort(); // refused without a NUL
    if (!clean)
        return;
    // No NUL in the text, so libsoup reads the same text; it must decode it the same way.
    std::string copy(text);
    g_autoptr(GHashTable) soup = soup_form_decode(copy.c_str());
    if (!same_table(params, soup))
        abort();
}

static void check_reply(std::string_view out)
{
    VDHttpCgiReply reply;
    if (!vd_http_parse_cgi_reply(out, &reply))
        return;
    if (reply.status < 100 || reply.status > 599)
        abort();
    if (reply.body.data() < out.data() || reply.body.data() + reply.body.size() != out.end())
        abort(); // the body is the end of what the handler wrote
    SoupMessageHeaders *h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto &[name, value] : reply.headers) {
        if (name.empty() || name.find_first_of(" \t\r\n:") != std::string::npos ||
            value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            abort();
        soup_message_headers_append(h, name.c_str(), value.c_str()); // criticals are fatal
    }
    if (reply.content_type.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        abort();
    soup_message_headers_replace(h, "Content-Type", reply.content_type.c_str());
    soup_message_headers_unref(h);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    check_options(text);
    check_reply(text);
    return 0;
}
