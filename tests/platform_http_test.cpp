/* The platform's HTTP handler stand-in under hostile and careless clients: raw requests over its
 * real unix socket (methods, bodies however they arrive, NULs in options, silent and slow
 * connections) and many real libcurl clients at once. The server runs on a thread of its own
 * with its own main context, as the program's main loop would run it. */
#include "harness/proc.h"
#include "helpers.h"
#include "platform/vd_http.h"
#include "platform/vd_http_private.h"
#include "platform/vd_platform.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace
{

std::mutex calls_lock;
int calls = 0;
std::map<std::string, std::string> last_options;

void on_request(const gchar *, const gchar *, const gchar *, GHashTable *params, GOutputStream *out,
                gpointer)
{
    std::lock_guard<std::mutex> l(calls_lock);
    calls++;
    last_options.clear();
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, params);
    while (g_hash_table_iter_next(&it, &k, &v))
        last_options[static_cast<char *>(k)] = static_cast<char *>(v);
    const char reply[] = "Content-Type: text/plain\r\n\r\nran";
    g_output_stream_write_all(out, reply, sizeof reply - 1, nullptr, nullptr, nullptr);
}

int open_fds()
{
    return static_cast<int>(proc_fds(getpid()));
}

/* A connected client socket, with a receive time-out that only catches a hang. */
int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << path;
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

/* Sends as much of data as the server takes; returns the bytes sent. */
size_t send_all(int fd, std::string_view data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    return sent;
}

/* Everything until the server closes; "<timeout>" appended when it does not. */
std::string read_all(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            return out;
        if (n < 0 && errno == ECONNRESET) // closed with what was sent left unread
            return out;
        if (n < 0)
            return out + (errno == EAGAIN ? "<timeout>" : "<error>");
        out.append(buf, static_cast<size_t>(n));
    }
}

class PlatformHttp : public ::testing::Test
{
  protected:
    TempDir dir;
    std::string socket_path = dir.path + "/http/platform_http_test.sock";
    GMainContext *context = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(context, FALSE);
    std::thread server;

    void SetUp() override
    {
        g_setenv("VD_PLATFORM_DIR", dir.path.c_str(), TRUE);
        calls = 0;
        std::atomic<int> started = 0;
        server = std::thread([&] {
            g_main_context_push_thread_default(context);
            VDHttpHandler *h = vd_http_handler_new(on_request, nullptr);
            started = h != nullptr ? 1 : -1;
            if (h != nullptr)
                g_main_loop_run(loop);
            vd_http_handler_free(h);
            while (g_main_context_iteration(context, FALSE))
                ;
            g_main_context_pop_thread_default(context);
        });
        while (started == 0)
            g_usleep(1000);
        ASSERT_EQ(started, 1) << "the handler did not start";
    }

    void TearDown() override
    {
        g_main_loop_quit(loop);
        server.join();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
        vd_listen_testing_set_timeouts(0, 0);
    }

    std::string exchange(std::string_view request)
    {
        int fd = connect_to(socket_path);
        send_all(fd, request);
        std::string reply = read_all(fd);
        close(fd);
        return reply;
    }

    int calls_now()
    {
        std::lock_guard<std::mutex> l(calls_lock);
        return calls;
    }
};

std::string status_line(const std::string &reply)
{
    return reply.substr(0, reply.find("\r\n"));
}

struct HostileCase {
    const char *what;
    std::string request;
    const char *status; // the reply's status line
    bool runs;          // whether the handler runs
};

std::string with_body(const std::string &head, const std::string &body)
{
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

TEST_F(PlatformHttp, HostileRequestsGetTheirReplyAndRunNothing)
{
    const std::string form = "POST /a HTTP/1.1\r\nHost: x\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string big(VD_HTTP_MAX_BODY + 1, 'a');
    const HostileCase cases[] = {
        {"plain GET", "GET /a?p=1 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", true},
        {"form POST", with_body(form, "p=1&v=2"), "HTTP/1.1 200 OK", true},
        {"form type in capitals",
         with_body("POST /a HTTP/1.1\r\nHost: x\r\n"
                   "Content-Type: APPLICATION/X-WWW-Form-Urlencoded; charset=utf-8\r\n",
                   "p=1"),
         "HTTP/1.1 200 OK", true},
        {"body of exactly the bound",
         with_body(form, "p=" + std::string(VD_HTTP_MAX_BODY - 2, 'a')), "HTTP/1.1 200 OK", true},
        {"HEAD", "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
        {"PUT", with_body("PUT /a HTTP/1.1\r\nHost: x\r\n", "p=1"),
         "HTTP/1.1 405 Method Not Allowed", false},
        {"DELETE", "DELETE /a HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
         false},
        {"made-up method", "BREW /a HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
         false},
        {"lower-case get", "get /a HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
         false},
        {"NUL escaped in a query value", "GET /a?p=ab%00cd HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request", false},
        {"NUL escaped in a query name", "GET /a?p%00x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request", false},
        {"NUL escaped in a form value", with_body(form, "p=1&value=ab%00cd"),
         "HTTP/1.1 400 Bad Request", false},
        {"raw NUL in a form body", with_body(form, std::string("p=a\0b", 5)),
         "HTTP/1.1 400 Bad Request", false},
        {"length over the bound", with_body(form, big), "HTTP/1.1 413 Request Entity Too Large",
         false},
        {"length past 2^64, no body", form + "Content-Length: 18446744073709551617\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large", false},
        {"length past 2^63, no body", form + "Content-Length: 9223372036854775808\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large", false},
        {"negative length", form + "Content-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
        {"two lengths", form + "Content-Length: 1\r\nContent-Length: 3\r\n\r\np=1",
         "HTTP/1.1 400 Bad Request", false},
        {"head past libsoup's limit: closed without a reply",
         "GET /a HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "", false},
        {"chunked over the bound",
         form + "Transfer-Encoding: chunked\r\n\r\n" + "10001\r\n" + big + "\r\n0\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large", false},
        {"chunked in small chunks over the bound",
         [&] {
             std::string r = form + "Transfer-Encoding: chunked\r\n\r\n";
             for (int i = 0; i < 70; i++)
                 r += "400\r\n" + std::string(1024, 'a') + "\r\n";
             return r + "0\r\n\r\n";
         }(),
         "HTTP/1.1 413 Request Entity Too Large", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int before = calls_now();
        std::string reply = exchange(c.request);
        EXPECT_EQ(status_line(reply), c.status) << reply.substr(0, 300);
        EXPECT_EQ(calls_now() - before, c.runs ? 1 : 0);
        if (std::string(c.status).find("405") != std::string::npos) {
            EXPECT_NE(reply.find("\r\nAllow: GET, POST\r\n"), std::string::npos) << reply;
        }
        if (!c.runs && !reply.empty()) {
            EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
        }
    }
}

TEST_F(PlatformHttp, FormOptionsOverQueryOptionsWhateverTheTypeCase)
{
    std::string reply = exchange(with_body("POST /a?p=query&q=1 HTTP/1.1\r\nHost: x\r\n"
                                           "Content-Type: Application/X-Www-Form-Urlencoded\r\n",
                                           "p=form+text&v=%C3%A9"));
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    std::lock_guard<std::mutex> l(calls_lock);
    EXPECT_EQ(last_options, (std::map<std::string, std::string>{
                                {"p", "form text"}, {"q", "1"}, {"v", "\xC3\xA9"}}));
}

TEST_F(PlatformHttp, AnEndlessChunkedBodyIsCutAtTheBound)
{
    int fd = connect_to(socket_path);
    send_all(fd, "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";
    size_t sent = 0;
    for (int i = 0; i < 256; i++) {
        size_t n = send_all(fd, chunk);
        sent += n;
        if (n < chunk.size())
            break;
    }
    std::string reply = read_all(fd);
    close(fd);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 413 Request Entity Too Large");
    // The server stopped reading: what it took fits in the socket's buffers beside the bound.
    EXPECT_LT(sent, size_t{16} << 20);
    EXPECT_EQ(calls_now(), 0);
}

TEST_F(PlatformHttp, SilentAndSlowConnectionsAreClosed)
{
    vd_listen_testing_set_timeouts(600, 300);
    struct Case {
        const char *what;
        const char *sent;
        gint64 after_ms; // the deadline of the phase it stalls in
    } cases[] = {
        {"nothing sent", "", 600},
        {"a head never finished", "GET /a?p=1 HTTP/1.1\r\nHo", 300},
        {"a body never sent", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\np=", 600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connect_to(socket_path);
        gint64 start = g_get_monotonic_time();
        send_all(fd, c.sent);
        std::string reply = read_all(fd); // returns when the server closes
        gint64 waited_ms = (g_get_monotonic_time() - start) / 1000;
        close(fd);
        EXPECT_EQ(reply, "");
        EXPECT_GE(waited_ms, c.after_ms - 50); // not before its deadline
        EXPECT_LT(waited_ms, 10000);
    }
    EXPECT_EQ(calls_now(), 0);
}

TEST_F(PlatformHttp, ThousandSilentConnectionsLeaveTheInterfaceAnsweringWithBoundedDescriptors)
{
    int base = open_fds();
    std::vector<int> silent;
    for (int i = 0; i < 1000; i++)
        silent.push_back(connect_to(socket_path));
    // The server takes connections in order and closes the least recently active one for each
    // beyond its cap: once the last one it closes is closed, it has taken all 1000, however slow
    // it is (under qemu, several seconds), and a request now waits behind nothing.
    EXPECT_EQ(read_all(silent[1000 - VD_LISTEN_MAX_CONNECTIONS - 1]), "");
    HttpReply r = http_unix(socket_path, "http://localhost/a?p=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ran");
    // The test's own 1000 plus the server's, which keeps at most its cap.
    EXPECT_LE(open_fds() - base, 1000 + static_cast<int>(VD_LISTEN_MAX_CONNECTIONS) + 8);
    for (int fd : silent)
        close(fd);
}

TEST_F(PlatformHttp, ConnectionsClosedByTheirClientsAreReleased)
{
    int base = open_fds();
    for (int i = 0; i < 1000; i++) {
        int fd = connect_to(socket_path);
        if (i % 2 == 0) { // every other one closed idle
            send_all(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_EQ(status_line(read_all(fd)), "HTTP/1.1 200 OK");
        }
        close(fd);
    }
    // A connection the server has not accepted yet holds no descriptor, and a slow server (under
    // valgrind) may be far behind. It accepts in order, so once a last exchange is answered it
    // has taken every one of them.
    EXPECT_EQ(status_line(exchange("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")), "HTTP/1.1 200 OK");
    // The server's descriptors go back to what they were (slowly under valgrind on a busy machine:
    // up to a minute).
    for (int i = 0; i < 6000 && open_fds() > base; i++)
        g_usleep(10000);
    EXPECT_EQ(open_fds(), base);
}

TEST_F(PlatformHttp, ManyClientsAtOnceAllGetAnswers)
{
    constexpr int CLIENTS = 10, REQUESTS = 40;
    std::atomic<int> failed = 0;
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; c++)
        clients.emplace_back([&, c] {
            for (int i = 0; i < REQUESTS; i++) {
                std::string form = "p=" + std::to_string(c) + "&i=" + std::to_string(i);
                HttpReply r = i % 2 ? http_unix(socket_path, "http://localhost/a?p=1")
                                    : http_unix(socket_path, "http://localhost/a", &form);
                if (r.status != 200 || r.body != "ran")
                    failed++;
            }
        });
    for (auto &t : clients)
        t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(calls_now(), CLIENTS * REQUESTS);
}

TEST_F(PlatformHttp, ClientsStillSendingAnOversizedBodyGetThe413)
{
    // A refusal while the client is still sending: the reply must reach it all the same.
    const std::string body = "p=" + std::string(70 * 1024, 'a');
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(http_unix(socket_path, "http://localhost/a", &body).status, 413);
    }
    EXPECT_EQ(calls_now(), 0);
}

TEST(PlatformListen, ASecondListenOnOneServerIsRefusedWithAnError)
{
    TempDir dir;
    g_autoptr(SoupServer) server = soup_server_new(nullptr, nullptr);
    GError *error = nullptr;
    ASSERT_TRUE(vd_platform_listen_unix(server, dir.file("a.sock"), &error));
    EXPECT_FALSE(vd_platform_listen_unix(server, dir.file("b.sock"), &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS)) << error->message;
    g_clear_error(&error);
    soup_server_disconnect(server);
}
