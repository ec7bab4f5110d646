/* The virtual camera's web server, as a device has one: the camera page's files under /vcam/
 * (its API is control.cpp's), and the installed application's paths under /local/<id>/: a file
 * of the package's html/ is served from there, every other request is handed to the
 * application's socket and its reply passed back as it is. Server thread.
 */

#include "vcam_private.h"

#include <gio/gunixsocketaddress.h>

namespace
{

// Guesses the content type from the name alone, never from the bytes, and falls back to
// application/octet-stream when no MIME type is known. Text types and JavaScript get an explicit
// UTF-8 charset, and every reply is marked no-cache.
void serve_bytes(SoupServerMessage *msg, const char *name, GBytes *bytes)
{
    g_autofree char *type = g_content_type_guess(name, nullptr, 0, nullptr);
    g_autofree char *mime = g_content_type_get_mime_type(type);
    std::string ctype = mime != nullptr ? mime : "application/octet-stream";
    if (ctype.starts_with("text/") || ctype == "application/javascript")
        ctype += "; charset=utf-8";
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    gsize len = 0;
    const void *data = g_bytes_get_data(bytes, &len);
    // The bytes are copied because every caller releases its GBytes as soon as this returns.
    soup_server_message_set_response(msg, ctype.c_str(), SOUP_MEMORY_COPY,
                                     static_cast<const char *>(data), len);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                                 "no-cache");
}

/* A file of the package's html/, or false. Names that climb out of it are never files. */
bool serve_package_file(Vcam *cam, SoupServerMessage *msg, const std::string &rest)
{
    const VcamConfig &cfg = cam->config;
    if (cfg.app_html.empty())
        return false;
    // A request for the folder gets its index: "" becomes "index.html" and "docs/" becomes
    // "docs/index.html".
    std::string name = rest.empty() || rest.back() == '/' ? rest + "index.html" : rest;
    // Any "." or ".." segment is refused, so "a/../b" fails while "a..b" passes. A refusal here
    // does not give a 404: it hands the request to the application.
    g_auto(GStrv) parts = g_strsplit(name.c_str(), "/", -1);
    for (char **p = parts; *p != nullptr; p++)
        if (g_str_equal(*p, "..") || g_str_equal(*p, "."))
            return false;
    g_autofree char *path = g_build_filename(cfg.app_html.c_str(), name.c_str(), nullptr);
    // Directories and missing names also fall through to the application.
    if (!g_file_test(path, G_FILE_TEST_IS_REGULAR))
        return false;
    g_autoptr(GMappedFile) file = g_mapped_file_new(path, FALSE, nullptr);
    if (file == nullptr)
        return false;
    g_autoptr(GBytes) bytes = g_mapped_file_get_bytes(file);
    // The full path is passed so the content type follows the file's extension.
    serve_bytes(msg, path, bytes);
    return true;
}

// Ties the paused client message to the request sent to the application. It holds one reference
// each to msg, out and cancel, all released in on_app_reply, which also deletes it.
struct Forward {
    SoupServerMessage *msg;
    SoupMessage *out;
    GCancellable *cancel;
    bool gone = false; // the client left first: its message can no longer be unpaused
};

// Connected to both "disconnected" and "finished". Cancelling makes the pending send finish with
// an error, so on_app_reply still runs exactly once and frees the Forward.
void on_client_gone(SoupServerMessage *, gpointer data)
{
    auto *f = static_cast<Forward *>(data);
    f->gone = true;
    g_cancellable_cancel(f->cancel);
}

void on_app_reply(GObject *session, GAsyncResult *res, gpointer data)
{
    auto *f = static_cast<Forward *>(data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GBytes) body = soup_session_send_and_read_finish(SOUP_SESSION(session), res, &error);
    // Disconnect before unpausing: finishing the message emits "finished", and on_client_gone
    // would then touch a Forward that is deleted below.
    g_signal_handlers_disconnect_by_data(f->msg, f);
    if (f->gone) {
        // nothing to answer
    } else if (body == nullptr) {
        // When the body is null, the send's error is set, including the cancellation case that the
        // branch above catches.
        vcam_reply_text(f->msg, SOUP_STATUS_BAD_GATEWAY,
                        "The application does not answer (" + std::string(error->message) + ").\n");
    } else {
        SoupMessageHeaders *in = soup_message_get_response_headers(f->out);
        const char *ctype = soup_message_headers_get_one(in, "Content-Type");
        // The application's status passes through, so its 404 stays a 404.
        soup_server_message_set_status(f->msg, soup_message_get_status(f->out), nullptr);
        // The application's own headers too (a calibration picture's step, its caching); the
        // framing and the connection's are this server's.
        soup_message_headers_foreach(
            in,
            [](const char *name, const char *value, gpointer out) {
                // Matched case-insensitively. Headers that are not skipped are appended, so
                // repeated ones are kept.
                for (const char *own : {"Content-Type", "Content-Length", "Transfer-Encoding",
                                        "Connection", "Keep-Alive", "Date", "Server"})
                    if (g_ascii_strcasecmp(name, own) == 0)
                        return;
                soup_message_headers_append(static_cast<SoupMessageHeaders *>(out), name, value);
            },
            soup_server_message_get_response_headers(f->msg));
        gsize len = 0;
        const void *bytes = g_bytes_get_data(body, &len);
        // A reply without a Content-Type is sent as text/plain.
        soup_server_message_set_response(f->msg, ctype != nullptr ? ctype : "text/plain",
                                         SOUP_MEMORY_COPY, static_cast<const char *>(bytes), len);
    }
    if (!f->gone)
        soup_server_message_unpause(f->msg);
    // Releases the reference taken on msg when forwarding, the message from
    // soup_message_new_from_uri, and the cancellable.
    g_object_unref(f->msg);
    g_object_unref(f->out);
    g_object_unref(f->cancel);
    delete f;
}

/* Hands the request to the application and passes its reply back unchanged. */
void forward_to_app(Vcam *cam, SoupServerMessage *msg)
{
    const VcamConfig &cfg = cam->config;
    // With no socket configured, every non-file request under the application gets a 404.
    if (cfg.app_socket.empty()) {
        vcam_reply_text(msg, SOUP_STATUS_NOT_FOUND, "No application is installed here.\n");
        return;
    }
    // Made once and kept until vcam_web_stop. Its remote-connectable makes every connection go to
    // the application's Unix socket, whatever the host, with a ten-second timeout.
    if (cam->app_session == nullptr) {
        g_autoptr(GSocketAddress) addr = g_unix_socket_address_new(cfg.app_socket.c_str());
        cam->app_session =
            soup_session_new_with_options("remote-connectable", addr, "timeout", 10u, nullptr);
    }
    GUri *uri = soup_server_message_get_uri(msg);
    g_autoptr(GUri) target = g_uri_build(G_URI_FLAGS_ENCODED, "http", nullptr, "localhost", -1,
                                         g_uri_get_path(uri), g_uri_get_query(uri), nullptr);
    SoupMessage *out = soup_message_new_from_uri(soup_server_message_get_method(msg), target);
    SoupMessageBody *body = soup_server_message_get_request_body(msg);
    // The body and its Content-Type are copied only when the client sent one.
    if (body->length > 0) {
        g_autoptr(GBytes) bytes = soup_message_body_flatten(body);
        const char *ctype = soup_message_headers_get_one(
            soup_server_message_get_request_headers(msg), "Content-Type");
        soup_message_set_request_body_from_bytes(out, ctype, bytes);
    }
    // Paused so the server does not answer when this handler returns; on_app_reply unpauses it.
    soup_server_message_pause(msg);
    auto *f = new Forward{SOUP_SERVER_MESSAGE(g_object_ref(msg)), out, g_cancellable_new()};
    g_signal_connect(msg, "disconnected", G_CALLBACK(on_client_gone), f);
    g_signal_connect(msg, "finished", G_CALLBACK(on_client_gone), f);
    soup_session_send_and_read_async(cam->app_session, out, G_PRIORITY_DEFAULT, f->cancel,
                                     on_app_reply, f);
}

void on_local(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer data)
{
    auto *cam = static_cast<Vcam *>(data);
    const VcamConfig &cfg = cam->config;
    // Authorization comes before any path check. Admin-only access is set by the configuration.
    if (!vcam_authorized(cam, msg, cfg.app_admin_only))
        return;
    std::string prefix = "/local/" + cfg.app_id + "/";
    std::string p = path;
    // With app_id "cal", "/local/cal/x" gives rest "x" and "/local/cal" is redirected.
    // "/local/calx" and any other id get a 404, as does everything when no id is set.
    if (cfg.app_id.empty() ||
        (!p.starts_with(prefix) && p != prefix.substr(0, prefix.size() - 1))) {
        vcam_reply_text(msg, SOUP_STATUS_NOT_FOUND, "No such application.\n");
        return;
    }
    if (p.size() < prefix.size()) { // its pages name their neighbours relative to the folder
        soup_server_message_set_redirect(msg, SOUP_STATUS_MOVED_PERMANENTLY, prefix.c_str());
        return;
    }
    std::string rest = p.substr(prefix.size());
    if (!serve_package_file(cam, msg, rest))
        forward_to_app(cam, msg);
}

void on_root(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer)
{
    // This handler receives every path that no more specific handler claims; only "/" itself is
    // redirected, temporarily.
    if (!g_str_equal(path, "/")) {
        vcam_reply_text(msg, SOUP_STATUS_NOT_FOUND, "Not found.\n");
        return;
    }
    soup_server_message_set_redirect(msg, SOUP_STATUS_FOUND, "/vcam/");
}

} // namespace

void vcam_web_page(SoupServerMessage *msg, const char *path)
{
    std::string name = path;
    if (name == "/vcam" || name == "/vcam/")
        name = "/vcam/index.html";
    // Callers pass paths that begin with "/vcam". Dropping those five characters maps
    // "/vcam/app.js" to the resource "/vcam/web/app.js".
    g_autoptr(GBytes) bytes = g_resources_lookup_data(("/vcam/web" + name.substr(5)).c_str(),
                                                      G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    // A name containing "/.." is refused even if a resource with that name exists.
    if (bytes == nullptr || name.find("/..") != std::string::npos) {
        vcam_reply_text(msg, SOUP_STATUS_NOT_FOUND, "Not found.\n");
        return;
    }
    serve_bytes(msg, name.c_str(), bytes);
}

void vcam_web_add_handlers(Vcam *cam, SoupServer *server)
{
    soup_server_add_handler(server, "/local", on_local, cam, nullptr);
    soup_server_add_handler(server, "/", on_root, cam, nullptr);
}

// Aborts requests still waiting on the application, then clears the session and params to null, so
// a second call does nothing.
void vcam_web_stop(Vcam *cam)
{
    if (cam->app_session != nullptr)
        soup_session_abort(cam->app_session);
    g_clear_object(&cam->app_session);
    g_clear_pointer(&cam->params, vd_parameter_free);
}
