/* The virtual camera's fault table and its readers (the /vcam/faults reply, the documented list),
 * cameras side by side in one process, and a PTZ interface that cannot listen again. Runs in its
 * own network namespace (ctest), so the ports here are its own.
 */
#include "helpers.h"
#include "vcam.h"

#include <curl/curl.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{

// The status stays 0 whenever the transfer fails, because get reads the response code only after
// curl_easy_perform returns CURLE_OK; the refused-port test relies on that 0.
struct Reply {
    long status = 0; // 0 when the transfer failed
    std::string body;
};

// This write callback returns size * n to tell libcurl every byte was taken. Any other count would
// make libcurl abort the transfer with a write error.
size_t on_body(char *data, size_t size, size_t n, void *out)
{
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

/* A GET over TCP, or over `socket` when one is given. */
Reply get(const std::string &url, const std::string &socket = "")
{
    Reply r;
    // Each call makes and frees its own handle, so no connection outlives a get. Client below
    // keeps one handle so that its connection is reused.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, ""); // ctest points the proxy variables nowhere
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &r.body);
    if (!socket.empty())
        curl_easy_setopt(curl.get(), CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
    // A refused or timed-out transfer leaves status at 0, while any bytes already received stay in
    // body.
    if (curl_easy_perform(curl.get()) == CURLE_OK)
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &r.status);
    return r;
}

// Builds the position query for one channel. The tests below treat channel 2 as the thermal lens,
// whose zoom commands are counted separately.
std::string position_url(guint port, int channel)
{
    return "http://127.0.0.1:" + std::to_string(port) +
           "/vorda-cgi/com/ptz.cgi?query=position&camera=" + std::to_string(channel);
}

// On failure this records a test failure and returns the null pointer, so each caller follows it
// with its own ASSERT before using the camera.
VcamPtr start(guint port, const std::string &web_socket = "")
{
    VcamConfig cfg;
    cfg.port = port;
    cfg.web_socket = web_socket;
    g_autoptr(GError) error = nullptr;
    VcamPtr cam = vcam_start(cfg, &error);
    EXPECT_NE(cam, nullptr) << error->message;
    return cam;
}

/* The fault list of docs/virtual-camera.md: the lines "- `name`: meaning" after the line that opens
 * it. */
std::vector<std::pair<std::string, std::string>> documented_faults()
{
    // A file that cannot be opened fails here and yields no rows, so the comparison with the table
    // fails as well.
    std::ifstream in(FAULTS_DOC_PATH);
    EXPECT_TRUE(in.good()) << FAULTS_DOC_PATH;
    std::vector<std::pair<std::string, std::string>> rows;
    std::string line;
    // Bullet lines before the heading are ignored; only those after it are collected.
    bool in_list = false;
    while (std::getline(in, line)) {
        if (line.starts_with("The PTZ interface's faults")) {
            in_list = true;
        } else if (in_list && line.starts_with("- `")) {
            // The search starts at 3, past the opening "- `". For "- `x`: y." it finds end = 4,
            // giving the name "x" (substr(3, 1)) and the meaning "y." (from end + 3).
            size_t end = line.find("`: ", 3);
            EXPECT_NE(end, std::string::npos) << line;
            if (end != std::string::npos)
                rows.emplace_back(line.substr(3, end - 3), line.substr(end + 3));
        } else if (in_list && !rows.empty()) {
            break; // the list ends at its first other line
        }
    }
    return rows;
}

} // namespace

TEST(FaultTable, OneRowPerFaultInTheEnumsOrderEachWithItsOwnNameAndOneLine)
{
    auto table = vcam_faults();
    // The table must hold one row per enum value from 0 to VCAM_FAULT_STUCK, so STUCK has to stay
    // the last value.
    ASSERT_EQ(table.size(), static_cast<size_t>(VCAM_FAULT_STUCK) + 1);
    std::set<std::string> names;
    for (size_t i = 0; i < table.size(); i++) {
        const VcamFaultInfo &f = table[i];
        SCOPED_TRACE(f.name);
        // Row i must describe enum value i, so the table can be indexed by the fault itself.
        EXPECT_EQ(f.fault, static_cast<VcamFault>(i));
        // insert returns second == false for a name already seen, which flags a duplicate.
        EXPECT_TRUE(names.insert(f.name).second) << "twice";
        EXPECT_STREQ(vcam_fault_name(f.fault), f.name);
        VcamFault back;
        ASSERT_TRUE(vcam_fault_from_name(f.name, &back));
        EXPECT_EQ(back, f.fault);
        std::string meaning = f.meaning;
        EXPECT_FALSE(meaning.empty());
        EXPECT_EQ(meaning.find('\n'), std::string::npos);
        // A one-line meaning ending in a period matches the "- `name`: meaning" form of the
        // documented list.
        EXPECT_TRUE(meaning.ends_with('.'));
    }
    VcamFault f;
    // Both an unknown name and a null pointer must be rejected rather than mapped to some fault.
    EXPECT_FALSE(vcam_fault_from_name("sometimes", &f));
    EXPECT_FALSE(vcam_fault_from_name(nullptr, &f));
}

TEST(FaultTable, TheDocumentationListsEachFaultWithItsMeaningAndNoOther)
{
    auto listed = documented_faults();
    std::vector<std::pair<std::string, std::string>> table;
    for (const auto &f : vcam_faults())
        table.emplace_back(f.name, f.meaning);
    // Comparing the vectors checks order, names and meaning texts exactly, so a fault missing from
    // the documentation, an extra one, or a reordered one all fail.
    EXPECT_EQ(listed, table);
}

TEST(FaultTable, TheCameraServesItAsJson)
{
    // Made before the camera's thread starts: two threads initialising GObject classes at once
    // meet in GLib's type system, where ThreadSanitizer cannot see its lock.
    g_autoptr(JsonParser) parser = json_parser_new();
    VcamPtr cam = start(8081);
    ASSERT_NE(cam, nullptr);
    Reply r = get("http://127.0.0.1:8081/vcam/faults");
    ASSERT_EQ(r.status, 200);
    // A length of -1 makes json-glib read the body up to its terminating NUL.
    ASSERT_TRUE(json_parser_load_from_data(parser, r.body.c_str(), -1, nullptr)) << r.body;
    JsonArray *rows = json_node_get_array(json_parser_get_root(parser));
    ASSERT_NE(rows, nullptr);
    auto table = vcam_faults();
    ASSERT_EQ(json_array_get_length(rows), table.size());
    for (guint i = 0; i < table.size(); i++) {
        JsonObject *row = json_array_get_object_element(rows, i);
        EXPECT_STREQ(json_object_get_string_member(row, "name"), table[i].name);
        EXPECT_STREQ(json_object_get_string_member(row, "meaning"), table[i].meaning);
        // A fault with an N gives its name and default, which the page's N field needs.
        if (table[i].parameter != nullptr) {
            EXPECT_STREQ(json_object_get_string_member(row, "parameter"), table[i].parameter);
            // The default is compared exactly, so the reply must carry the table's double value
            // without rounding it.
            EXPECT_EQ(json_object_get_double_member(row, "default"), table[i].parameter_default);
            // Four members means name, meaning, parameter and default; two means only name and
            // meaning. Either way, no other key may appear.
            EXPECT_EQ(json_object_get_size(row), 4u);
        } else {
            EXPECT_EQ(json_object_get_size(row), 2u);
        }
    }
}

TEST(Cameras, TwoInOneProcessKeepTheirOwnState)
{
    VcamPtr a = start(8082);
    VcamPtr b = start(8083);
    ASSERT_TRUE(a && b);
    vcam_set_zoom(a.get(), 1, 1234);
    vcam_set_zoom(b.get(), 1, 4321);
    vcam_set_fault(a.get(), VCAM_FAULT_UNAVAILABLE);
    // Only camera a carries the fault, so its port answers 503 while b below answers normally.
    EXPECT_EQ(get(position_url(8082, 1)).status, 503);
    Reply r = get(position_url(8083, 1));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("zoom=4321\n"), std::string::npos) << r.body;
    EXPECT_EQ(vcam_fault(b.get()), VCAM_FAULT_NONE);
    EXPECT_EQ(vcam_zoom(a.get(), 1), 1234);
    // Each camera logs only the requests to its own port: one apiece.
    EXPECT_EQ(vcam_requests(a.get()).size(), 1u);
    EXPECT_EQ(vcam_requests(b.get()).size(), 1u);
    // Destroying a must not disturb b's server or state.
    a.reset(); // b goes on
    EXPECT_EQ(get(position_url(8083, 1)).status, 200);
}

/* While the interface refuses connections another socket takes its port: switching the fault
 * off cannot listen again, and says so. */
TEST(Cameras, APortTakenMeanwhileIsReportedAndTheFaultStaysRefused)
{
    // The web socket goes into a fresh temporary folder, so that the path is unused.
    g_autofree char *dir = g_dir_make_tmp("vcam-faults-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string web = std::string(dir) + "/web.sock";
    VcamPtr cam = start(8084, web);
    ASSERT_NE(cam, nullptr);
    vcam_set_fault(cam.get(), VCAM_FAULT_REFUSED);
    // Status 0 means no HTTP reply at all: with REFUSED set, the interface is not accepting
    // connections on 8084.
    EXPECT_EQ(get(position_url(8084, 1)).status, 0);

    // This binds 8084 on loopback while the camera's listener is down, with address reuse off
    // (FALSE), so the camera cannot take the port back.
    g_autoptr(GSocket) taker =
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
    g_autoptr(GInetAddress) lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    g_autoptr(GSocketAddress) addr = g_inet_socket_address_new(lo, 8084);
    ASSERT_TRUE(g_socket_bind(taker, addr, FALSE, nullptr));
    ASSERT_TRUE(g_socket_listen(taker, nullptr));

    g_autoptr(GError) error = nullptr;
    // The checked setter reports the failed re-listen and leaves the fault at REFUSED rather than
    // claiming NONE.
    EXPECT_FALSE(vcam_set_fault_checked(cam.get(), VCAM_FAULT_NONE, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error->message).find("listening on 127.0.0.1:8084"), std::string::npos)
        << error->message;
    EXPECT_EQ(vcam_fault(cam.get()), VCAM_FAULT_REFUSED);

    // The camera's API says so too.
    Reply r = get("http://localhost/vcam/fault?mode=hang", web);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("listening on 127.0.0.1:8084"), std::string::npos) << r.body;
    EXPECT_EQ(vcam_fault(cam.get()), VCAM_FAULT_REFUSED);

    // The port free again: the interface listens and answers.
    g_socket_close(taker, nullptr);
    EXPECT_TRUE(vcam_set_fault_checked(cam.get(), VCAM_FAULT_NONE, nullptr));
    EXPECT_EQ(get(position_url(8084, 1)).status, 200);
    // The camera is destroyed before the folder holding its web socket is removed.
    cam.reset();
    g_rmdir(dir);
}

/* ---- The faults that make the PTZ interface a camera's CGI server ---- */

namespace
{

const std::string USER = "operator";
const std::string PASS = "right-password";

/* A client that keeps its connection between requests, as the program's does. */
struct Client {
    // Reusing one curl handle across fetch calls lets libcurl keep the connection alive, as the
    // program's own client does.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl{curl_easy_init(), curl_easy_cleanup};
    std::string user, password;
};

struct Fetched {
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string body;
    std::string headers;
    int pieces = 0; // calls of the body's callback: the segments as they came
    // These are the connections this transfer opened: 0 when a kept-alive connection was reused, 1
    // when a new one was made.
    long connects = 0;
    double seconds = 0;
};

// Each call adds one received piece to body and counts it, so a chunked reply sent in several
// writes gives pieces of 2 or more.
size_t on_piece(char *data, size_t size, size_t n, void *out)
{
    auto *f = static_cast<Fetched *>(out);
    f->body.append(data, size * n);
    f->pieces++;
    return size * n;
}

// Header lines are appended raw with their CRLF, so has_header can also match a trailing "\r\n".
size_t on_header(char *data, size_t size, size_t n, void *out)
{
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

// Options are set again on the Client's reused handle for every request, which keeps the
// connection it holds.
Fetched fetch(Client &c, const std::string &url)
{
    Fetched f;
    CURL *h = c.curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // This 20-second limit is longer than get's 10 seconds, leaving room for the slow, lockout and
    // stale pauses.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_piece);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &f);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.headers);
    if (!c.user.empty()) {
        // For digest, libcurl answers the server's 401 challenge by computing the response from
        // the user name and password.
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
        curl_easy_setopt(h, CURLOPT_USERNAME, c.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, c.password.c_str());
    }
    // The monotonic clock is in microseconds, so for example 1,500,000 µs / G_USEC_PER_SEC gives
    // 1.5 seconds.
    gint64 t0 = g_get_monotonic_time();
    f.result = curl_easy_perform(h);
    f.seconds = static_cast<double>(g_get_monotonic_time() - t0) / G_USEC_PER_SEC;
    // The code is read whatever the result, so a reply cut short still reports its 200 alongside
    // CURLE_PARTIAL_FILE.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &f.connects);
    return f;
}

VcamPtr start_with_account(guint port)
{
    VcamConfig cfg;
    cfg.port = port;
    cfg.accounts.push_back({USER, PASS, true});
    g_autoptr(GError) error = nullptr;
    VcamPtr cam = vcam_start(cfg, &error);
    EXPECT_NE(cam, nullptr) << error->message;
    return cam;
}

std::string zoom_url(guint port, int channel, int zoom)
{
    return "http://127.0.0.1:" + std::to_string(port) +
           "/vorda-cgi/com/ptz.cgi?camera=" + std::to_string(channel) +
           "&zoom=" + std::to_string(zoom);
}

// Each connection uses its own client port, so the number of distinct ports in the log is the
// number of connections the camera saw.
std::set<guint> ports_of(const std::vector<VcamRequest> &log)
{
    std::set<guint> ports;
    for (const auto &r : log)
        ports.insert(r.client_port);
    return ports;
}

// Both texts are lowercased before a substring search, so header case does not matter. Any
// occurrence counts, even inside another header's value.
bool has_header(const std::string &headers, const std::string &line)
{
    g_autofree char *lower = g_ascii_strdown(headers.c_str(), -1);
    g_autofree char *want = g_ascii_strdown(line.c_str(), -1);
    return strstr(lower, want) != nullptr;
}

} // namespace

TEST(CameraLike, CgiRepliesComeInSegmentsOnOneConnection)
{
    VcamPtr cam = start(8090);
    ASSERT_NE(cam, nullptr);
    vcam_set_zoom(cam.get(), 1, 1890);
    // Under the CGI fault, replies are sent chunked and in several writes, and on a connection
    // kept alive.
    vcam_set_fault(cam.get(), VCAM_FAULT_CGI);
    Client c;
    for (int i = 0; i < 4; i++) {
        Fetched f = fetch(c, position_url(8090, 1));
        ASSERT_EQ(f.result, CURLE_OK) << curl_easy_strerror(f.result);
        EXPECT_EQ(f.status, 200);
        EXPECT_NE(f.body.find("zoom=1890\nfocus="), std::string::npos) << f.body;
        EXPECT_TRUE(has_header(f.headers, "Transfer-Encoding: chunked")) << f.headers;
        EXPECT_GE(f.pieces, 2) << "the body in one segment";
    }
    Fetched f = fetch(c, zoom_url(8090, 2, 4000));
    EXPECT_EQ(f.status, 204);
    EXPECT_EQ(vcam_last_thermal_command(cam.get()), 4000);
    auto log = vcam_requests(cam.get());
    // Five entries: the four queries plus the one zoom command.
    EXPECT_EQ(log.size(), 5u);
    EXPECT_EQ(ports_of(log).size(), 1u) << "one kept-alive connection";
}

TEST(CameraLike, SlowRepliesWaitTheirSecondsSetByTheApi)
{
    VcamPtr cam = start(8091);
    ASSERT_NE(cam, nullptr);
    // A non-numeric seconds value is refused with 400; the decimal 1.5 below is accepted.
    EXPECT_EQ(get("http://127.0.0.1:8091/vcam/fault?mode=slow&seconds=zero").status, 400);
    EXPECT_EQ(get("http://127.0.0.1:8091/vcam/fault?mode=slow&seconds=1.5").status, 200);
    EXPECT_EQ(vcam_fault(cam.get()), VCAM_FAULT_SLOW);
    EXPECT_EQ(vcam_fault_parameter(cam.get()), 1.5);
    Client c;
    Fetched f = fetch(c, position_url(8091, 2));
    EXPECT_EQ(f.status, 200);
    EXPECT_NE(f.body.find("zoom=1\niris="), std::string::npos) << f.body;
    EXPECT_GE(f.seconds, 1.5) << "the camera's own delay";
    // Without the parameter, the row's default.
    EXPECT_EQ(get("http://127.0.0.1:8091/vcam/fault?mode=slow").status, 200);
    // Without seconds, the parameter falls back to the slow row's default, 3.
    EXPECT_EQ(vcam_fault_parameter(cam.get()), 3);
}

TEST(CameraLike, RefusalsAreDelayedAndFiveInAMinuteLockTheAccount)
{
    VcamPtr cam = start_with_account(8092);
    ASSERT_NE(cam, nullptr);
    // The parameter set here is the number of seconds the account stays locked.
    vcam_set_fault_parameter(cam.get(), 2); // the lock's seconds
    vcam_set_fault(cam.get(), VCAM_FAULT_LOCKOUT);
    Client right;
    right.user = USER;
    right.password = PASS;
    EXPECT_EQ(fetch(right, position_url(8092, 1)).status, 200) << "not locked yet";

    // Five refused logins at once, each refused only after the camera's pause.
    std::vector<Fetched> wrong(5);
    std::vector<std::thread> threads;
    // Each thread has its own Client, so the five logins arrive on separate connections. Each
    // lambda holds a reference to its own element, and wrong is never resized, so those references
    // stay valid.
    for (auto &w : wrong)
        threads.emplace_back([&w] {
            Client c;
            c.user = USER;
            c.password = "wrong";
            w = fetch(c, position_url(8092, 1));
        });
    for (auto &t : threads)
        t.join();
    for (const auto &w : wrong) {
        EXPECT_EQ(w.status, 401);
        // Taking at least a second shows the camera pauses before each refusal.
        EXPECT_GE(w.seconds, 1.0) << "refused at once";
    }
    // Locked: the right password is refused too, until the lock ends.
    Fetched locked = fetch(right, position_url(8092, 1));
    EXPECT_EQ(locked.status, 401);
    // The lock lasts 2 seconds; polling for up to 10 seconds lets it end without the test timing
    // it exactly.
    gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    Fetched again;
    do {
        again = fetch(right, position_url(8092, 1));
    } while (again.status != 200 && g_get_monotonic_time() < end);
    EXPECT_EQ(again.status, 200) << "the lock never ended";
}

TEST(CameraLike, ACutReplyAnnouncesItsLengthAndStopsInsideTheZoom)
{
    VcamPtr cam = start(8093);
    ASSERT_NE(cam, nullptr);
    vcam_set_zoom(cam.get(), 1, 1890);
    // A parameter of 2 cuts one reply in two: the first here arrives whole, the second is cut.
    vcam_set_fault_parameter(cam.get(), 2); // one reply in two
    vcam_set_fault(cam.get(), VCAM_FAULT_CUTOFF);
    Client c;
    Fetched whole = fetch(c, position_url(8093, 1));
    EXPECT_EQ(whole.result, CURLE_OK);
    EXPECT_NE(whole.body.find("zoom=1890\n"), std::string::npos) << whole.body;
    Fetched cut = fetch(c, position_url(8093, 1));
    // libcurl reports a partial file because fewer bytes arrived than Content-Length announced.
    EXPECT_EQ(cut.result, CURLE_PARTIAL_FILE) << curl_easy_strerror(cut.result);
    EXPECT_EQ(cut.status, 200);
    // The cut falls inside "zoom=1890", so the body ends in "\nzoom=1".
    EXPECT_TRUE(cut.body.ends_with("\nzoom=1")) << cut.body;
    EXPECT_TRUE(has_header(cut.headers, "Content-Length: " + std::to_string(whole.body.size())))
        << cut.headers;
    // The cut connection cannot be reused, so libcurl opens a new one for this third request.
    EXPECT_EQ(fetch(c, position_url(8093, 1)).result, CURLE_OK) << "a new connection answers";
    auto log = vcam_requests(cam.get());
    ASSERT_EQ(log.size(), 3u);
    // The log keeps the 200 status of the reply that was cut short.
    EXPECT_EQ(log[1].status, 200u);
}

TEST(CameraLike, ChurnClosesAKeptAliveConnectionAfterItsRequests)
{
    VcamPtr cam = start(8094);
    ASSERT_NE(cam, nullptr);
    vcam_set_fault(cam.get(), VCAM_FAULT_CHURN); // 3 requests a connection
    Client c;
    long connects = 0;
    for (int i = 0; i < 7; i++) {
        Fetched f = fetch(c, position_url(8094, 1));
        EXPECT_EQ(f.status, 200);
        // The third request on each connection carries Connection: close, which is true for i = 2
        // and i = 5.
        EXPECT_EQ(has_header(f.headers, "Connection: close"), i % 3 == 2) << i;
        connects += f.connects;
    }
    // Seven requests in groups of three make three connections: i 0–2, i 3–5 and i 6.
    EXPECT_EQ(connects, 3);
    EXPECT_EQ(ports_of(vcam_requests(cam.get())).size(), 3u);
}

TEST(CameraLike, ARestartDropsConnectionsAndListensAgain)
{
    VcamPtr cam = start(8095);
    ASSERT_NE(cam, nullptr);
    Client c;
    EXPECT_EQ(fetch(c, position_url(8095, 1)).status, 200);
    vcam_set_fault_parameter(cam.get(), 1);
    vcam_set_fault(cam.get(), VCAM_FAULT_RESTART);
    Fetched down = fetch(c, position_url(8095, 1));
    // The restart drops the kept connection; libcurl then tries to connect anew and is refused.
    EXPECT_EQ(down.result, CURLE_COULDNT_CONNECT) << curl_easy_strerror(down.result);
    gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    Fetched up;
    // Asked every 20 ms: each refused connect moves the kernel's choice of the next local port
    // on, and thousands of them in a second may bring it round to the old connection's port.
    while ((up = fetch(c, position_url(8095, 1))).status != 200 && g_get_monotonic_time() < end)
        g_usleep(20000);
    EXPECT_EQ(up.status, 200) << "never listened again";
    // The reply needed a new connection, since the old one had been dropped.
    EXPECT_EQ(up.connects, 1) << "the old connection was dropped";
    EXPECT_EQ(vcam_fault(cam.get()), VCAM_FAULT_RESTART);
    // The two ports are the first connection's and the one opened after the restart.
    EXPECT_EQ(ports_of(vcam_requests(cam.get())).size(), 2u) << "the old connection was dropped";
}

TEST(CameraLike, BusyAnswers503WithRetryAfter)
{
    VcamPtr cam = start(8096);
    ASSERT_NE(cam, nullptr);
    vcam_set_fault(cam.get(), VCAM_FAULT_BUSY);
    Client c;
    Fetched f = fetch(c, position_url(8096, 1));
    EXPECT_EQ(f.status, 503);
    // 5 is the busy row's default; the API call below raises it to 7.
    EXPECT_TRUE(has_header(f.headers, "Retry-After: 5\r\n")) << f.headers;
    EXPECT_EQ(get("http://127.0.0.1:8096/vcam/fault?mode=busy&seconds=7").status, 200);
    f = fetch(c, zoom_url(8096, 2, 100));
    EXPECT_EQ(f.status, 503);
    EXPECT_TRUE(has_header(f.headers, "Retry-After: 7\r\n")) << f.headers;
    // A command refused with 503 is not counted as a thermal command.
    EXPECT_EQ(vcam_thermal_commands(cam.get()), 0u);
}

TEST(CameraLike, StaleAnswersA401WithANewNonceAndNoStaleFlag)
{
    VcamPtr cam = start_with_account(8097);
    ASSERT_NE(cam, nullptr);
    vcam_set_fault_parameter(cam.get(), 2);
    vcam_set_fault(cam.get(), VCAM_FAULT_STALE);
    Client c;
    c.user = USER;
    c.password = PASS;
    // With a parameter of 2, the first two logins pass and the third is refused.
    EXPECT_EQ(fetch(c, position_url(8097, 1)).status, 200);
    EXPECT_EQ(fetch(c, position_url(8097, 1)).status, 200);
    Fetched stale = fetch(c, position_url(8097, 1));
    EXPECT_EQ(stale.status, 401);
    EXPECT_TRUE(has_header(stale.headers, "WWW-Authenticate: Digest realm=\"vcam\", nonce=\""))
        << stale.headers;
    // No "stale" appears anywhere in the headers, so the challenge does not mark the old nonce as
    // merely stale.
    EXPECT_FALSE(has_header(stale.headers, "stale")) << stale.headers;
    // A fresh login with the new challenge works.
    Client fresh;
    fresh.user = USER;
    fresh.password = PASS;
    EXPECT_EQ(fetch(fresh, position_url(8097, 1)).status, 200);
}

TEST(CameraLike, DropClosesTheConnectionWithoutAReply)
{
    VcamPtr cam = start(8098);
    ASSERT_NE(cam, nullptr);
    vcam_set_fault(cam.get(), VCAM_FAULT_DROP);
    Client c;
    Fetched f = fetch(c, position_url(8098, 1));
    // The connection closed before any byte came back, which libcurl reports as nothing received.
    EXPECT_EQ(f.result, CURLE_GOT_NOTHING) << curl_easy_strerror(f.result);
    EXPECT_TRUE(f.body.empty());
    auto log = vcam_requests(cam.get()); // does not wait for a request that never finishes
    ASSERT_EQ(log.size(), 1u);
    // A logged status of 0 records a request that got no reply.
    EXPECT_EQ(log[0].status, 0u);
}

TEST(CameraLike, ForbiddenRefusesCommandsAndAnswersQueries)
{
    VcamPtr cam = start(8099);
    ASSERT_NE(cam, nullptr);
    vcam_set_fault(cam.get(), VCAM_FAULT_FORBIDDEN);
    Client c;
    EXPECT_EQ(fetch(c, position_url(8099, 2)).status, 200);
    EXPECT_EQ(fetch(c, zoom_url(8099, 2, 4000)).status, 403);
    EXPECT_EQ(vcam_thermal_commands(cam.get()), 0u);
    // The refused command leaves channel 2's zoom target at its starting value of 1.
    EXPECT_EQ(vcam_zoom_target(cam.get(), 2), 1);
}

TEST(CameraLike, StuckTakesThermalCommandsAndTheLensStays)
{
    VcamPtr cam = start(8101);
    ASSERT_NE(cam, nullptr);
    vcam_set_fault(cam.get(), VCAM_FAULT_STUCK);
    Client c;
    // The command is accepted and counted, but the thermal lens neither takes a target nor moves.
    EXPECT_EQ(fetch(c, zoom_url(8101, 2, 4000)).status, 204);
    EXPECT_EQ(vcam_thermal_commands(cam.get()), 1u);
    EXPECT_EQ(vcam_last_thermal_command(cam.get()), 4000);
    EXPECT_EQ(vcam_zoom_target(cam.get(), 2), 1);
    EXPECT_EQ(vcam_zoom(cam.get(), 2), 1);
    Fetched f = fetch(c, position_url(8101, 2));
    EXPECT_EQ(f.status, 200);
    EXPECT_NE(f.body.find("zoom=1\n"), std::string::npos) << f.body;
    // The visual lens moves as it does without a fault.
    EXPECT_EQ(fetch(c, zoom_url(8101, 1, 1500)).status, 204);
    EXPECT_EQ(vcam_zoom(cam.get(), 1), 1500);
    // Freed, the lens follows the next command.
    vcam_set_fault(cam.get(), VCAM_FAULT_NONE);
    EXPECT_EQ(fetch(c, zoom_url(8101, 2, 4000)).status, 204);
    EXPECT_EQ(vcam_zoom(cam.get(), 2), 4000);
    EXPECT_EQ(vcam_thermal_commands(cam.get()), 2u);
}

TEST(CameraLike, ServeStartsWithAFaultAndItsParameter)
{
    // Here the camera runs as a separate vcam serve process, with the fault and its parameter
    // given on the command line.
    ChildPtr serve = start_child(
        {VCAM_BIN, "serve", "--port", "8100", "--fault", "busy", "--fault-parameter", "9"});
    // The test waits for the listening line before any request, so the first connection is not
    // refused.
    ASSERT_NE(child_wait_for(serve.get(), "vcam: listening on"), std::string::npos)
        << child_output(serve.get());
    Client c;
    Fetched f = fetch(c, position_url(8100, 1));
    EXPECT_EQ(f.status, 503);
    // The fault parameter from the command line, 9, becomes the Retry-After value.
    EXPECT_TRUE(has_header(f.headers, "Retry-After: 9\r\n")) << f.headers;
    child_signal(serve.get(), SIGTERM);
    // SIGTERM must make the server exit with status 0 within ten seconds.
    EXPECT_EQ(child_wait_exit(serve.get(), 10s), 0);
}
