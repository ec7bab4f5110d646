/* A camera's life: vcam_new starts its servers (the PTZ interface on its TCP port, the device's
 * web server on its unix socket) on a thread of their own with its own main context, so they
 * answer while the caller's thread blocks (a test calling the synchronous client, or a program's
 * tick); vcam_free stops them. Here too: the accounts' Digest domain, the request log's hooks,
 * the keep-alive workaround and the listener's part of the faults. Server objects are touched
 * only on the server thread.
 */

#include "vcam_private.h"

#include "platform/vd_platform.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

extern "C" void vcam_web_register_resource(void);

namespace
{

constexpr const char *REALM = "vcam";

char *on_digest(SoupAuthDomain *domain, SoupServerMessage *msg, const char *user, gpointer data)
{
    auto *cam = static_cast<Vcam *>(data);
    g_object_set_data_full(G_OBJECT(msg), "vcam-user", g_strdup(user), g_free);
    if (vcam_fault_locked_out(cam, msg))
        return nullptr; // the account is locked: even its right password is refused
    for (const auto &a : cam->config.accounts)
        if (a.user == user)
            return soup_auth_domain_digest_encode_password(user, soup_auth_domain_get_realm(domain),
                                                           a.password.c_str());
    return nullptr;
}

constexpr const char *ARRIVED_KEY = "vcam-arrived-us";

/* When a request's head has come: request-started comes as soon as a kept-alive connection
 * waits for its next request. */
void on_got_headers(SoupServerMessage *msg, gpointer)
{
    auto *arrived = g_new(gint64, 1);
    *arrived = g_get_real_time();
    g_object_set_data_full(G_OBJECT(msg), ARRIVED_KEY, arrived, g_free);
}

void on_request_started(SoupServer *, SoupServerMessage *msg, gpointer data)
{
    g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), nullptr);
    auto *cam = static_cast<Vcam *>(data);
    VcamLocked l(cam);
    cam->in_flight++;
}

void on_request_done(SoupServer *, SoupServerMessage *, gpointer data)
{
    auto *cam = static_cast<Vcam *>(data);
    VcamLocked l(cam);
    cam->in_flight--;
    g_cond_broadcast(&cam->log_cond);
}

/* libsoup 3.2 keeps a kept-alive connection open for good once its client has closed it (the
 * client's end waits in FIN-WAIT-2, ours in CLOSE_WAIT). So after each request the connection is
 * watched: when its socket turns readable and a peek finds the end of the stream, the socket is
 * closed here, and libsoup, finding it closed, lets the connection go. Data to read is the next
 * request, libsoup's to read: the watch ends, and begins again after that request. */
gboolean on_peer_event(GSocket *sock, GIOCondition, gpointer)
{
    char c;
    gssize n = g_socket_is_closed(sock)
                   ? 1 // libsoup closed it itself
                   : recv(g_socket_get_fd(sock), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return G_SOURCE_CONTINUE;
    g_object_set_data(G_OBJECT(sock), "vcam-peer-watch", nullptr);
    if (n == 0)
        g_socket_close(sock, nullptr);
    return G_SOURCE_REMOVE;
}

void watch_peer(Vcam *cam, SoupServerMessage *msg)
{
    GSocket *sock = soup_server_message_get_socket(msg);
    if (sock == nullptr || g_socket_is_closed(sock) ||
        g_object_get_data(G_OBJECT(sock), "vcam-peer-watch") != nullptr)
        return;
    GSource *src =
        g_socket_create_source(sock, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), nullptr);
    g_source_set_callback(src, G_SOURCE_FUNC(on_peer_event), nullptr, nullptr);
    g_source_attach(src, cam->context);
    g_object_set_data(G_OBJECT(sock), "vcam-peer-watch", src);
    g_source_unref(src); // the context holds it, and it holds the socket
}

/* Requests to the PTZ interface go to the request log once answered. */
void log_request(Vcam *cam, SoupServerMessage *msg)
{
    GUri *uri = soup_server_message_get_uri(msg);
    if (!g_str_equal(g_uri_get_path(uri), VCAM_PTZ_PATH))
        return;
    VcamRequest r;
    r.time_us = g_get_real_time();
    auto *arrived = static_cast<const gint64 *>(g_object_get_data(G_OBJECT(msg), ARRIVED_KEY));
    r.arrived_us = arrived != nullptr ? *arrived : r.time_us;
    auto *user = static_cast<const char *>(g_object_get_data(G_OBJECT(msg), "vcam-user"));
    r.user = user != nullptr ? user : "";
    r.query = g_uri_get_query(uri) != nullptr ? g_uri_get_query(uri) : "";
    r.status = soup_server_message_get_status(msg);
    r.login = soup_message_headers_get_one(soup_server_message_get_request_headers(msg),
                                           "Authorization") != nullptr;
    GSocketAddress *remote = soup_server_message_get_remote_address(msg);
    r.client_port = G_IS_INET_SOCKET_ADDRESS(remote)
                        ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote))
                        : 0;
    vcam_log_request(cam, std::move(r));
}

void on_request_read(SoupServer *, SoupServerMessage *msg, gpointer cam)
{
    vcam_fault_on_request_read(static_cast<Vcam *>(cam), msg);
}

void on_request_finished(SoupServer *server, SoupServerMessage *msg, gpointer cam)
{
    log_request(static_cast<Vcam *>(cam), msg);
    watch_peer(static_cast<Vcam *>(cam), msg);
    on_request_done(server, msg, cam);
}

gboolean listen_now(Vcam *cam, GError **error)
{
    const VcamConfig &cfg = cam->config;
    g_autoptr(GInetAddress) ia = g_inet_address_new_from_string(cfg.address.c_str());
    if (ia == nullptr) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "bad address %s",
                    cfg.address.c_str());
        return FALSE;
    }
    g_autoptr(GSocketAddress) sa = g_inet_socket_address_new(ia, cfg.port);
    if (!soup_server_listen(cam->ptz, sa, static_cast<SoupServerListenOptions>(0), error)) {
        g_prefix_error(error, "listening on %s:%u: ", cfg.address.c_str(), cfg.port);
        return FALSE;
    }
    return TRUE;
}

/* Basic, for the clients that speak only Basic: the same accounts, the password compared as it
 * is stored. */
gboolean on_basic(SoupAuthDomain *, SoupServerMessage *msg, const char *user, const char *password,
                  gpointer data)
{
    auto *cam = static_cast<Vcam *>(data);
    for (const auto &a : cam->config.accounts) {
        if (a.user == user && a.password == password) {
            g_object_set_data_full(G_OBJECT(msg), "vcam-user", g_strdup(user), g_free);
            return TRUE;
        }
    }
    return FALSE;
}

void add_basic_domain(Vcam *cam, SoupServer *srv)
{
    SoupAuthDomain *domain = soup_auth_domain_basic_new("realm", REALM, nullptr);
    soup_auth_domain_basic_set_auth_callback(domain, on_basic, cam, nullptr);
    soup_auth_domain_add_path(domain, "/");
    soup_server_add_auth_domain(srv, domain);
    g_object_unref(domain);
}

/* A server with the device's accounts and every handler; the PTZ interface and the web server
 * differ only in where they listen. */
SoupServer *new_server(Vcam *cam)
{
    SoupServer *srv = soup_server_new("server-header", "vcam ", nullptr);
    if (!cam->config.accounts.empty()) {
        SoupAuthDomain *domain = soup_auth_domain_digest_new("realm", REALM, nullptr);
        soup_auth_domain_digest_set_auth_callback(domain, on_digest, cam, nullptr);
        soup_auth_domain_add_path(domain, "/");
        soup_server_add_auth_domain(srv, domain);
        g_object_unref(domain);
        if (cam->config.basic_auth)
            add_basic_domain(cam, srv);
    }
    soup_server_add_handler(srv, VCAM_PTZ_PATH, vcam_on_ptz, cam, nullptr);
    soup_server_add_handler(srv, VCAM_SNAPSHOT_PATH, vcam_on_snapshot, cam, nullptr);
    soup_server_add_handler(srv, "/vcam", vcam_on_control, cam, nullptr);
    vcam_web_add_handlers(cam, srv);
    g_signal_connect(srv, "request-started", G_CALLBACK(on_request_started), cam);
    g_signal_connect(srv, "request-finished", G_CALLBACK(on_request_finished), cam);
    g_signal_connect(srv, "request-aborted", G_CALLBACK(on_request_done), cam);
    g_signal_connect(srv, "request-read", G_CALLBACK(on_request_read), cam);
    return srv;
}

/* Start-up hand-shake between vcam_new and the server thread. */
struct Startup {
    Vcam *cam;
    GMutex lock;
    GCond cond;
    bool ready = false;
    GError *error = nullptr;
};

void start_servers(Startup *start)
{
    Vcam *cam = start->cam;
    GError *error = nullptr;
    bool ok = true;
    if (cam->config.port != 0) {
        cam->ptz = new_server(cam);
        ok = listen_now(cam, &error);
    }
    if (ok && !cam->config.web_socket.empty()) {
        cam->web = new_server(cam);
        ok = vd_platform_listen_unix(cam->web, cam->config.web_socket, &error);
    }
    g_mutex_lock(&start->lock);
    start->ready = true;
    start->error = error;
    g_cond_signal(&start->cond);
    g_mutex_unlock(&start->lock);
}

void stop_servers(Vcam *cam)
{
    vcam_snapshot_stop(cam);
    vcam_release_held(cam);
    vcam_release_late(cam);
    vcam_scenario_stop_timer(cam);
    vcam_web_stop(cam);
    if (cam->restart_timer != nullptr) {
        g_source_destroy(cam->restart_timer);
        g_clear_pointer(&cam->restart_timer, g_source_unref);
    }
    for (SoupServer **srv : {&cam->ptz, &cam->web}) {
        if (*srv != nullptr)
            soup_server_disconnect(*srv);
        g_clear_object(srv);
    }
    if (!cam->config.web_socket.empty())
        unlink(cam->config.web_socket.c_str());
    // Let closed connections finish their clean-up before the context goes.
    while (g_main_context_iteration(cam->context, FALSE))
        ;
}

gpointer server_main(gpointer data)
{
    auto *start = static_cast<Startup *>(data);
    Vcam *cam = start->cam;
    g_main_context_push_thread_default(cam->context);
    start_servers(start); // `start` is gone once it has said so
    g_main_loop_run(cam->loop);
    stop_servers(cam);
    g_main_context_pop_thread_default(cam->context);
    return nullptr;
}

} // namespace

bool vcam_listen_for_fault(Vcam *cam, VcamFault fault, GError **error)
{
    if (cam->ptz == nullptr || fault == VCAM_FAULT_REFUSED)
        return true;
    GSList *listeners = soup_server_get_listeners(cam->ptz);
    g_slist_free(listeners);
    if (listeners != nullptr)
        return true;
    if (listen_now(cam, error))
        return true;
    VcamLocked l(cam);
    cam->fault = VCAM_FAULT_REFUSED;
    cam->fault_delay = 0;
    return false;
}

bool vcam_apply_fault(Vcam *cam, VcamFault fault, GError **error)
{
    if (fault != VCAM_FAULT_HANG)
        vcam_release_held(cam);
    if (cam->ptz != nullptr && fault == VCAM_FAULT_REFUSED)
        soup_server_disconnect(cam->ptz);
    if (cam->ptz != nullptr && fault == VCAM_FAULT_RESTART) {
        vcam_restart_ptz(cam, vcam_fault_parameter(cam));
        return true;
    }
    return vcam_listen_for_fault(cam, fault, error);
}

void vcam_restart_ptz(Vcam *cam, double seconds)
{
    soup_server_disconnect(cam->ptz); // the listener and every connection
    if (cam->restart_timer != nullptr) {
        g_source_destroy(cam->restart_timer);
        g_source_unref(cam->restart_timer);
    }
    cam->restart_timer = g_timeout_source_new(static_cast<guint>(seconds * 1000));
    g_source_set_callback(
        cam->restart_timer,
        [](gpointer data) -> gboolean {
            auto *cam = static_cast<Vcam *>(data);
            g_clear_pointer(&cam->restart_timer, g_source_unref);
            g_autoptr(GError) error = nullptr;
            if (!vcam_listen_for_fault(cam, VCAM_FAULT_NONE, &error)) // unless another fault did
                g_warning("%s", error->message); // and the camera's fault says refused
            return G_SOURCE_REMOVE;
        },
        cam, nullptr);
    g_source_attach(cam->restart_timer, cam->context);
}

void vcam_cut_connection(Vcam *cam, SoupServerMessage *msg, const std::string &raw, guint status)
{
    if (status != 0)
        soup_server_message_set_status(msg, status, nullptr);
    log_request(cam, msg); // libsoup reports nothing of a message whose connection was taken
    GSocket *sock = soup_server_message_get_socket(msg);
    g_autoptr(GSocket) held = sock != nullptr ? G_SOCKET(g_object_ref(sock)) : nullptr;
    g_autoptr(GIOStream) stream = soup_server_message_steal_connection(msg);
    if (stream != nullptr) {
        GOutputStream *out = g_io_stream_get_output_stream(stream);
        g_output_stream_write_all(out, raw.data(), raw.size(), nullptr, nullptr, nullptr);
        g_output_stream_flush(out, nullptr, nullptr);
    }
    // Shut down whatever else holds the socket, so that the client sees the end now.
    if (held != nullptr && !g_socket_is_closed(held))
        g_socket_shutdown(held, TRUE, TRUE, nullptr);
    if (stream != nullptr)
        g_io_stream_close(stream, nullptr, nullptr);
    on_request_done(nullptr, msg, cam);
}

void vcam_on_server_thread(Vcam *cam, const std::function<void()> &job)
{
    struct Job {
        const std::function<void()> *f;
        GMutex lock;
        GCond cond;
        bool done = false;
    } j{&job, {}, {}};
    g_mutex_init(&j.lock);
    g_cond_init(&j.cond);
    g_main_context_invoke(
        cam->context,
        [](gpointer data) -> gboolean {
            auto *j = static_cast<Job *>(data);
            (*j->f)();
            g_mutex_lock(&j->lock);
            j->done = true;
            g_cond_signal(&j->cond);
            g_mutex_unlock(&j->lock);
            return G_SOURCE_REMOVE;
        },
        &j);
    g_mutex_lock(&j.lock);
    while (!j.done)
        g_cond_wait(&j.cond, &j.lock);
    g_mutex_unlock(&j.lock);
    g_cond_clear(&j.cond);
    g_mutex_clear(&j.lock);
}

Vcam *vcam_new(const VcamConfig &config, GError **error)
{
    static gsize registered = 0; // the page's files, once per process
    if (g_once_init_enter(&registered)) {
        vcam_web_register_resource();
        g_once_init_leave(&registered, 1);
    }
    const VcamLensProfile *profile = vcam_lens_profile(config.lenses.c_str());
    if (profile == nullptr) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "unknown lens profile %s (%s)",
                    config.lenses.c_str(), vcam_lens_profile_names());
        return nullptr;
    }
    const VcamScene *scene = vcam_scene(config.scene.c_str());
    if (scene == nullptr) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "unknown scene %s (%s)",
                    config.scene.c_str(), vcam_scene_names());
        return nullptr;
    }
    auto *cam = new Vcam(config, profile, scene);
    cam->context = g_main_context_new();
    cam->loop = g_main_loop_new(cam->context, FALSE);
    Startup start{cam, {}, {}};
    g_mutex_init(&start.lock);
    g_cond_init(&start.cond);
    cam->thread = g_thread_new("vcam", server_main, &start);
    g_mutex_lock(&start.lock);
    while (!start.ready)
        g_cond_wait(&start.cond, &start.lock);
    g_mutex_unlock(&start.lock);
    g_cond_clear(&start.cond);
    g_mutex_clear(&start.lock);
    if (start.error != nullptr) {
        vcam_free(cam);
        g_propagate_error(error, start.error);
        return nullptr;
    }
    return cam;
}

VcamPtr vcam_start(const VcamConfig &config, GError **error)
{
    return VcamPtr(vcam_new(config, error));
}

void vcam_free(Vcam *cam)
{
    if (cam == nullptr)
        return;
    g_main_context_invoke(
        cam->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(loop));
            return G_SOURCE_REMOVE;
        },
        cam->loop);
    g_thread_join(cam->thread);
    g_clear_pointer(&cam->loop, g_main_loop_unref);
    g_clear_pointer(&cam->context, g_main_context_unref);
    delete cam;
}
