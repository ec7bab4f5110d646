/* HTTP handler stand-in: the device's web server routes the application's requests to a unix
 * socket, <platform dir>/http/<program name>.sock, served here with libsoup on the main context
 * that was current at vd_http_handler_new (connections: vd_listen.cpp).
 *
 * Only GET and POST reach the application; others get 405. A body is read up to
 * VD_HTTP_MAX_BODY bytes, however it arrives: past that the request gets 413 and its connection
 * is closed. Options come from the query and a form body; one holding a NUL gets 400. The
 * handler's reply is collected in memory and read CGI-style.
 */
#define G_LOG_DOMAIN "vd-platform"

#include "vd_http.h"
#include "vd_http_private.h"
#include "vd_platform.h"

#include <libsoup/soup.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace
{

constexpr const char *REFUSED_KEY = "vd-http-refused"; // 1 + the bytes read since

// How long a refused request's body is still read (and dropped) for its client to get the reply.
constexpr gsize LINGER_BYTES = 1024 * 1024;
constexpr guint LINGER_MS = 1000;

} // namespace

struct _VDHttpHandler {
    VDHttpRequestCallback callback;
    gpointer user_data;
    SoupServer *server;
    std::string socket_path;
};

static std::string plain_body(guint status)
{
    const char *reason = soup_status_get_phrase(status);
    return std::to_string(status) + " " + (reason ? reason : "") + "\n";
}

static void reply_plain(SoupServerMessage *msg, guint status)
{
    std::string body = plain_body(status);
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, body.data(), body.size());
}

/* Ends the reading of a refused request. */
static gboolean stop_reading(gpointer socket)
{
    g_socket_shutdown(static_cast<GSocket *>(socket), TRUE, FALSE, nullptr);
    return G_SOURCE_REMOVE;
}

/* Refuses a request before its body is read, or while it is. libsoup reads a body to its end (or
 * waits for it) whatever the status, so the reply is written to the socket here and the writing
 * side shut. A client still sending would then fail on a closed socket before it reads the reply
 * (curl did, one time in twenty), so the reading side stays open a moment longer, LINGER_BYTES or
 * LINGER_MS at most, with nothing kept of what arrives; then libsoup sees the end of the stream
 * and drops the request. */
static void refuse(SoupServerMessage *msg, guint status)
{
    if (g_object_get_data(G_OBJECT(msg), REFUSED_KEY) != nullptr)
        return;
    g_object_set_data(G_OBJECT(msg), REFUSED_KEY, GSIZE_TO_POINTER(1));
    soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
    std::string body = plain_body(status);
    const char *reason = soup_status_get_phrase(status);
    std::string text =
        "HTTP/1.1 " + std::to_string(status) + " " + (reason ? reason : "") +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n";
    if (status == SOUP_STATUS_METHOD_NOT_ALLOWED)
        text += "Allow: GET, POST\r\n";
    text += "\r\n" + body;
    GSocket *socket = vd_listen_socket_of(msg);
    if (socket == nullptr)
        return; // shut already
    // Never waits: a client whose buffer is full gets the connection closed without a reply.
    g_socket_send_with_blocking(socket, text.data(), text.size(), FALSE, nullptr, nullptr);
    g_socket_shutdown(socket, FALSE, TRUE, nullptr);
    GSource *linger = g_timeout_source_new(LINGER_MS);
    g_source_set_callback(linger, stop_reading, g_object_ref(socket), g_object_unref);
    g_source_attach(linger, g_main_context_get_thread_default());
    g_source_unref(linger);
}

/* A Content-Length of digits only, at most max; false for anything else. */
static bool parse_length(const char *text, goffset max, goffset *length)
{
    if (text == nullptr || *text == '\0')
        return false;
    goffset n = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (!g_ascii_isdigit(*p) || n > max)
            return false;
        n = n * 10 + (*p - '0');
    }
    if (n > max)
        return false;
    *length = n;
    return true;
}

/* Refuses what must not reach the application as soon as the head is in, before any body. */
static void on_got_headers(SoupServerMessage *msg, gpointer)
{
    const char *method = soup_server_message_get_method(msg);
    if (strcmp(method, "GET") != 0 && strcmp(method, "POST") != 0) {
        refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
        return;
    }
    SoupMessageHeaders *h = soup_server_message_get_request_headers(msg);
    if (soup_message_headers_get_one(h, "Transfer-Encoding") != nullptr)
        return; // chunked is counted as it arrives; libsoup refuses the others
    const char *text = soup_message_headers_get_list(h, "Content-Length"); // all of them
    goffset length = 0;
    if (text != nullptr && !parse_length(text, static_cast<goffset>(VD_HTTP_MAX_BODY), &length)) {
        bool digits = *text != '\0' && strspn(text, "0123456789") == strlen(text);
        refuse(msg, digits ? SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE : SOUP_STATUS_BAD_REQUEST);
    }
}

static void on_got_chunk(SoupServerMessage *msg, GBytes *chunk, gpointer)
{
    if (gsize read = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(msg), REFUSED_KEY))) {
        read += g_bytes_get_size(chunk); // after the refusal, counted from 1
        g_object_set_data(G_OBJECT(msg), REFUSED_KEY, GSIZE_TO_POINTER(read));
        if (read > LINGER_BYTES)
            if (GSocket *socket = vd_listen_socket_of(msg))
                stop_reading(socket);
        return;
    }
    if (soup_server_message_get_request_body(msg)->length > static_cast<goffset>(VD_HTTP_MAX_BODY))
        refuse(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
}

static void on_request_started(SoupServer *, SoupServerMessage *msg, gpointer)
{
    g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), nullptr);
    g_signal_connect(msg, "got-chunk", G_CALLBACK(on_got_chunk), nullptr);
}

static bool header_name_valid(std::string_view name)
{
    if (name.empty())
        return false;
    for (unsigned char ch : name)
        if (ch <= ' ' || ch >= 0x7f || strchr("()<>@,;:\\\"/[]?={}", ch) != nullptr)
            return false;
    return true;
}

static bool header_value_valid(std::string_view value)
{
    for (unsigned char ch : value)
        if ((ch < ' ' && ch != '\t') || ch == 0x7f)
            return false;
    return true;
}

static bool parse_status(std::string_view text, guint *status)
{
    if (text.size() < 3 || !g_ascii_isdigit(text[0]) || !g_ascii_isdigit(text[1]) ||
        !g_ascii_isdigit(text[2]) || (text.size() > 3 && text[3] != ' '))
        return false;
    *status = static_cast<guint>((text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0'));
    return *status >= 100 && *status <= 599;
}

static std::string_view strip(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool vd_http_parse_cgi_reply(std::string_view out, VDHttpCgiReply *reply)
{
    *reply = VDHttpCgiReply();
    size_t end = out.find("\r\n\r\n");
    size_t sep = 4;
    size_t lf = out.find("\n\n");
    if (lf != std::string_view::npos && (end == std::string_view::npos || lf < end)) {
        end = lf;
        sep = 2;
    }
    if (end == std::string_view::npos)
        return false;
    std::string_view head = out.substr(0, end);
    reply->body = out.substr(end + sep);
    bool first = true;
    while (!head.empty()) {
        size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (first && line.starts_with("HTTP/1.")) {
            size_t space = line.find(' ');
            if (space == std::string_view::npos ||
                !parse_status(line.substr(space + 1), &reply->status))
                return false;
        } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view name = line.substr(0, colon), value = strip(line.substr(colon + 1));
            if (!header_name_valid(name) || !header_value_valid(value))
                return false;
            if (g_ascii_strncasecmp(name.data(), "Status", name.size()) == 0 && name.size() == 6) {
                if (!parse_status(value, &reply->status))
                    return false;
            } else if (name.size() == 12 &&
                       g_ascii_strncasecmp(name.data(), "Content-Type", name.size()) == 0) {
                reply->content_type = value;
            } else {
                reply->headers.emplace_back(name, value);
            }
        } else {
            return false;
        }
        first = false;
    }
    return true;
}

/* One escaped form text (name or value) decoded into out; false for a bad escape. */
static bool decode_form_text(std::string_view in, std::string *out, bool *nul)
{
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        char ch = in[i];
        if (ch == '+') {
            ch = ' ';
        } else if (ch == '%') {
            if (i + 2 >= in.size() || !g_ascii_isxdigit(in[i + 1]) || !g_ascii_isxdigit(in[i + 2]))
                return false;
            ch = static_cast<char>(g_ascii_xdigit_value(in[i + 1]) * 16 +
                                   g_ascii_xdigit_value(in[i + 2]));
            i += 2;
        }
        if (ch == '\0')
            *nul = true;
        out->push_back(ch);
    }
    return true;
}

bool vd_http_decode_options(std::string_view text, GHashTable *params)
{
    bool nul = false;
    std::string name, value;
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        size_t eq = pair.find('=');
        if (pair.find('\0') != std::string_view::npos)
            nul = true;
        if (eq == std::string_view::npos)
            continue;
        if (!decode_form_text(pair.substr(0, eq), &name, &nul) ||
            !decode_form_text(pair.substr(eq + 1), &value, &nul))
            continue;
        if (nul)
            return false;
        g_hash_table_replace(params, g_strndup(name.data(), name.size()),
                             g_strndup(value.data(), value.size()));
    }
    return !nul;
}

/* Sets the response from what the application wrote. False when it is not a valid reply. */
static bool apply_cgi_reply(SoupServerMessage *msg, std::string_view out)
{
    VDHttpCgiReply reply;
    if (!vd_http_parse_cgi_reply(out, &reply))
        return false;
    SoupMessageHeaders *rh = soup_server_message_get_response_headers(msg);
    for (const auto &[name, value] : reply.headers)
        soup_message_headers_append(rh, name.c_str(), value.c_str());
    soup_server_message_set_status(msg, reply.status, nullptr);
    soup_server_message_set_response(msg, reply.content_type.c_str(), SOUP_MEMORY_COPY,
                                     reply.body.data(), reply.body.size());
    return true;
}

static void on_request(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *,
                       gpointer data)
{
    auto *h = static_cast<VDHttpHandler *>(data);
    if (soup_server_message_get_status(msg) != 0)
        return; // already answered
    SoupMessageBody *req = soup_server_message_get_request_body(msg);
    if (g_object_get_data(G_OBJECT(msg), REFUSED_KEY) != nullptr ||
        req->length > static_cast<goffset>(VD_HTTP_MAX_BODY)) {
        reply_plain(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE); // answered already, not sent
        return;
    }

    // Options: the query's, then a form body's on top.
    GUri *uri = soup_server_message_get_uri(msg);
    const char *raw_query = g_uri_get_query(uri);
    g_autoptr(GHashTable) params = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    bool clean = raw_query == nullptr || vd_http_decode_options(raw_query, params);
    const char *ctype = soup_message_headers_get_content_type(
        soup_server_message_get_request_headers(msg), nullptr);
    if (clean && ctype != nullptr &&
        g_ascii_strcasecmp(ctype, "application/x-www-form-urlencoded") == 0 && req->length > 0) {
        g_autoptr(GBytes) bytes = soup_message_body_flatten(req);
        std::string_view form(static_cast<const char *>(g_bytes_get_data(bytes, nullptr)),
                              g_bytes_get_size(bytes));
        clean = vd_http_decode_options(form, params);
    }
    if (!clean) { // a NUL would cut the text the application reads
        reply_plain(msg, SOUP_STATUS_BAD_REQUEST);
        return;
    }

    g_autoptr(GOutputStream) out = g_memory_output_stream_new_resizable();
    h->callback(g_uri_get_path(uri), soup_server_message_get_method(msg),
                raw_query != nullptr ? raw_query : "", params, out, h->user_data);
    g_output_stream_close(out, nullptr, nullptr);
    auto *mem = G_MEMORY_OUTPUT_STREAM(out);
    std::string_view text(static_cast<const char *>(g_memory_output_stream_get_data(mem)),
                          g_memory_output_stream_get_data_size(mem));
    if (!apply_cgi_reply(msg, text)) {
        g_autofree char *path = g_strescape(g_uri_get_path(uri), nullptr); // the client's text
        g_warning("%s %s: the application's reply has no valid header block",
                  soup_server_message_get_method(msg), path);
        reply_plain(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR);
    }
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
