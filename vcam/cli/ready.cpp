/* The camera's word that it is up: asked over the program's socket with HTTP/1.0, retried every
 * 50 ms. Main thread only. */
#include "cli/ready.h"

#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <cstdlib>

namespace
{

void ask(Ready *r);

/* Asks again in a moment; the connection of this try goes. */
void ask_again(Ready *r)
{
    r->asking = false;
    g_clear_object(&r->conn);
    if (g_cancellable_is_cancelled(r->cancel))
        return;
    r->retry = g_timeout_add_once(
        50,
        [](gpointer d) {
            static_cast<Ready *>(d)->retry = 0;
            ask(static_cast<Ready *>(d));
        },
        r);
}

gboolean say_ready(gpointer data)
{
    auto *r = static_cast<Ready *>(data);
    r->retry = 0;
    if (write(r->fd, "ready\n", 6) != 6) {
        // whoever waited is gone: nothing to tell
    }
    close(r->fd);
    r->fd = -1;
    return G_SOURCE_REMOVE;
}

/* Whether the reply means the program is up. */
bool is_up(Ready *r, const std::string &reply)
{
    bool up = (reply.starts_with("HTTP/1.1 200") || reply.starts_with("HTTP/1.0 200")) &&
              reply.find("state='starting'") == std::string::npos;
    if (r->first_answer == 0)
        r->first_answer = g_get_monotonic_time();
    return up || g_get_monotonic_time() - r->first_answer > 5 * G_USEC_PER_SEC;
}

void on_reply(GObject *in, GAsyncResult *res, gpointer data)
{
    auto *r = static_cast<Ready *>(data);
    gsize len = 0;
    if (!g_input_stream_read_all_finish(G_INPUT_STREAM(in), res, &len, nullptr) || len == 0 ||
        !is_up(r, std::string(r->reply, len))) {
        ask_again(r);
        return;
    }
    r->asking = false;
    g_clear_object(&r->conn);
    // The lines the program wrote before it answered go out first: they are in its pipe,
    // whose reads run at a higher priority than this.
    r->retry = g_idle_add_full(G_PRIORITY_LOW, say_ready, r, nullptr);
}

void on_sent(GObject *out, GAsyncResult *res, gpointer data)
{
    auto *r = static_cast<Ready *>(data);
    if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(out), res, nullptr, nullptr)) {
        ask_again(r);
        return;
    }
    // HTTP/1.0: the reply ends with the connection.
    g_input_stream_read_all_async(g_io_stream_get_input_stream(G_IO_STREAM(r->conn)), r->reply,
                                  sizeof r->reply, G_PRIORITY_DEFAULT, r->cancel, on_reply, r);
}

void on_connected(GObject *client, GAsyncResult *res, gpointer data)
{
    auto *r = static_cast<Ready *>(data);
    r->conn = g_socket_client_connect_finish(G_SOCKET_CLIENT(client), res, nullptr);
    if (r->conn == nullptr) {
        ask_again(r);
        return;
    }
    g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(r->conn)),
                                    r->request.data(), r->request.size(), G_PRIORITY_DEFAULT,
                                    r->cancel, on_sent, r);
}

void ask(Ready *r)
{
    g_autoptr(GSocketClient) client = g_socket_client_new();
    g_socket_client_set_timeout(client, 2);
    g_autoptr(GSocketAddress) addr = g_unix_socket_address_new(r->socket_path.c_str());
    r->asking = true;
    g_socket_client_connect_async(client, G_SOCKET_CONNECTABLE(addr), r->cancel, on_connected, r);
}

} // namespace

void ready_start(Ready &r, const std::string &app_socket, const std::string &app_id)
{
    const char *fd = g_getenv("VCAM_READY_FD");
    r.fd = fd != nullptr ? atoi(fd) : -1;
    if (r.fd <= 2) {
        r.fd = -1;
        return;
    }
    r.socket_path = app_socket;
    r.request = "GET /local/" + app_id + "/status HTTP/1.0\r\nHost: localhost\r\n\r\n";
    r.cancel = g_cancellable_new();
    ask(&r);
}

void ready_stop(Ready &r)
{
    if (r.cancel == nullptr)
        return;
    g_cancellable_cancel(r.cancel);
    if (r.retry != 0)
        g_source_remove(r.retry);
    while (r.asking)
        g_main_context_iteration(nullptr, TRUE);
    if (r.fd >= 0)
        close(r.fd);
    g_clear_object(&r.conn);
    g_clear_object(&r.cancel);
}
