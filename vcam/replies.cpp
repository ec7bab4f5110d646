/* Small pieces every handler of the camera uses: replies, query values, numbers, the account
 * check. Server thread (they read only the camera's fixed configuration).
 */

#include "vcam_private.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

void vcam_reply_text(SoupServerMessage *msg, guint status, const std::string &body)
{
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, body.data(), body.size());
}

void vcam_reply_json(SoupServerMessage *msg, JsonBuilder *b)
{
    g_autoptr(JsonNode) root = json_builder_get_root(b);
    g_autofree char *text = json_to_string(root, FALSE);
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, text, strlen(text));
}

const char *vcam_query_get(GHashTable *query, const char *key)
{
    return query != nullptr ? static_cast<const char *>(g_hash_table_lookup(query, key)) : nullptr;
}

bool vcam_parse_int(const char *text, long *out)
{
    // Empty text is refused here because strtoll would leave `end` on the terminating nul and so
    // accept "" as 0.
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10); // saturates at 64 bits, whatever `long` holds
    // Any trailing character refuses the whole value, so "12abc" or "12 " gives false, not 12.
    if (*end != '\0')
        return false;
    *out = static_cast<long>(std::clamp<long long>(v, INT_MIN, INT_MAX));
    return true;
}

bool vcam_authorized(Vcam *cam, SoupServerMessage *msg, bool need_admin)
{
    // With no accounts configured, every request passes, admin ones included.
    if (cam->config.accounts.empty())
        return true;
    auto *user = static_cast<const char *>(g_object_get_data(G_OBJECT(msg), "vcam-user"));
    for (const auto &a : cam->config.accounts)
        if (user != nullptr && a.user == user && (a.admin || !need_admin))
            return true;
    // The refusal is answered here, so a caller only has to return.
    vcam_reply_text(msg, SOUP_STATUS_FORBIDDEN, "This account may not do that.\n");
    return false;
}
