#include "helpers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <unistd.h>
#include <mutex>
#include <thread>

TempDir::TempDir()
{
    g_autoptr(GError) error = nullptr;
    g_autofree char *p = g_dir_make_tmp("tandemlens-test-XXXXXX", &error);
    if (p == nullptr)
        throw std::runtime_error(error->message);
    path = p;
}

TempDir::~TempDir()
{
    const char *argv[] = {"rm", "-rf", path.c_str(), nullptr};
    g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                 nullptr, nullptr, nullptr, nullptr);
}

std::string TempDir::file(const char *name) const
{
    return path + "/" + name;
}

void write_file(const std::string &path, const std::string &text)
{
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), &error))
        throw std::runtime_error(error->message);
}

std::string read_file(const std::string &path)
{
    g_autofree char *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &text, &len, nullptr))
        return "";
    return std::string(text, len);
}

std::string parameter_file(const std::string &start, const std::string &end,
                           const std::string &user, const std::string &pass,
                           const std::string &gate)
{
    return "# device parameters\n[root.PTZ.Support.S2]\nAbsoluteZoom=" + gate +
           "\n\n[root.tandemlens]\nStartZoom=" + start + "\nEndZoom=" + end +
           "\nPTZUsername=" + user + "\nPTZPassword=" + pass + "\n";
}

/* ---- Child ---- */

struct Child::Impl {
    GSubprocess *proc = nullptr;
    std::thread reader;
    std::mutex lock;
    std::condition_variable changed;
    std::string out;
    bool eof = false;
};

Child::Child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
             bool own_group)
    : impl(new Impl)
{
    g_autoptr(GSubprocessLauncher) launcher =
        g_subprocess_launcher_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                G_SUBPROCESS_FLAGS_STDERR_MERGE));
    if (own_group)
        g_subprocess_launcher_set_child_setup(
            launcher, [](gpointer) { setpgid(0, 0); }, nullptr, nullptr);
    for (const auto &kv : env) {
        auto eq = kv.find('=');
        g_subprocess_launcher_setenv(launcher, kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(),
                                     TRUE);
    }
    std::vector<const char *> args;
    for (const auto &a : argv)
        args.push_back(a.c_str());
    args.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    impl->proc = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
    if (impl->proc == nullptr) {
        std::string msg = error->message;
        delete impl;
        throw std::runtime_error("cannot start " + argv[0] + ": " + msg);
    }
    GInputStream *in = g_subprocess_get_stdout_pipe(impl->proc);
    impl->reader = std::thread([this, in] {
        char buf[4096];
        for (;;) {
            gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
            std::lock_guard<std::mutex> g(impl->lock);
            if (n <= 0) {
                impl->eof = true;
                impl->changed.notify_all();
                return;
            }
            impl->out.append(buf, static_cast<size_t>(n));
            impl->changed.notify_all();
        }
    });
}

Child::~Child()
{
    if (g_subprocess_get_identifier(impl->proc) != nullptr) { // not reaped yet
        g_subprocess_force_exit(impl->proc);
        g_subprocess_wait(impl->proc, nullptr, nullptr);
    }
    impl->reader.join();
    g_object_unref(impl->proc);
    delete impl;
}

size_t Child::wait_for(const std::string &text, std::chrono::milliseconds timeout, size_t from)
{
    std::unique_lock<std::mutex> g(impl->lock);
    size_t at = std::string::npos;
    impl->changed.wait_for(g, timeout, [&] {
        at = impl->out.find(text, from);
        return at != std::string::npos || impl->eof;
    });
    at = impl->out.find(text, from);
    return at == std::string::npos ? at : at + text.size();
}

std::string Child::output()
{
    std::lock_guard<std::mutex> g(impl->lock);
    return impl->out;
}

void Child::signal(int sig)
{
    g_subprocess_send_signal(impl->proc, sig);
}

void Child::signal_group(int sig)
{
    const char *id = g_subprocess_get_identifier(impl->proc);
    if (id != nullptr)
        kill(-static_cast<pid_t>(atoi(id)), sig);
}

int Child::wait_exit(std::chrono::milliseconds timeout)
{
    {
        std::unique_lock<std::mutex> g(impl->lock);
        impl->changed.wait_for(g, timeout, [&] { return impl->eof; });
    }
    // The output closes at exit; give the process itself the same time to be reaped. The wait
    // runs on a private context with a timer rather than a cancellable: GLib disconnects a wait's
    // "cancelled" handler when the wait's task is finalized, possibly on its worker thread, and a
    // cancel racing that finalization refs a dead object.
    g_autoptr(GMainContext) context = g_main_context_new();
    g_main_context_push_thread_default(context);
    bool reaped = false, late = false;
    g_subprocess_wait_async(
        impl->proc, nullptr,
        [](GObject *, GAsyncResult *, gpointer done) { *static_cast<bool *>(done) = true; },
        &reaped);
    GSource *timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) {
            *static_cast<bool *>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    g_source_attach(timer, context);
    while (!reaped && !late)
        g_main_context_iteration(context, TRUE);
    bool exited = reaped;
    if (!exited)
        g_subprocess_force_exit(impl->proc);
    while (!reaped) // the wait's task must end before its context goes
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_main_context_pop_thread_default(context);
    if (!exited)
        return -1;
    if (!g_subprocess_get_if_exited(impl->proc))
        return 128 + g_subprocess_get_term_sig(impl->proc);
    return g_subprocess_get_exit_status(impl->proc);
}

/* ---- The simulated camera ---- */

const std::string PTZ_USER = "operator";
const std::string PTZ_PASS = "s3cr3t-Pa55";

std::unique_ptr<Child> serve_vcam(const TempDir &dir)
{
    write_file(dir.file("pw"), PTZ_PASS + "\n");
    auto vcam = std::make_unique<Child>(std::vector<std::string>{
        VCAM_BIN, "serve", "--user", PTZ_USER, "--password-file", dir.file("pw")});
    if (vcam->wait_for("vcam: listening on") == std::string::npos)
        throw std::runtime_error("vcam serve did not come up:\n" + vcam->output());
    return vcam;
}

/* ---- SyslogSink ---- */

struct SyslogSink::Impl {
    GSocket *sock = nullptr;
    GCancellable *cancel = nullptr;
    std::thread reader;
    std::mutex lock;
    std::condition_variable changed;
    std::string text;
};

SyslogSink::SyslogSink() : impl(new Impl)
{
    // Only inside the private namespace is /dev/log ours to take.
    if (g_strcmp0(g_getenv("NETNS_RUN"), "1") != 0)
        throw std::runtime_error("run the tests through vcam/netns-run (ctest does)");
    g_autoptr(GError) error = nullptr;
    impl->sock = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_DATAGRAM,
                              G_SOCKET_PROTOCOL_DEFAULT, &error);
    g_autoptr(GSocketAddress) addr = g_unix_socket_address_new("/dev/log");
    if (impl->sock == nullptr || !g_socket_bind(impl->sock, addr, TRUE, &error)) {
        std::string msg = error->message;
        g_clear_object(&impl->sock);
        delete impl;
        throw std::runtime_error("cannot bind /dev/log: " + msg);
    }
    impl->cancel = g_cancellable_new();
    impl->reader = std::thread([this] {
        char buf[8192];
        for (;;) {
            gssize n = g_socket_receive(impl->sock, buf, sizeof buf, impl->cancel, nullptr);
            if (n < 0)
                return;
            std::lock_guard<std::mutex> g(impl->lock);
            impl->text.append(buf, static_cast<size_t>(n));
            impl->text += '\n';
            impl->changed.notify_all();
        }
    });
}

SyslogSink::~SyslogSink()
{
    g_cancellable_cancel(impl->cancel);
    impl->reader.join();
    g_socket_close(impl->sock, nullptr);
    g_object_unref(impl->sock);
    g_object_unref(impl->cancel);
    unlink("/dev/log");
    delete impl;
}

std::string SyslogSink::text()
{
    std::lock_guard<std::mutex> g(impl->lock);
    return impl->text;
}

bool SyslogSink::wait_for(const std::string &text, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(impl->lock);
    return impl->changed.wait_for(g, timeout,
                                  [&] { return impl->text.find(text) != std::string::npos; });
}

/* ---- HTTP ---- */

static size_t collect(char *data, size_t size, size_t n, void *user)
{
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

static HttpReply perform(CURL *c)
{
    HttpReply r;
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    if (curl_easy_perform(c) == CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
        char *ct = nullptr;
        curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
        r.content_type = ct != nullptr ? ct : "";
    }
    curl_easy_cleanup(c);
    return r;
}

HttpReply http_get(const std::string &url, const std::string &user, const std::string &pass)
{
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (!user.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
        curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, pass.c_str());
    }
    return perform(c);
}

HttpReply http_unix(const std::string &socket, const std::string &url, const std::string *form_body)
{
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
    if (form_body != nullptr) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, form_body->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form_body->size()));
    }
    return perform(c);
}

size_t count_of(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        n++;
    return n;
}
