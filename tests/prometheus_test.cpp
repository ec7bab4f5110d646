/* A real Prometheus (Debian's) scraping three simulated cameras, each running the program
 * (vcam start --basic-auth, each camera in a namespace of its own, its web server forwarded to a
 * port of this test's loopback), with the shipped alert rules: every target up and following; a
 * wrong password on one camera takes that camera's link down and fires the alert for it alone;
 * the right password resolves it. Read through Prometheus's HTTP API. */
#include "helpers.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <csignal>
#include <map>
#include <set>
#include <thread>

#ifndef CONTRIB_DIR
#error CONTRIB_DIR must name contrib/prometheus
#endif

namespace
{

constexpr int CAMERAS = 3;
constexpr int FIRST_PORT = 9101;
const std::string PROM = "http://127.0.0.1:9090";
const std::string ADMIN_PASS = "fleet-Adm1n-pw";
const std::string OPERATOR_PASS = "fleet-0perat0r-pw"; // the program's PTZ account (install)
const std::string ALERT = "TandemlensThermalZoomNotFollowing";

std::string instance_of(int i)
{
    return "127.0.0.1:" + std::to_string(FIRST_PORT + i);
}

/* A vector query's result as instance -> value, or nothing when the reply is not a success. */
std::map<std::string, std::string> query(const std::string &promql)
{
    std::map<std::string, std::string> out;
    g_autofree char *q = g_uri_escape_string(promql.c_str(), nullptr, FALSE);
    HttpReply r = http_get(PROM + "/api/v1/query?query=" + q);
    g_autoptr(JsonParser) p = json_parser_new();
    if (r.status != 200 || !json_parser_load_from_data(p, r.body.c_str(), -1, nullptr))
        return out;
    JsonObject *data =
        json_object_get_object_member(json_node_get_object(json_parser_get_root(p)), "data");
    JsonArray *result = json_object_get_array_member(data, "result");
    for (guint i = 0; i < json_array_get_length(result); i++) {
        JsonObject *row = json_array_get_object_element(result, i);
        JsonObject *metric = json_object_get_object_member(row, "metric");
        JsonArray *value = json_object_get_array_member(row, "value");
        out[json_object_get_string_member_with_default(metric, "instance", "")] =
            json_array_get_string_element(value, 1);
    }
    return out;
}

/* The alerts named ALERT, as "instance state". */
std::set<std::string> alerts()
{
    std::set<std::string> out;
    HttpReply r = http_get(PROM + "/api/v1/alerts");
    g_autoptr(JsonParser) p = json_parser_new();
    if (r.status != 200 || !json_parser_load_from_data(p, r.body.c_str(), -1, nullptr))
        return {"unreadable"};
    JsonObject *data =
        json_object_get_object_member(json_node_get_object(json_parser_get_root(p)), "data");
    JsonArray *list = json_object_get_array_member(data, "alerts");
    for (guint i = 0; i < json_array_get_length(list); i++) {
        JsonObject *a = json_array_get_object_element(list, i);
        JsonObject *labels = json_object_get_object_member(a, "labels");
        if (ALERT != json_object_get_string_member_with_default(labels, "alertname", ""))
            continue;
        out.insert(std::string(json_object_get_string_member_with_default(labels, "instance", "")) +
                   " " + json_object_get_string_member(a, "state"));
    }
    return out;
}

/* Polls `read` until it equals `want` or the limit passes; returns the last reading. */
template <typename T, typename F>
T wait_until_equal(const T &want, F read, std::chrono::seconds limit = 60s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    T got = read();
    while (got != want && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(250ms);
        got = read();
    }
    return got;
}

class PrometheusFleet : public ::testing::Test
{
  protected:
    TempDir dir;
    std::vector<ChildPtr> cameras;
    ChildPtr prometheus;

    void SetUp() override
    {
        for (int i = 0; i < CAMERAS; i++)
            start_camera(i);
        start_prometheus();
    }

    void TearDown() override
    {
        if (prometheus)
            child_stop(prometheus.get(), SIGTERM, 20s);
        for (auto &c : cameras)
            child_stop(c.get(), SIGTERM, 20s);
    }

    void start_camera(int i)
    {
        std::string state = dir.path + "/camera-" + std::to_string(i);
        ASSERT_EQ(g_mkdir_with_parents(state.c_str(), 0700), 0);
        // One administrator's password on every camera: one scrape job holds one account.
        write_file(state + "/vcam-accounts.ini",
                   "[operator]\nuser=operator\npassword=" + OPERATOR_PASS +
                       "\n\n[admin]\nuser=admin\npassword=" + ADMIN_PASS + "\n");
        ChildPtr install = start_child({VCAM_BIN, "--state", state, "install", PACKAGE_DIR});
        ASSERT_EQ(child_wait_exit(install.get(), 30s), 0) << child_output(install.get());
        cameras.push_back(start_child({VCAM_BIN, "--state", state, "start", "--basic-auth",
                                       "--port", std::to_string(FIRST_PORT + i)}));
        ASSERT_NE(child_wait_for(cameras.back().get(), "Camera page:", 30s), std::string::npos)
            << child_output(cameras.back().get());
    }

    void start_prometheus()
    {
        // The shipped rules with a shorter `for:`, so that the suite takes seconds; the real
        // duration is tested by promtool's unit tests (the prometheus_rules test).
        std::string rules = file_read(CONTRIB_DIR "/tandemlens-rules.yml");
        size_t at = rules.find("for: 1m");
        ASSERT_NE(at, std::string::npos) << "the rule's duration moved";
        rules.replace(at, 7, "for: 2s");
        write_file(dir.file("rules.yml"), rules);
        std::string targets;
        for (int i = 0; i < CAMERAS; i++)
            targets += "          - " + instance_of(i) + "\n";
        write_file(dir.file("password"), ADMIN_PASS);
        write_file(dir.file("prometheus.yml"),
                   "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                   "rule_files:\n  - " +
                       dir.file("rules.yml") +
                       "\nscrape_configs:\n  - job_name: tandemlens\n"
                       "    metrics_path: /local/tandemlens/metrics\n"
                       "    basic_auth:\n      username: admin\n      password_file: " +
                       dir.file("password") + "\n    static_configs:\n      - targets:\n" +
                       targets);
        prometheus = start_child({"prometheus", "--config.file=" + dir.file("prometheus.yml"),
                                  "--storage.tsdb.path=" + dir.file("tsdb"),
                                  "--web.listen-address=127.0.0.1:9090"});
        auto end = std::chrono::steady_clock::now() + 30s;
        while (http_get(PROM + "/-/ready").status != 200) {
            ASSERT_TRUE(child_running(prometheus.get()))
                << "prometheus (Debian's package; .ci/install-deps installs it) did not start: "
                << child_output(prometheus.get());
            ASSERT_LT(std::chrono::steady_clock::now(), end) << child_output(prometheus.get());
            std::this_thread::sleep_for(100ms);
        }
    }

    HttpReply set_password(int camera, const std::string &value)
    {
        return http_get("http://" + instance_of(camera) +
                            "/local/tandemlens/settings/set?param=PTZPassword&value=" + value,
                        "admin", ADMIN_PASS);
    }
};

} // namespace

TEST_F(PrometheusFleet, AWrongPasswordFiresTheAlertForThatCameraAlone)
{
    std::map<std::string, std::string> all_one;
    for (int i = 0; i < CAMERAS; i++)
        all_one[instance_of(i)] = "1";
    EXPECT_EQ(wait_until_equal(all_one, [] { return query("up"); }), all_one);
    EXPECT_EQ(wait_until_equal(all_one, [] { return query("tandemlens_link_up"); }), all_one);
    EXPECT_EQ(alerts(), std::set<std::string>{});

    HttpReply r = set_password(1, "not-the-password");
    ASSERT_EQ(r.status, 200);
    ASSERT_NE(r.body.find("<success/>"), std::string::npos) << r.body;
    std::map<std::string, std::string> one_down = all_one;
    one_down[instance_of(1)] = "0";
    EXPECT_EQ(wait_until_equal(one_down, [] { return query("tandemlens_link_up"); }), one_down);
    std::set<std::string> firing{instance_of(1) + " firing"};
    EXPECT_EQ(wait_until_equal(firing, alerts), firing);
    EXPECT_EQ(query("tandemlens_link_state{state=\"failing\"} == 1"),
              (std::map<std::string, std::string>{{instance_of(1), "1"}}));
    EXPECT_EQ(query("tandemlens_link_state{state=\"ok\"} == 1"),
              (std::map<std::string, std::string>{{instance_of(0), "1"}, {instance_of(2), "1"}}));
    // The refusals are counted on that camera; the others have the series too, at 0.
    std::map<std::string, std::string> refused =
        query("tandemlens_request_failures_total{cause=\"unauthorized\"}");
    EXPECT_EQ(refused.size(), static_cast<size_t>(CAMERAS));
    EXPECT_NE(refused[instance_of(1)], "0");
    EXPECT_EQ(refused[instance_of(0)], "0");
    EXPECT_EQ(refused[instance_of(2)], "0");
    EXPECT_EQ(query("up"), all_one) << "a failing link is no failing scrape";
    // The camera's page reads the same change from /vcam/events.
    HttpReply events = http_get("http://" + instance_of(1) + "/vcam/events", "admin", ADMIN_PASS);
    EXPECT_NE(events.body.find("\"id\":\"ThermalFollows\""), std::string::npos) << events.body;
    EXPECT_NE(events.body.find("\"data\":{\"active\":false,\"cause\":\"unauthorized\"}"),
              std::string::npos)
        << events.body;

    r = set_password(1, OPERATOR_PASS);
    ASSERT_NE(r.body.find("<success/>"), std::string::npos) << r.body;
    EXPECT_EQ(wait_until_equal(all_one, [] { return query("tandemlens_link_up"); }), all_one);
    EXPECT_EQ(wait_until_equal(std::set<std::string>{}, alerts), std::set<std::string>{});
}
