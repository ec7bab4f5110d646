/* HTTP handler stand-in: the device's web server routes the application's requests to a unix
 * socket, <platform dir>/http/<program name>.sock, served here with libsoup on the main context
 * that was current at vd_http_handler_new.
 *
 * The handler's reply is collected in memory and read CGI-style. Requests over MAX_REQUEST bytes
 * are answered 413 before they reach the application; requests that cannot be parsed get 400.
 */
#define G_LOG_DOMAIN "vd-platform"

#include "vd_http.h"
#include "vd_platform.h"

#include <gio/gunixsocketaddress.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace
{

constexpr goffset MAX_REQUEST = 64 * 1024;

} // namespace

struct _VDHttpHandler {
    VDHttpRequestCallback callback;
    gpointer user_data;
    SoupServer *server;
    std::string socket_path;
};

static void reply_plain(SoupServerMessage *msg, guint status)
{
    const char *reason = soup_status_get_phrase(status);
    std::string body = std::to_string(status) + " " + (reason ? reason : "") + "\n";
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, body.data(), body.size());
}

/* Refuses an oversized request as soon as its headers are in, before its body is read. */
static void on_got_headers(SoupServerMessage *msg, gpointer)
{
    SoupMessageHeaders *h = soup_server_message_get_request_headers(msg);
    GUri *uri = soup_server_message_get_uri(msg);
    const char *query = g_uri_get_query(uri);
    goffset size = soup_message_headers_get_content_length(h) +
                   static_cast<goffset>(strlen(g_uri_get_path(uri))) +
                   static_cast<goffset>(query ? strlen(query) : 0);
    if (size > MAX_REQUEST)
        reply_plain(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
}

static void on_request_started(SoupServer *, SoupServerMessage *msg, gpointer)
{
    g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), nullptr);
}

/* Sets the response from what the application wrote: a status line or headers, an empty line,
 * the body. False when there is no header block. */
static bool apply_cgi_reply(SoupServerMessage *msg, std::string_view out)
{
    size_t end = out.find("\r\n\r\n");
    size_t sep = 4;
    size_t lf = out.find("\n\n");
    if (lf != std::string_view::npos && (end == std::string_view::npos || lf < end)) {
        end = lf;
        sep = 2;
    }
    if (end == std::string_view::npos)
        return false;
    std::string_view head = out.substr(0, end), body = out.substr(end + sep);
    guint status = SOUP_STATUS_OK;
    std::string content_type = "text/plain";
    SoupMessageHeaders *rh = soup_server_message_get_response_headers(msg);
    bool first = true;
    while (!head.empty()) {
        size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (first && line.starts_with("HTTP/1.")) {
            status = static_cast<guint>(atoi(std::string(line.substr(line.find(' ') + 1)).c_str()));
        } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
            std::string name(line.substr(0, colon));
            g_autofree char *value_copy =
                g_strndup(line.data() + colon + 1, line.size() - colon - 1);
            std::string value = g_strstrip(value_copy);
            if (g_ascii_strcasecmp(name.c_str(), "Status") == 0)
                status = static_cast<guint>(atoi(value.c_str()));
            else if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
                content_type = value;
            else
                soup_message_headers_append(rh, name.c_str(), value.c_str());
        } else {
            return false;
        }
        first = false;
    }
    if (status < 100 || status > 599)
        return false;
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, content_type.c_str(), SOUP_MEMORY_COPY, body.data(),
                                     body.size());
    return true;
}

/* Copies every option of from into params, replacing those of the same name. */
static void merge_options(GHashTable *params, GHashTable *from)
{
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, from);
    while (g_hash_table_iter_next(&it, &k, &v))
        g_hash_table_replace(params, g_strdup(static_cast<char *>(k)),
                             g_strdup(static_cast<char *>(v)));
}

static void on_request(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *query,
                       gpointer data)
{
    auto *h = static_cast<VDHttpHandler *>(data);
    if (soup_server_message_get_status(msg) != 0)
        return; // already answered (too large)
    SoupMessageBody *req = soup_server_message_get_request_body(msg);
    if (req->length > MAX_REQUEST) { // a chunked body has no length up front
        reply_plain(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
        return;
    }

    // Options: the query's, then a form body's on top.
    g_autoptr(GHashTable) params = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    if (query != nullptr)
        merge_options(params, query);
    const char *ctype = soup_message_headers_get_content_type(
        soup_server_message_get_request_headers(msg), nullptr);
    if (g_strcmp0(ctype, "application/x-www-form-urlencoded") == 0 && req->length > 0) {
        g_autoptr(GBytes) bytes = soup_message_body_flatten(req);
        std::string form(static_cast<const char *>(g_bytes_get_data(bytes, nullptr)),
                         g_bytes_get_size(bytes));
        if (form.find('\0') != std::string::npos) {
            reply_plain(msg, SOUP_STATUS_BAD_REQUEST);
            return;
        }
        g_autoptr(GHashTable) decoded = soup_form_decode(form.c_str());
        merge_options(params, decoded);
    }

    GUri *uri = soup_server_message_get_uri(msg);
    const char *raw_query = g_uri_get_query(uri);
    g_autoptr(GOutputStream) out = g_memory_output_stream_new_resizable();
    h->callback(g_uri_get_path(uri), soup_server_message_get_method(msg),
                raw_query != nullptr ? raw_query : "", params, out, h->user_data);
    g_output_stream_close(out, nullptr, nullptr);
    auto *mem = G_MEMORY_OUTPUT_STREAM(out);
    std::string_view text(static_cast<const char *>(g_memory_output_stream_get_data(mem)),
                          g_memory_output_stream_get_data_size(mem));
    if (!apply_cgi_reply(msg, text)) {
        g_warning("%s %s: the application's reply has no valid header block",
                  soup_server_message_get_method(msg), g_uri_get_path(uri));
        reply_plain(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR);
    }
}

bool vd_platform_listen_unix(SoupServer *server, const std::string &path, GError **error)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        int saved = errno;
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "%s: %s", path.c_str(),
                    g_strerror(saved));
        return false;
    }
    g_autoptr(GSocket) sock =
        g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, error);
    if (sock == nullptr)
        return false;
    g_autoptr(GSocketAddress) addr = g_unix_socket_address_new(path.c_str());
    mode_t old = umask(0077); // no moment in which others could connect
    bool bound = g_socket_bind(sock, addr, FALSE, error);
    umask(old);
    if (!bound || !g_socket_listen(sock, error) ||
        !soup_server_listen_socket(server, sock, static_cast<SoupServerListenOptions>(0), error)) {
        g_prefix_error(error, "%s: ", path.c_str());
        return false;
    }
    return true;
}

static bool listen_unix(VDHttpHandler *h, GError **error)
{
    std::string dir = vd_platform_dir() + "/http";
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0 || chmod(dir.c_str(), 0700) != 0) {
        int saved = errno;
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "%s: %s", dir.c_str(),
                    g_strerror(saved));
        return false;
    }
    h->socket_path = dir + "/" + program_invocation_short_name + ".sock";
    return vd_platform_listen_unix(h->server, h->socket_path, error);
}

VDHttpHandler *vd_http_handler_new(VDHttpRequestCallback callback, gpointer user_data)
{
    g_return_val_if_fail(callback != nullptr, nullptr);
    auto *h = new VDHttpHandler{callback, user_data, nullptr, {}};
    h->server = soup_server_new("server-header", "vd-platform ", nullptr);
    soup_server_add_handler(h->server, nullptr, on_request, h, nullptr);
    g_signal_connect(h->server, "request-started", G_CALLBACK(on_request_started), nullptr);
    g_autoptr(GError) error = nullptr;
    if (!listen_unix(h, &error)) {
        g_warning("cannot serve the application's requests: %s", error->message);
        vd_http_handler_free(h);
        return nullptr;
    }
    return h;
}

void vd_http_handler_free(VDHttpHandler *handler)
{
    if (handler == nullptr)
        return;
    soup_server_disconnect(handler->server);
    g_object_unref(handler->server);
    if (!handler->socket_path.empty())
        unlink(handler->socket_path.c_str());
    delete handler;
}
