/* The virtual camera's fault table and its readers (the /vcam/faults reply, the README's list),
 * cameras side by side in one process, and a PTZ interface that cannot listen again. Runs in its
 * own network namespace (ctest), so the ports here are its own.
 */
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
#include <string>
#include <utility>
#include <vector>

namespace
{

struct Reply {
    long status = 0; // 0 when the transfer failed
    std::string body;
};

size_t on_body(char *data, size_t size, size_t n, void *out)
{
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

/* A GET over TCP, or over `socket` when one is given. */
Reply get(const std::string &url, const std::string &socket = "")
{
    Reply r;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, ""); // ctest points the proxy variables nowhere
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &r.body);
    if (!socket.empty())
        curl_easy_setopt(curl.get(), CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
    if (curl_easy_perform(curl.get()) == CURLE_OK)
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &r.status);
    return r;
}

std::string position_url(guint port, int channel)
{
    return "http://127.0.0.1:" + std::to_string(port) +
           "/vorda-cgi/com/ptz.cgi?query=position&camera=" + std::to_string(channel);
}

struct CamDeleter {
    void operator()(Vcam *cam) const { vcam_free(cam); }
};
using CamPtr = std::unique_ptr<Vcam, CamDeleter>;

CamPtr start(guint port, const std::string &web_socket = "")
{
    VcamConfig cfg;
    cfg.port = port;
    cfg.web_socket = web_socket;
    g_autoptr(GError) error = nullptr;
    CamPtr cam(vcam_new(cfg, &error));
    EXPECT_NE(cam, nullptr) << error->message;
    return cam;
}

/* The README's fault list: the lines "- `name`: meaning" after the line that opens it. */
std::vector<std::pair<std::string, std::string>> readme_faults()
{
    std::ifstream in(README_PATH);
    EXPECT_TRUE(in.good()) << README_PATH;
    std::vector<std::pair<std::string, std::string>> rows;
    std::string line;
    bool in_list = false;
    while (std::getline(in, line)) {
        if (line.starts_with("The PTZ interface's faults")) {
            in_list = true;
        } else if (in_list && line.starts_with("- `")) {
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
    ASSERT_EQ(table.size(), static_cast<size_t>(VCAM_FAULT_FORBIDDEN) + 1);
    std::set<std::string> names;
    for (size_t i = 0; i < table.size(); i++) {
        const VcamFaultInfo &f = table[i];
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.fault, static_cast<VcamFault>(i));
        EXPECT_TRUE(names.insert(f.name).second) << "twice";
        EXPECT_STREQ(vcam_fault_name(f.fault), f.name);
        VcamFault back;
        ASSERT_TRUE(vcam_fault_from_name(f.name, &back));
        EXPECT_EQ(back, f.fault);
        std::string meaning = f.meaning;
        EXPECT_FALSE(meaning.empty());
        EXPECT_EQ(meaning.find('\n'), std::string::npos);
        EXPECT_TRUE(meaning.ends_with('.'));
    }
    VcamFault f;
    EXPECT_FALSE(vcam_fault_from_name("sometimes", &f));
    EXPECT_FALSE(vcam_fault_from_name(nullptr, &f));
}

TEST(FaultTable, TheReadmeListsEachFaultWithItsMeaningAndNoOther)
{
    auto listed = readme_faults();
    std::vector<std::pair<std::string, std::string>> table;
    for (const auto &f : vcam_faults())
        table.emplace_back(f.name, f.meaning);
    EXPECT_EQ(listed, table);
}

TEST(FaultTable, TheCameraServesItAsJson)
{
    // Made before the camera's thread starts: two threads initialising GObject classes at once
    // meet in GLib's type system, where ThreadSanitizer cannot see its lock.
    g_autoptr(JsonParser) parser = json_parser_new();
    CamPtr cam = start(8081);
    ASSERT_NE(cam, nullptr);
    Reply r = get("http://127.0.0.1:8081/vcam/faults");
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(json_parser_load_from_data(parser, r.body.c_str(), -1, nullptr)) << r.body;
    JsonArray *rows = json_node_get_array(json_parser_get_root(parser));
    ASSERT_NE(rows, nullptr);
    auto table = vcam_faults();
    ASSERT_EQ(json_array_get_length(rows), table.size());
    for (guint i = 0; i < table.size(); i++) {
        JsonObject *row = json_array_get_object_element(rows, i);
        EXPECT_STREQ(json_object_get_string_member(row, "name"), table[i].name);
        EXPECT_STREQ(json_object_get_string_member(row, "meaning"), table[i].meaning);
        EXPECT_EQ(json_object_get_size(row), 2u);
    }
}

TEST(Cameras, TwoInOneProcessKeepTheirOwnState)
{
    CamPtr a = start(8082);
    CamPtr b = start(8083);
    ASSERT_TRUE(a && b);
    vcam_set_zoom(a.get(), 1, 1234);
    vcam_set_zoom(b.get(), 1, 4321);
    vcam_set_fault(a.get(), VCAM_FAULT_UNAVAILABLE);
    EXPECT_EQ(get(position_url(8082, 1)).status, 503);
    Reply r = get(position_url(8083, 1));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("zoom=4321\n"), std::string::npos) << r.body;
    EXPECT_EQ(vcam_fault(b.get()), VCAM_FAULT_NONE);
    EXPECT_EQ(vcam_zoom(a.get(), 1), 1234);
    EXPECT_EQ(vcam_requests(a.get()).size(), 1u);
    EXPECT_EQ(vcam_requests(b.get()).size(), 1u);
    a.reset(); // b goes on
    EXPECT_EQ(get(position_url(8083, 1)).status, 200);
}

/* While the interface refuses connections another socket takes its port: switching the fault
 * off cannot listen again, and says so. */
TEST(Cameras, APortTakenMeanwhileIsReportedAndTheFaultStaysRefused)
{
    g_autofree char *dir = g_dir_make_tmp("vcam-faults-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string web = std::string(dir) + "/web.sock";
    CamPtr cam = start(8084, web);
    ASSERT_NE(cam, nullptr);
    vcam_set_fault(cam.get(), VCAM_FAULT_REFUSED);
    EXPECT_EQ(get(position_url(8084, 1)).status, 0);

    g_autoptr(GSocket) taker =
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
    g_autoptr(GInetAddress) lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    g_autoptr(GSocketAddress) addr = g_inet_socket_address_new(lo, 8084);
    ASSERT_TRUE(g_socket_bind(taker, addr, FALSE, nullptr));
    ASSERT_TRUE(g_socket_listen(taker, nullptr));

    g_autoptr(GError) error = nullptr;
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
    cam.reset();
    g_rmdir(dir);
}
