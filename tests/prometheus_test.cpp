/* A real Prometheus (Debian's) scraping three simulated cameras, each running the program
 * (vcam start --basic-auth, each camera in a namespace of its own, its web server forwarded to a
 * port of this test's loopback), with the shipped alert rules: every target up and following, no
 * alert; a wrong password on one camera takes that camera's link down and fires the alert for it
 * alone, and the right password resolves it; a program that stops answering, then one killed,
 * fires the down alert for its camera alone; a stuck thermal lens fires the away-from-target
 * alert for its camera alone. Read through Prometheus's HTTP API. */
#include "harness/proc.h"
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
const std::string DOWN = "TandemlensDown";
const std::string AWAY = "TandemlensThermalZoomAwayFromTarget";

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

/* The alerts named `name` (any name: ""), as "instance state" (with any name, "name instance
 * state"). */
std::set<std::string> alerts_named(const std::string &name)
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
        std::string alertname = json_object_get_string_member_with_default(labels, "alertname", "");
        if (!name.empty() && alertname != name)
            continue;
        out.insert((name.empty() ? alertname + " " : "") +
                   json_object_get_string_member_with_default(labels, "instance", "") + " " +
                   json_object_get_string_member(a, "state"));
    }
    return out;
}

/* The alerts named ALERT, as "instance state". */
std::set<std::string> alerts()
{
    return alerts_named(ALERT);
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

/* The running processes whose command line starts with `prefix`. */
std::vector<pid_t> processes_starting(const std::string &prefix)
{
    std::vector<pid_t> found;
    g_autoptr(GDir) proc = g_dir_open("/proc", 0, nullptr);
    for (const char *name = proc ? g_dir_read_name(proc) : nullptr; name != nullptr;
         name = g_dir_read_name(proc)) {
        pid_t pid = static_cast<pid_t>(g_ascii_strtoll(name, nullptr, 10));
        if (pid > 0 && proc_cmdline(pid).starts_with(prefix))
            found.push_back(pid);
    }
    return found;
}

/* A stopped process goes on when this ends, whatever the test's outcome: the camera's stop
 * waits for it. */
struct Resume {
    pid_t pid = 0;
    ~Resume()
    {
        if (pid > 0)
            kill(pid, SIGCONT);
    }
};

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
        // durations are tested by promtool's unit tests (the prometheus_rules test). The three
        // rules of a minute are the three this suite fires.
        std::string rules = file_read(CONTRIB_DIR "/tandemlens-rules.yml");
        int shortened = 0;
        for (size_t at = rules.find("for: 1m"); at != std::string::npos;
             at = rules.find("for: 1m", at)) {
            rules.replace(at, 7, "for: 2s");
            shortened++;
        }
        ASSERT_EQ(shortened, 3) << "the rules' durations moved";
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

    /* The camera's own API (/vcam/...), as its administrator. */
    HttpReply control(int camera, const std::string &path_and_query)
    {
        return http_get("http://" + instance_of(camera) + path_and_query, "admin", ADMIN_PASS);
    }

    /* Every target up and following, and no alert of any kind. */
    void expect_all_well()
    {
        std::map<std::string, std::string> all_one;
        for (int i = 0; i < CAMERAS; i++)
            all_one[instance_of(i)] = "1";
        EXPECT_EQ(wait_until_equal(all_one, [] { return query("up"); }), all_one);
        EXPECT_EQ(wait_until_equal(all_one, [] { return query("tandemlens_link_up"); }), all_one);
        EXPECT_EQ(alerts_named(""), std::set<std::string>{});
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
    EXPECT_EQ(alerts_named(""), std::set<std::string>{}) << "no alert of any kind";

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

TEST_F(PrometheusFleet, AProgramThatStopsAnsweringFiresTheDownAlertForThatCameraAlone)
{
    expect_all_well();
    std::string program = dir.path + "/camera-1/apps/";
    std::vector<pid_t> pids = processes_starting(program);
    ASSERT_EQ(pids.size(), 1u) << "camera 1's program";
    std::map<std::string, std::string> all_one, one_down;
    for (int i = 0; i < CAMERAS; i++)
        all_one[instance_of(i)] = "1";
    one_down = all_one;
    one_down[instance_of(1)] = "0";
    std::set<std::string> firing{instance_of(1) + " firing"};

    // Stopped: the camera's web server answers, and the program's figures never come.
    Resume resume{pids[0]};
    ASSERT_EQ(kill(pids[0], SIGSTOP), 0);
    EXPECT_EQ(wait_until_equal(one_down, [] { return query("up"); }), one_down);
    EXPECT_EQ(wait_until_equal(firing, [] { return alerts_named(DOWN); }), firing);
    EXPECT_EQ(control(1, "/vcam/state").status, 200) << "the camera's web server answers";
    // Without figures the link's own alert has nothing to say.
    EXPECT_EQ(alerts(), std::set<std::string>{});
    EXPECT_EQ(alerts_named(AWAY), std::set<std::string>{});

    ASSERT_EQ(kill(pids[0], SIGCONT), 0);
    resume.pid = 0;
    EXPECT_EQ(wait_until_equal(all_one, [] { return query("up"); }), all_one);
    EXPECT_EQ(wait_until_equal(std::set<std::string>{}, [] { return alerts_named(DOWN); }),
              std::set<std::string>{});

    // Killed: the simulated camera ends with its program (as vcam start does however the
    // program ends), so its port refuses the scrape.
    ASSERT_EQ(kill(pids[0], SIGKILL), 0);
    EXPECT_EQ(child_wait_exit(cameras[1].get(), 20s), 128 + SIGKILL)
        << child_output(cameras[1].get());
    EXPECT_EQ(wait_until_equal(one_down, [] { return query("up"); }), one_down);
    EXPECT_EQ(wait_until_equal(firing, [] { return alerts_named(DOWN); }), firing);
    EXPECT_EQ(alerts(), std::set<std::string>{});
}

TEST_F(PrometheusFleet, AStuckThermalLensFiresTheAwayAlertForThatCameraAlone)
{
    expect_all_well();
    ASSERT_EQ(control(2, "/vcam/fault?mode=stuck").status, 200);
    // 1890 in the default window 880..2900 maps onto thermal 5000; the lens stays at 1.
    ASSERT_EQ(control(2, "/vcam/zoom?camera=1&instant=1&zoom=1890").status, 200);
    std::string camera = "{instance=\"" + instance_of(2) + "\"}";
    std::map<std::string, std::string> target{{instance_of(2), "5000"}};
    EXPECT_EQ(
        wait_until_equal(target, [&] { return query("tandemlens_target_zoom_position" + camera); }),
        target);
    std::set<std::string> firing{instance_of(2) + " firing"};
    EXPECT_EQ(wait_until_equal(firing, [] { return alerts_named(AWAY); }), firing);
    EXPECT_EQ(query("tandemlens_thermal_zoom_position" + camera),
              (std::map<std::string, std::string>{{instance_of(2), "1"}}));
    // The link is ok: its commands are accepted.
    std::map<std::string, std::string> all_one;
    for (int i = 0; i < CAMERAS; i++)
        all_one[instance_of(i)] = "1";
    EXPECT_EQ(query("tandemlens_link_up"), all_one);
    EXPECT_EQ(alerts(), std::set<std::string>{});
    EXPECT_EQ(alerts_named(DOWN), std::set<std::string>{});

    // Freed, the lens follows the next move and the alert resolves.
    ASSERT_EQ(control(2, "/vcam/fault?mode=none").status, 200);
    ASSERT_EQ(control(2, "/vcam/zoom?camera=1&instant=1&zoom=2100").status, 200);
    EXPECT_EQ(wait_until_equal(std::set<std::string>{}, [] { return alerts_named(AWAY); }),
              std::set<std::string>{});
    EXPECT_EQ(alerts_named(""), std::set<std::string>{});
}
