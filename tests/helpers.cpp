/*
 * Provides the GoogleTest side of the harness. Set-up wrappers turn each GError into
 * std::runtime_error, so a broken set-up ends the test. serve_vcam starts the simulated camera and
 * waits for its listening line. SyslogSink binds /dev/log, and its reader thread appends each
 * datagram to a shared text under a mutex that wait_for sleeps on. A small libcurl client backs
 * program_status, which the tick and status pollers call repeatedly over the program's unix
 * socket.
 */
#include "helpers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

void write_file(const std::string &path, const std::string &text)
{
    g_autoptr(GError) error = nullptr;
    if (!file_write(path, text, &error))
        throw std::runtime_error(error->message);
}

void write_params(const std::string &dir, const std::string &text)
{
    g_autoptr(GError) error = nullptr;
    if (!params_write(dir, text, &error))
        throw std::runtime_error(error->message);
}

ChildPtr start_child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                     bool own_group)
{
    g_autoptr(GError) error = nullptr;
    ChildOptions opts;
    opts.argv = argv;
    opts.env = env;
    opts.own_group = own_group;
    ChildPtr child = child_start(opts, &error);
    if (!child)
        throw std::runtime_error(error->message);
    return child;
}

ChildPtr start_program(const ProgramOptions &opts)
{
    g_autoptr(GError) error = nullptr;
    ChildPtr app = program_start(opts, &error);
    if (!app)
        throw std::runtime_error(error->message);
    return app;
}

ChildPtr start_program(const std::string &dir, const std::string &ready)
{
    ProgramOptions opts;
    opts.dir = dir;
    opts.ready_line = ready;
    return start_program(opts);
}

/* ---- The simulated camera ---- */

const std::string PTZ_USER = "operator";
const std::string PTZ_PASS = "s3cr3t-Pa55";

ChildPtr serve_vcam(const TempDir &dir)
{
    // The password goes into a file with a trailing newline, and vcam is given its path.
    write_file(dir.file("pw"), PTZ_PASS + "\n");
    ChildPtr vcam =
        start_child({VCAM_BIN, "serve", "--user", PTZ_USER, "--password-file", dir.file("pw")});
    // npos means the listening line never appeared within the default wait, so vcam's output goes
    // into the exception.
    if (child_wait_for(vcam.get(), "vcam: listening on") == std::string::npos)
        throw std::runtime_error("vcam serve did not come up:\n" + child_output(vcam.get()));
    return vcam;
}

/* ---- SyslogSink ---- */

struct SyslogSink::Impl {
    // sock is the bound datagram socket, and cancel ends the reader's blocking receive. text
    // accumulates every message received; it is guarded by lock, and changed is signalled on each
    // append.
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
    // The constructor throws here, so the destructor never runs. The socket and impl are therefore
    // released by hand before throwing.
    if (impl->sock == nullptr || !g_socket_bind(impl->sock, addr, TRUE, &error)) {
        std::string msg = error->message;
        g_clear_object(&impl->sock);
        delete impl;
        throw std::runtime_error("cannot bind /dev/log: " + msg);
    }
    impl->cancel = g_cancellable_new();
    // The reader loops until a receive fails. Cancelling in the destructor brings that failure
    // about and ends the thread.
    impl->reader = std::thread([this] {
        char buf[8192];
        for (;;) {
            gssize n = g_socket_receive(impl->sock, buf, sizeof buf, impl->cancel, nullptr);
            if (n < 0)
                return;
            std::lock_guard<std::mutex> g(impl->lock);
            // Each datagram is appended followed by a newline, so one record becomes one line
            // unless the record itself holds a newline.
            impl->text.append(buf, static_cast<size_t>(n));
            impl->text += '\n';
            // Wakes wait_for, which rechecks its predicate under the same lock.
            impl->changed.notify_all();
        }
    });
}

SyslogSink::~SyslogSink()
{
    // The order matters. Cancelling first lets the blocked receive return, and the join comes
    // before the socket the thread reads is closed. Unlinking removes the socket file from
    // /dev/log.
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
    // Answers true at once if the text is already there. Otherwise it wakes on each append and
    // answers false once the timeout passes without a match.
    return impl->changed.wait_for(g, timeout,
                                  [&] { return impl->text.find(text) != std::string::npos; });
}

/* ---- HTTP ---- */

static size_t collect(char *data, size_t size, size_t n, void *user)
{
    // Returning the full byte count tells libcurl that everything was taken; any other count would
    // abort the transfer.
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

static HttpReply perform(CURL *c)
{
    HttpReply r;
    // An empty proxy string disables any proxy taken from the environment. Each request also gets
    // a 5 s overall limit.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    // On a failed transfer, status stays 0 and content_type stays empty, while body keeps whatever
    // had arrived.
    if (curl_easy_perform(c) == CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
        char *ct = nullptr;
        curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
        r.content_type = ct != nullptr ? ct : "";
    }
    // perform takes ownership of the handle and cleans it up whatever the outcome.
    curl_easy_cleanup(c);
    return r;
}

HttpReply http_get(const std::string &url, const std::string &user, const std::string &pass)
{
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (!user.empty()) {
        // CURLAUTH_ANY lets libcurl choose among the schemes the server offers.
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
    // The connection goes to the unix socket, and the URL's host serves only the request itself.
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
    if (form_body != nullptr) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, form_body->c_str());
        // With an explicit size, libcurl sends exactly that many bytes instead of measuring the
        // string itself.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form_body->size()));
    }
    return perform(c);
}

std::string test_name_of(const char *description)
{
    std::string name;
    // Each run of other characters becomes one underscore, and none is added at the start. "busy
    // (503, Retry-After: 5)" becomes busy_503_retry_after_5_ before the trim below.
    for (const char *c = description; *c != '\0'; c++) {
        if (g_ascii_isalnum(*c))
            name += g_ascii_tolower(*c);
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return name;
}

size_t count_of(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    // The search resumes after each match, so overlapping matches are not counted: "aaa" holds
    // "aa" once.
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        n++;
    return n;
}

HttpReply program_status(const std::string &dir)
{
    return http_unix(dir + "/http/tandemlens.sock", "http://localhost/local/tandemlens/status");
}

std::string program_status_until(const std::string &dir, const std::string &text,
                                 std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    std::string body;
    // A do-while loop, so at least one request is made even with a zero limit.
    do {
        body = program_status(dir).body;
        if (body.find(text) != std::string::npos)
            break;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return body;
}

long program_ticks(const std::string &dir)
{
    HttpReply r = program_status(dir);
    size_t at = r.body.find("<counters ticks='");
    if (r.status != 200 || at == std::string::npos)
        return -1;
    // 17 is the length of "<counters ticks='", so strtol starts at the first digit.
    return strtol(r.body.c_str() + at + 17, nullptr, 10);
}

// The baseline is the first count the program answers with. For example, with a baseline of 12 and
// ticks = 2, the wait ends once the count reaches 14. If answers later stop, -1 never meets the
// target and the limit decides.
bool program_wait_ticks(const std::string &dir, long ticks, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    long from = -1;
    for (;;) {
        long now = program_ticks(dir);
        if (from < 0)
            from = now; // still -1 until the program answers
        else if (now >= from + ticks)
            return true;
        // The limit is checked only after a poll, so every call makes at least one request.
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}
