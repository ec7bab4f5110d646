/* The camera's web page on a port of the host. Main thread only. */
#include "cli/forward.h"

#include <gio/gunixsocketaddress.h>

#include <cstdio>
#include <string>

namespace
{

/* A browser's connection joined to the camera's web server socket, one direction per Pump.
 * When either side stops sending, both are closed at once: HTTP clients do not half-close, and
 * a server that keeps an idle connection open after its client left (libsoup 3.2 does) must
 * not keep the browser's side waiting in FIN-WAIT-2. */
struct Link;
struct Pump {
    Link *link;
    GInputStream *in;
    GOutputStream *out;
    char buf[16384];
};
struct Link {
    GSocketConnection *browser, *camera;
    Pump up, down; // browser to camera, camera to browser
    int running = 2;
    GCancellable *cancel;
};

void pump_read(Pump *p);

void pump_done(Pump *p)
{
    Link *l = p->link;
    g_cancellable_cancel(l->cancel); // the other direction ends too
    if (--l->running > 0)
        return;
    g_io_stream_close(G_IO_STREAM(l->browser), nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(l->camera), nullptr, nullptr);
    g_object_unref(l->browser);
    g_object_unref(l->camera);
    g_object_unref(l->cancel);
    delete l;
}

void on_pump_written(GObject *out, GAsyncResult *res, gpointer data)
{
    auto *p = static_cast<Pump *>(data);
    if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(out), res, nullptr, nullptr)) {
        pump_done(p);
        return;
    }
    pump_read(p);
}

void on_pump_read(GObject *in, GAsyncResult *res, gpointer data)
{
    auto *p = static_cast<Pump *>(data);
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(in), res, nullptr);
    if (n <= 0) {
        pump_done(p);
        return;
    }
    g_output_stream_write_all_async(p->out, p->buf, static_cast<gsize>(n), G_PRIORITY_DEFAULT,
                                    p->link->cancel, on_pump_written, p);
}

void pump_read(Pump *p)
{
    g_input_stream_read_async(p->in, p->buf, sizeof p->buf, G_PRIORITY_DEFAULT, p->link->cancel,
                              on_pump_read, p);
}

gboolean on_incoming(GSocketService *, GSocketConnection *conn, GObject *, gpointer data)
{
    auto *socket_path = static_cast<const std::string *>(data);
    g_autoptr(GSocketClient) client = g_socket_client_new();
    g_autoptr(GSocketAddress) addr = g_unix_socket_address_new(socket_path->c_str());
    GSocketConnection *web =
        g_socket_client_connect(client, G_SOCKET_CONNECTABLE(addr), nullptr, nullptr);
    if (web == nullptr)
        return TRUE; // not up yet: the browser sees a closed connection and tries again
    auto *l = new Link;
    l->browser = G_SOCKET_CONNECTION(g_object_ref(conn));
    l->camera = web;
    l->cancel = g_cancellable_new();
    GIOStream *b = G_IO_STREAM(l->browser), *c = G_IO_STREAM(l->camera);
    l->up = {l, g_io_stream_get_input_stream(b), g_io_stream_get_output_stream(c), {}};
    l->down = {l, g_io_stream_get_input_stream(c), g_io_stream_get_output_stream(b), {}};
    pump_read(&l->up);
    pump_read(&l->down);
    return TRUE;
}

/* The inode of a socket listening on the port (any address, IPv4 or IPv6) in this network
 * namespace, from /proc/net; 0 when there is none. */
unsigned long listener_inode(guint port)
{
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        g_autofree char *text = nullptr;
        if (!g_file_get_contents(table, &text, nullptr, nullptr))
            continue;
        g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
        for (char **l = lines; *l != nullptr; l++) {
            unsigned local_port = 0, state = 0;
            unsigned long inode = 0;
            if (sscanf(
                    *l,
                    " %*u: %*[0-9A-Fa-f]:%X %*[0-9A-Fa-f]:%*X %X %*X:%*X %*X:%*X %*X %*u %*u %lu",
                    &local_port, &state, &inode) == 3 &&
                local_port == port && state == 0x0A /* LISTEN */ && inode != 0)
                return inode;
        }
    }
    return 0;
}

/* Whether the process has the socket open; false when it cannot be seen (another user's). */
bool holds_socket(const char *pid, const std::string &socket)
{
    std::string fds = std::string("/proc/") + pid + "/fd";
    g_autoptr(GDir) d = g_dir_open(fds.c_str(), 0, nullptr);
    for (const char *fd = d != nullptr ? g_dir_read_name(d) : nullptr; fd != nullptr;
         fd = g_dir_read_name(d)) {
        g_autofree char *target = g_file_read_link((fds + "/" + fd).c_str(), nullptr);
        if (target != nullptr && socket == target)
            return true;
    }
    return false;
}

/* "process 123, vcam" for the process that listens on the port, or "" when none can be seen. */
std::string port_holder(guint port)
{
    unsigned long inode = listener_inode(port);
    if (inode == 0)
        return "";
    std::string socket = "socket:[" + std::to_string(inode) + "]";
    g_autoptr(GDir) proc = g_dir_open("/proc", 0, nullptr);
    for (const char *pid = proc != nullptr ? g_dir_read_name(proc) : nullptr; pid != nullptr;
         pid = g_dir_read_name(proc)) {
        if (!g_ascii_isdigit(*pid) || !holds_socket(pid, socket))
            continue;
        g_autofree char *comm = nullptr;
        g_file_get_contents((std::string("/proc/") + pid + "/comm").c_str(), &comm, nullptr,
                            nullptr);
        return std::string("process ") + pid + ", " + (comm != nullptr ? g_strchomp(comm) : "?");
    }
    return "";
}

} // namespace

GSocketService *forward_listen(guint port, GError **error)
{
    g_autoptr(GSocketService) service = g_socket_service_new();
    g_autoptr(GInetAddress) lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    g_autoptr(GSocketAddress) sa = g_inet_socket_address_new(lo, port);
    g_autoptr(GError) local = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), sa, G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, &local)) {
        std::string holder = port_holder(port);
        std::string held = holder.empty() ? "" : "held by " + holder + "; ";
        g_set_error(error, local->domain, local->code,
                    "cannot listen on 127.0.0.1:%u: %s (%schoose another with --port)", port,
                    local->message, held.c_str());
        return nullptr;
    }
    return static_cast<GSocketService *>(g_steal_pointer(&service));
}

void forward_start(GSocketService *service, const std::string *socket_path)
{
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming),
                     const_cast<std::string *>(socket_path));
    g_socket_service_start(service);
}
