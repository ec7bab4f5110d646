/* The camera wrapper's HTTP section, and the platform's HTTP handler stand-in that delivers
 * requests to it over a real unix socket. Reports are read from standard output. */
#include "camera/camera.h"
#include "camera/camera_private.h"
#include "helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

namespace
{

// The fixed reply for any path that has no handler: a header block, then an HTML body.
const std::string BAD_REQUEST =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<HTML><HEAD><TITLE>400 Bad "
    "Request</TITLE></HEAD>\n<BODY><H1>400 Bad Request</H1>\nThe request had bad syntax or was "
    "inherently impossible to be satisfied.\n</BODY></HTML>\n";
// The body alone, as a client over the socket sees it once the headers are split off.
const std::string BAD_REQUEST_BODY = BAD_REQUEST.substr(BAD_REQUEST.find("<HTML>"));

// Filled by the handlers below and cleared in SetUp; last_options is replaced on each handler_a
// call.
std::vector<std::string> calls;
std::map<std::string, std::string> last_options;

// Copies the option table into a std::map, so comparisons do not depend on hash order and the
// strings outlive the table.
void record_options(CAMERA_HTTP_Options options)
{
    last_options.clear();
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, options);
    while (g_hash_table_iter_next(&it, &k, &v))
        last_options[static_cast<char *>(k)] = static_cast<char *>(v);
}

void handler_a(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options)
{
    calls.push_back("a");
    record_options(options);
    // Handlers write their own header block, ended by a blank line; the format is printf-style, so
    // "A%d" with 1 gives "A1".
    camera_http_output(http, "Content-Type: text/plain\r\n\r\nA%d", 1);
}

void handler_b(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options)
{
    calls.push_back("b");
    camera_http_output(http, "Content-Type: text/plain\r\n\r\nB");
}

void handler_xml(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options)
{
    camera_http_sendXMLheader(http);
    camera_http_output(http, "<ok/>");
}

void handler_status(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options)
{
    // A Status line in the header block sets the status the socket client sees (404) instead of
    // 200.
    camera_http_output(http, "Status: 404 Not Found\r\nContent-Type: text/plain\r\n"
                             "X-Extra: yes\r\n\r\nnothing here");
}

void handler_headless(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options)
{
    // Writes no header block at all; the socket test expects this reply to become a 500.
    camera_http_output(http, "just a body");
}

template <typename F> std::string stdout_of(F f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

/* Dispatches one request straight into the wrapper, as the platform does; returns the reply. */
std::string dispatch(const char *path, const char *query = "", GHashTable *options = nullptr,
                     const char *method = "GET")
{
    // Used when the caller gives no options, so the callback always receives a table.
    g_autoptr(GHashTable) empty = g_hash_table_new(g_str_hash, g_str_equal);
    g_autoptr(GOutputStream) out = g_memory_output_stream_new_resizable();
    // Calls the same entry point the platform uses, with a memory stream in place of the
    // connection.
    camera_main_cgi_callback(path, method, query, options ? options : empty, out, nullptr);
    // The callback must close the stream itself before returning.
    EXPECT_TRUE(g_output_stream_is_closed(out)) << "the reply was not complete on return";
    auto *mem = G_MEMORY_OUTPUT_STREAM(out);
    return std::string(static_cast<char *>(g_memory_output_stream_get_data(mem)),
                       g_memory_output_stream_get_data_size(mem));
}

class CameraHttp : public ::testing::Test
{
  protected:
    TempDir dir;
    // The platform creates this socket under dir/http during camera_init.
    std::string socket = dir.path + "/http/camera_http_test.sock";

    void SetUp() override
    {
        g_setenv("VD_PLATFORM_DIR", dir.path.c_str(), TRUE);
        write_params(dir.path, params_text());
        calls.clear();
        camera_init("tandemlens", "VORDA Tandem Lens");
    }
    void TearDown() override { camera_cleanup(); }

    /* A real request through the platform's socket, served by this thread's main loop. */
    HttpReply request(const std::string &path_and_query, const std::string *form = nullptr)
    {
        // The client runs on its own thread because the platform serves on this thread's default
        // main context; the loop iterates that context without blocking, with 200 µs sleeps, until
        // the client is done.
        std::atomic<bool> done = false;
        HttpReply reply;
        std::thread client([&] {
            reply = http_unix(socket, "http://localhost" + path_and_query, form);
            done = true;
        });
        while (!done)
            g_main_context_iteration(nullptr, FALSE), g_usleep(200);
        client.join();
        return reply;
    }
};

} // namespace

TEST_F(CameraHttp, DispatchIsByExactFullPathWhateverTheMethod)
{
    ASSERT_EQ(camera_http_setCallback("settings/get", handler_a), 1);
    g_autoptr(GHashTable) opts = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(opts, const_cast<char *>("param"), const_cast<char *>("StartZoom"));
    // The method is passed through, but dispatch depends only on the path.
    for (const char *method : {"GET", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        calls.clear();
        EXPECT_EQ(dispatch("/local/tandemlens/settings/get", "param=StartZoom", opts, method),
                  "Content-Type: text/plain\r\n\r\nA1");
        EXPECT_EQ(calls, std::vector<std::string>{"a"});
        EXPECT_EQ(last_options, (std::map<std::string, std::string>{{"param", "StartZoom"}}));
    }
}

TEST_F(CameraHttp, UnknownPathGetsTheFixed400ReplyAndAReport)
{
    std::string reply;
    std::string out = stdout_of([&] { reply = dispatch("/local/tandemlens/x", "a=1&b=2"); });
    // The same fixed reply comes back before any handler is registered.
    EXPECT_EQ(reply, BAD_REQUEST) << "before anything is registered";
    EXPECT_EQ(out, "Camera: Cannot locate handler for request /local/tandemlens/x?a=1&b=2\n");

    camera_http_setCallback("settings/get", handler_a);
    // A trailing slash, a prefix, a doubled slash, another application and a different letter case
    // all miss, so matching compares the whole path byte for byte.
    const char *near_misses[] = {"/local/tandemlens/settings/get/", "/local/tandemlens/settings",
                                 "/local/tandemlens//settings/get", "/local/other/settings/get",
                                 "/local/tandemlens/Settings/get"};
    for (const char *path : near_misses) {
        SCOPED_TRACE(path);
        out = stdout_of([&] { reply = dispatch(path); });
        EXPECT_EQ(reply, BAD_REQUEST);
        // The report appends "?" even when the query is empty.
        EXPECT_EQ(out, std::string("Camera: Cannot locate handler for request ") + path + "?\n");
    }
    EXPECT_TRUE(calls.empty());
}

TEST_F(CameraHttp, PasswordsInAnUnknownRequestAreMaskedInTheReport)
{
    // The value after param=PTZPassword is masked, as are all values once PTZPassword itself
    // appears as a name, and an encoded spelling of the name is still masked; an unrelated
    // parameter is shown in full.
    const std::pair<const char *, const char *> cases[] = {
        {"param=PTZPassword&value=hunter2", "param=PTZPassword&value=*****"},
        {"PTZPassword=hunter2&x=1", "PTZPassword=*****&x=*****"},
        {"param=PTZ%50assword&value=hunter2", "param=PTZ%50assword&value=*****"},
        {"param=StartZoom&value=1200", "param=StartZoom&value=1200"},
    };
    for (const auto &[q, shown] : cases) {
        const char *query = q; // clang 14 captures no structured binding
        SCOPED_TRACE(query);
        std::string out = stdout_of([&] { dispatch("/local/tandemlens/settings/sett", query); });
        EXPECT_EQ(out, std::string("Camera: Cannot locate handler for request "
                                   "/local/tandemlens/settings/sett?") +
                           shown + "\n");
    }
}

TEST_F(CameraHttp, FullPathOver63CharactersIsRefusedNotCut)
{
    std::string fits(45, 'r'); // "/local/tandemlens/" is 18 characters: 45 more make 63
    ASSERT_EQ(camera_http_setCallback(fits.c_str(), handler_a), 1);
    // 64 characters in all, one over the limit.
    std::string longer = fits + "s";
    std::string out =
        stdout_of([&] { EXPECT_EQ(camera_http_setCallback(longer.c_str(), handler_b), 0); });
    EXPECT_EQ(out, "Camera: Cannot register handler for /local/tandemlens/" + longer +
                       " (path longer than 63 characters)\n");
    std::string full = "/local/tandemlens/" + fits;
    // The registration that fits is still served, so the refused one did not replace it.
    EXPECT_EQ(dispatch(full.c_str()), "Content-Type: text/plain\r\n\r\nA1") << "taken over";
    // The 64-character path finds no handler, because the refused path was not cut down to 63
    // characters and registered.
    stdout_of([&] { EXPECT_EQ(dispatch((full + "s").c_str()), BAD_REQUEST); });
}

TEST_F(CameraHttp, ReportsShowControlCharactersEscaped)
{
    // Newlines, carriage returns and bytes from 0x7f up appear as \n, \r and \xNN, so a request
    // cannot begin a new line of its own in the output.
    std::string out =
        stdout_of([] { dispatch("/local/tandemlens/a\nb", "x=\r\n** Message: forged\x7f\xff"); });
    EXPECT_EQ(out, "Camera: Cannot locate handler for request /local/tandemlens/a\\nb?"
                   "x=\\r\\n** Message: forged\\x7f\\xff\n");
}

TEST_F(CameraHttp, SecondRegistrationServesLaterRequests)
{
    camera_http_setCallback("settings/get", handler_a);
    // The second handler for the same path replaces the first.
    camera_http_setCallback("settings/get", handler_b);
    dispatch("/local/tandemlens/settings/get");
    EXPECT_EQ(calls, std::vector<std::string>{"b"});
}

TEST_F(CameraHttp, OutputHelpersReportTheirFailures)
{
    // A reply stream with room for 8 bytes only: later writes fail as a closed peer would.
    char room[8];
    g_autoptr(GOutputStream) small =
        g_memory_output_stream_new(room, sizeof room, nullptr, nullptr);
    g_autoptr(GDataOutputStream) http = g_data_output_stream_new(small);
    // With this off, releasing http leaves small open, to be released by its own g_autoptr.
    g_filter_output_stream_set_close_base_stream(G_FILTER_OUTPUT_STREAM(http), FALSE);

    std::string out = stdout_of([&] {
        // A null reply handle is refused and reported.
        EXPECT_EQ(camera_http_output(nullptr, "x"), 0);
        // 10 bytes do not fit in 8, so the output fails as a whole and returns 0.
        EXPECT_EQ(camera_http_output(http, "%s", "0123456789"), 0);
        // A count of 0 or null data is refused before anything is written.
        EXPECT_EQ(camera_http_send(http, 0, "data"), 0);
        EXPECT_EQ(camera_http_send(http, 3, nullptr), 0);
    });
    EXPECT_EQ(out, "Camera: Cannot send data to http.  Handler = NULL\n"
                   "camera_http_output: Could not send data\n"
                   "Camera: Problem sending data on HTTP. Count = 0 Data = NULL\n"
                   "Camera: Problem sending data on HTTP. Count = 3 Data = NULL\n");

    // A fresh stream over the same 8-byte buffer, writing from its start again.
    g_autoptr(GOutputStream) small2 =
        g_memory_output_stream_new(room, sizeof room, nullptr, nullptr);
    g_autoptr(GDataOutputStream) http2 = g_data_output_stream_new(small2);
    out = stdout_of([&] {
        EXPECT_EQ(camera_http_send(http2, 5, "abcde"), 1);
        // 5 + 5 = 10 bytes meet 8 bytes of room: all of the first write fits, and only 3 bytes of
        // the second, so the buffer ends as "abcdefgh".
        EXPECT_EQ(camera_http_send(http2, 5, "fghij"), 0); // 3 of 5 fit
    });
    EXPECT_EQ(out, "Could not send data to http.  3 bytes sent of 5\n");
    EXPECT_EQ(std::string(room, 8), "abcdefgh");
}

TEST_F(CameraHttp, XmlHeaderBytes)
{
    camera_http_setCallback("x", handler_xml);
    // The helper puts Cache-Control inside the single Content-Type line and follows the blank line
    // with the XML declaration and CRLF.
    EXPECT_EQ(dispatch("/local/tandemlens/x"),
              "Content-Type: text/xml; charset=utf-8; Cache-Control: no-cache\r\n\r\n"
              "<?xml version=\"1.0\"?>\r\n<ok/>");
}

TEST_F(CameraHttp, OptionLookups)
{
    g_autoptr(GHashTable) opts = g_hash_table_new(g_str_hash, g_str_equal);
    const char *names[] = {"param", "value", "longer_name"};
    const char *values[] = {"StartZoom", "1200", "v"};
    for (int i = 0; i < 3; i++)
        g_hash_table_insert(opts, const_cast<char *>(names[i]), const_cast<char *>(values[i]));

    EXPECT_STREQ(camera_http_getOptionByName(opts, "value"), "1200");
    // Name lookup is case-sensitive.
    EXPECT_EQ(camera_http_getOptionByName(opts, "Value"), nullptr);

    std::map<std::string, std::string> walked;
    for (int i = 0; i < 3; i++) {
        char key[32];
        // Index order follows the hash table's iteration, so names are collected into a map
        // instead of being expected in a fixed order.
        const char *v = camera_http_getOptionByIndex(opts, i, key, sizeof key);
        ASSERT_NE(v, nullptr);
        walked[key] = v;
        // With no key buffer, the same value comes back without the name.
        EXPECT_EQ(camera_http_getOptionByIndex(opts, i, nullptr, 0), v); // value only
    }
    EXPECT_EQ(walked, (std::map<std::string, std::string>{
                          {"param", "StartZoom"}, {"value", "1200"}, {"longer_name", "v"}}));

    char key[5] = "keep";
    // Indices outside 0..2 return nullptr and leave the buffer untouched.
    EXPECT_EQ(camera_http_getOptionByIndex(opts, 3, key, sizeof key), nullptr);
    EXPECT_EQ(camera_http_getOptionByIndex(opts, -1, key, sizeof key), nullptr);
    EXPECT_STREQ(key, "keep");
    // A 5-byte buffer holds four characters and the terminator, so "longer_name" comes back as
    // "long".
    for (int i = 0; i < 3; i++) { // a small buffer holds the name's start
        if (g_str_equal(camera_http_getOptionByIndex(opts, i, nullptr, 0), "v")) {
            camera_http_getOptionByIndex(opts, i, key, sizeof key);
            EXPECT_STREQ(key, "long");
        }
    }
}

TEST_F(CameraHttp, PlatformServesTheApplicationOnAPrivateSocket)
{
    struct stat st {
    };
    // The socket exists as soon as init returns; neither it nor its 0700 directory grants any
    // access to group or others.
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the socket is open to others";
    ASSERT_EQ(stat((dir.path + "/http").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    camera_http_setCallback("settings/get", handler_a);
    camera_http_setCallback("xml", handler_xml);
    camera_http_setCallback("status", handler_status);
    camera_http_setCallback("headless", handler_headless);

    // Query values arrive percent-decoded: "a%20b" becomes "a b".
    HttpReply r = request("/local/tandemlens/settings/get?param=StartZoom&value=a%20b");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "A1");
    EXPECT_EQ(last_options,
              (std::map<std::string, std::string>{{"param", "StartZoom"}, {"value", "a b"}}));

    std::string form = "value=from+body&extra=%3Cx%3E";
    // Form-body options merge with the query, a body value wins over a query value of the same
    // name, and '+' and %-escapes are decoded.
    r = request("/local/tandemlens/settings/get?param=P&value=from-query", &form);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(last_options, (std::map<std::string, std::string>{
                                {"param", "P"}, {"value", "from body"}, {"extra", "<x>"}}));

    r = request("/local/tandemlens/xml");
    EXPECT_EQ(r.status, 200);
    // The handler's Content-Type line reaches the client verbatim.
    EXPECT_EQ(r.content_type, "text/xml; charset=utf-8; Cache-Control: no-cache");
    EXPECT_EQ(r.body, "<?xml version=\"1.0\"?>\r\n<ok/>");

    r = request("/local/tandemlens/status");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.body, "nothing here");

    // Captured only to keep the "Cannot locate handler" report out of the test output.
    testing::internal::CaptureStdout();
    r = request("/local/tandemlens/nowhere?a=1");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.content_type, "text/html");
    EXPECT_EQ(r.body, BAD_REQUEST_BODY);

    r = request("/local/tandemlens/headless");
    // A reply without its header block is answered with 500.
    EXPECT_EQ(r.status, 500) << "a reply without its header block passed as valid";
}

TEST_F(CameraHttp, PlatformRefusesOversizedAndMalformedRequests)
{
    camera_http_setCallback("settings/get", handler_a);
    // A 70 KiB body is refused with 413, and so is a body of 64 KiB plus the 6 bytes of "param=".
    std::string big = "param=" + std::string(70 * 1024, 'x');
    HttpReply r = request("/local/tandemlens/settings/get", &big);
    EXPECT_EQ(r.status, 413);
    std::string body_just_over = "param=" + std::string(64 * 1024, 'x');
    r = request("/local/tandemlens/settings/get", &body_just_over);
    EXPECT_EQ(r.status, 413);
    // A request head that large is dropped by the HTTP library itself, without a reply.
    r = request("/local/tandemlens/settings/get?" + big);
    // http_unix gives status 0 when no reply arrives.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(calls.empty());

    // A request line that is not HTTP at all.
    std::atomic<bool> done = false;
    std::string answer;
    std::thread client([&] {
        g_autoptr(GSocketClient) sc = g_socket_client_new();
        g_autoptr(GSocketAddress) addr = g_unix_socket_address_new(socket.c_str());
        g_autoptr(GSocketConnection) conn =
            g_socket_client_connect(sc, G_SOCKET_CONNECTABLE(addr), nullptr, nullptr);
        if (conn != nullptr) {
            GOutputStream *o = g_io_stream_get_output_stream(G_IO_STREAM(conn));
            // 12 bytes is the length of the literal.
            g_output_stream_write_all(o, "NOT-HTTP\r\n\r\n", 12, nullptr, nullptr, nullptr);
            char buf[256];
            gssize n = g_input_stream_read(g_io_stream_get_input_stream(G_IO_STREAM(conn)), buf,
                                           sizeof buf, nullptr, nullptr);
            if (n > 0)
                answer.assign(buf, static_cast<size_t>(n));
        }
        done = true;
    });
    while (!done)
        g_main_context_iteration(nullptr, FALSE), g_usleep(200);
    client.join();
    EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u) << answer;
    // "HTTP/1.x" is 8 characters, so the status code follows at offset 8.
    EXPECT_EQ(answer.find(" 400 Bad Request\r\n"), 8u) << answer;
    EXPECT_TRUE(calls.empty());
}

TEST(CameraHttpPlatform, StaleSocketIsReplacedAndMissingPlatformGivesNoRegistrations)
{
    TempDir dir;
    g_setenv("VD_PLATFORM_DIR", dir.path.c_str(), TRUE);
    write_params(dir.path, params_text());
    // A regular file sits where the socket belongs, and init must replace it with a socket.
    ASSERT_EQ(g_mkdir_with_parents((dir.path + "/http").c_str(), 0700), 0);
    write_file(dir.path + "/http/camera_http_test.sock", "left over by a crash");
    camera_init("tandemlens", "VORDA Tandem Lens");
    EXPECT_EQ(camera_http_setCallback("settings/get", handler_a), 1);
    struct stat st {
    };
    ASSERT_EQ(stat((dir.path + "/http/camera_http_test.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    camera_cleanup();
    // After cleanup, registrations give 0.
    EXPECT_EQ(camera_http_setCallback("settings/get", handler_a), 0) << "after cleanup";

    // Where the platform cannot serve, registrations give 0 and report nothing.
    TempDir broken;
    g_setenv("VD_PLATFORM_DIR", broken.path.c_str(), TRUE);
    write_params(broken.path, params_text());
    // A file named "http" where the directory belongs leaves the platform unable to create its
    // socket.
    write_file(broken.file("http"), "not a directory");
    camera_init("tandemlens", "VORDA Tandem Lens");
    std::string out =
        stdout_of([] { EXPECT_EQ(camera_http_setCallback("settings/get", handler_a), 0); });
    EXPECT_EQ(out, "");
    camera_cleanup();
}
