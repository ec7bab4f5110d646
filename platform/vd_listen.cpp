/* The platform's unix-socket listener, shared by the HTTP stand-in and vcam's web server.
 *
 * Connections are accepted here and handed to libsoup one at a time with
 * soup_server_accept_iostream instead of soup_server_listen_socket: libsoup 3.2's own listener
 * keeps every connection that its client closes while idle, and libsoup has no time-outs. Each
 * connection here has a deadline for the phase it is in (waiting for a request's first byte,
 * reading its head, the rest of the request) and at most VD_LISTEN_MAX_CONNECTIONS are open: a
 * new one closes the least recently active. Closing is a shutdown of the socket; libsoup sees
 * the end of the stream and releases the connection, and with it the record kept here.
 */
#define G_LOG_DOMAIN "vd-platform"

#include "vd_http_private.h"
#include "vd_platform.h"

#include <gio/gunixsocketaddress.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace
{

constexpr int LISTEN_BACKLOG = 1024; // the kernel limits it to net.core.somaxconn
constexpr const char *CONNECTION_KEY = "vd-listen-connection";
constexpr const char *LISTENER_KEY = "vd-listen-listener";

std::atomic<guint> idle_ms = VD_LISTEN_IDLE_MS; // set by tests while servers run
std::atomic<guint> head_ms = VD_LISTEN_HEAD_MS;

enum class Phase { WAITING, HEAD, REQUEST };

struct Listener;

/* One accepted connection, from its accept until libsoup releases its stream. */
struct Connection {
    Listener *listener;
    GSocketConnection *stream; // held by libsoup; watched through a weak reference
    GSocket *socket;           // the stream's
    GSocketAddress *remote;    // given to libsoup: how a request finds its connection
    GSource *deadline = nullptr;
    GSource *readable = nullptr; // while waiting: the first byte of a request
    GList link{};                // in Listener::open while not shut down
    bool open = true;
};

/* Owned by its SoupServer (object data), released when the server is. */
struct Listener {
    SoupServer *server;
    GSocketService *service;
    GMainContext *context;
    GQueue open = G_QUEUE_INIT; // least recently active first
    GHashTable *all = g_hash_table_new(g_direct_hash, g_direct_equal); // not yet released
};

void clear_source(GSource **source)
{
    if (*source == nullptr)
        return;
    g_source_destroy(*source);
    g_source_unref(*source);
    *source = nullptr;
}

void unqueue(Connection *c)
{
    if (c->link.prev != nullptr || c->listener->open.head == &c->link)
        g_queue_unlink(&c->listener->open, &c->link);
    c->link.prev = c->link.next = nullptr;
}

/* Ends the connection; libsoup reads the end of the stream and lets it go. */
void shut(Connection *c)
{
    if (!c->open)
        return;
    c->open = false;
    clear_source(&c->deadline);
    clear_source(&c->readable);
    unqueue(c);
    g_socket_shutdown(c->socket, TRUE, TRUE, nullptr);
}

gboolean on_deadline(gpointer data)
{
    shut(static_cast<Connection *>(data));
    return G_SOURCE_REMOVE;
}

void set_phase(Connection *c, Phase phase);

gboolean on_readable(GSocket *, GIOCondition, gpointer data)
{
    auto *c = static_cast<Connection *>(data);
    set_phase(c, Phase::HEAD);
    return G_SOURCE_REMOVE;
}

void attach(GSource *source, Listener *l)
{
    g_source_attach(source, l->context);
}

/* Starts the phase's deadline and makes the connection the most recently active. */
void set_phase(Connection *c, Phase phase)
{
    if (!c->open)
        return;
    clear_source(&c->deadline);
    clear_source(&c->readable);
    c->deadline = g_timeout_source_new(phase == Phase::HEAD ? head_ms : idle_ms);
    g_source_set_callback(c->deadline, on_deadline, c, nullptr);
    attach(c->deadline, c->listener);
    if (phase == Phase::WAITING) {
        c->readable = g_socket_create_source(c->socket, G_IO_IN, nullptr);
        g_source_set_callback(c->readable, G_SOURCE_FUNC(on_readable), c, nullptr);
        attach(c->readable, c->listener);
    }
    unqueue(c);
    g_queue_push_tail_link(&c->listener->open, &c->link);
}

void forget(Connection *c)
{
    g_object_set_data(G_OBJECT(c->remote), CONNECTION_KEY, nullptr);
    g_object_unref(c->remote);
}

void release(Connection *c)
{
    c->open = false; // its stream is gone: no shutdown
    clear_source(&c->deadline);
    clear_source(&c->readable);
    unqueue(c);
    forget(c);
    g_hash_table_remove(c->listener->all, c);
    delete c;
}

void on_stream_gone(gpointer data, GObject *)
{
    release(static_cast<Connection *>(data));
}

/* libsoup gives a request of an accepted stream no socket, but the remote address given. */
Connection *connection_of(SoupServerMessage *msg)
{
    GSocketAddress *remote = soup_server_message_get_remote_address(msg);
    if (remote == nullptr)
        return nullptr;
    return static_cast<Connection *>(g_object_get_data(G_OBJECT(remote), CONNECTION_KEY));
}

/* libsoup keeps a connection alive only for its own listeners: one request per connection. */
void on_got_headers(SoupServerMessage *msg, gpointer)
{
    Connection *c = connection_of(msg);
    if (c == nullptr)
        return;
    set_phase(c, Phase::REQUEST);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                                 "close");
}

/* A new request on a connection: its first, or the next one on a kept-alive connection. */
void on_request_started(SoupServer *, SoupServerMessage *msg, gpointer)
{
    if (Connection *c = connection_of(msg))
        set_phase(c, Phase::WAITING);
    g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), nullptr);
}

gboolean on_incoming(GSocketService *, GSocketConnection *stream, GObject *, gpointer data)
{
    auto *l = static_cast<Listener *>(data);
    if (l->open.length >= VD_LISTEN_MAX_CONNECTIONS)
        shut(static_cast<Connection *>(l->open.head->data));

    // A unix socket's client has no address: a fresh object per connection names it.
    auto *c =
        new Connection{l, stream, g_socket_connection_get_socket(stream),
                       g_unix_socket_address_new_with_type("", 0, G_UNIX_SOCKET_ADDRESS_ANONYMOUS)};
    c->link.data = c;
    g_hash_table_add(l->all, c);
    g_object_set_data(G_OBJECT(c->remote), CONNECTION_KEY, c);
    g_object_weak_ref(G_OBJECT(stream), on_stream_gone, c);
    set_phase(c, Phase::WAITING);

    g_autoptr(GSocketAddress) local = g_socket_connection_get_local_address(stream, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!soup_server_accept_iostream(l->server, G_IO_STREAM(stream), local, c->remote, &error)) {
        g_warning("cannot serve a connection: %s", error->message);
        shut(c);
    }
    return TRUE;
}

void listener_free(gpointer data)
{
    auto *l = static_cast<Listener *>(data);
    g_socket_service_stop(l->service);
    g_socket_listener_close(G_SOCKET_LISTENER(l->service));
    g_object_unref(l->service);
    GHashTableIter it;
    gpointer key;
    g_hash_table_iter_init(&it, l->all);
    while (g_hash_table_iter_next(&it, &key, nullptr)) {
        auto *c = static_cast<Connection *>(key);
        g_object_weak_unref(G_OBJECT(c->stream), on_stream_gone, c);
        shut(c);
        forget(c);
        g_hash_table_iter_remove(&it);
        delete c;
    }
    g_hash_table_unref(l->all);
    g_main_context_unref(l->context);
    delete l;
}

} // namespace

GSocket *vd_listen_socket_of(SoupServerMessage *msg)
{
    if (GSocket *socket = soup_server_message_get_socket(msg))
        return socket;
    Connection *c = connection_of(msg);
    return c != nullptr && c->open ? c->socket : nullptr;
}

void vd_listen_testing_set_timeouts(guint idle, guint head)
{
    idle_ms = idle != 0 ? idle : VD_LISTEN_IDLE_MS;
    head_ms = head != 0 ? head : VD_LISTEN_HEAD_MS;
}

bool vd_platform_listen_unix(SoupServer *server, const std::string &path, GError **error)
{
    if (g_object_get_data(G_OBJECT(server), LISTENER_KEY) != nullptr) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "%s: the server listens already",
                    path.c_str());
        return false;
    }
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
    g_socket_set_listen_backlog(sock, LISTEN_BACKLOG);
    g_autoptr(GSocketService) service = g_socket_service_new();
    if (!bound || !g_socket_listen(sock, error) ||
        !g_socket_listener_add_socket(G_SOCKET_LISTENER(service), sock, nullptr, error)) {
        g_prefix_error(error, "%s: ", path.c_str());
        return false;
    }
    auto *l = new Listener{server, static_cast<GSocketService *>(g_steal_pointer(&service)),
                           g_main_context_ref_thread_default()};
    g_signal_connect(l->service, "incoming", G_CALLBACK(on_incoming), l);
    g_signal_connect(server, "request-started", G_CALLBACK(on_request_started), nullptr);
    g_object_set_data_full(G_OBJECT(server), LISTENER_KEY, l, listener_free);
    g_socket_service_start(l->service);
    return true;
}
