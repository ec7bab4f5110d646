/* The metrics reply and the ThermalFollows event, through the real program on the simulated
 * camera: the reply's type and figures after a move and after a wrong password, every cause word
 * there from the start, Prometheus's own checker on the reply, and the event declared once and
 * sent once per change of the link. The reply's rendering alone, from figures given to it. */
#include "helpers.h"
#include "metrics.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <csignal>
#include <thread>

namespace
{

class Metrics : public CameraTest
{
  protected:
    ChildPtr app;

    /* The stored curve the program starts with, beside the test account and the default
     * window; empty: the window maps. */
    virtual std::string stored_curve() { return ""; }

    void SetUp() override
    {
        CameraTest::SetUp();
        // PauseFollowing declared, as the package declares it.
        write_params(dir.path,
                     params_text("880", "2900", PTZ_USER, PTZ_PASS, "true", stored_curve()) +
                         "PauseFollowing=no\n");
        app = program();
    }

    void TearDown() override
    {
        if (app) {
            child_signal(app.get(), SIGTERM);
            EXPECT_EQ(child_wait_exit(app.get(), 10s), 0);
        }
    }

    HttpReply api(const std::string &path_and_query)
    {
        return http_unix(dir.path + "/http/tandemlens.sock",
                         "http://localhost/local/tandemlens/" + path_and_query);
    }

    HttpReply control(const std::string &path_and_query)
    {
        return http_get("http://127.0.0.1" + path_and_query, PTZ_USER, PTZ_PASS);
    }

    /* The metrics reply once it holds `line` (a whole line), or the last one after the limit. */
    HttpReply metrics_with(const std::string &line, std::chrono::milliseconds limit = 10s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        HttpReply r;
        for (;;) {
            r = api("metrics");
            if (("\n" + r.body).find("\n" + line + "\n") != std::string::npos ||
                std::chrono::steady_clock::now() > end)
                return r;
            std::this_thread::sleep_for(100ms);
        }
    }
};

class MetricsCurve : public Metrics
{
  protected:
    std::string stored_curve() override { return "880:1,1500:2100,2100:5200,2900:9999"; }
};

/* What promtool check metrics says about a reply fed to it on standard input, and its status. */
std::pair<int, std::string> promtool_check(const std::string &reply)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) p =
        g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                       G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                       G_SUBPROCESS_FLAGS_STDERR_MERGE),
                         &error, "promtool", "check", "metrics", nullptr);
    if (p == nullptr)
        return {-1, std::string("promtool could not be started (.ci/install-deps installs it): ") +
                        error->message};
    g_autofree char *out = nullptr;
    if (!g_subprocess_communicate_utf8(p, reply.c_str(), nullptr, &out, nullptr, &error))
        return {-1, error->message};
    return {g_subprocess_get_exit_status(p), out != nullptr ? out : ""};
}

/* The ThermalFollows events the platform recorded, as "true" or "false:<cause>". */
std::vector<std::string> follows_events(const std::string &log, int *declarations)
{
    std::vector<std::string> sent;
    *declarations = 0;
    g_auto(GStrv) rows = g_strsplit(log.c_str(), "\n", -1);
    for (char **row = rows; *row != nullptr; row++) {
        if (**row == '\0' || std::string(*row).find("\"ThermalFollows\"") == std::string::npos)
            continue;
        g_autoptr(JsonParser) p = json_parser_new();
        if (!json_parser_load_from_data(p, *row, -1, nullptr))
            continue;
        JsonObject *o = json_node_get_object(json_parser_get_root(p));
        std::string kind = json_object_get_string_member(o, "kind");
        if (kind == "declare") {
            (*declarations)++;
            continue;
        }
        if (kind != "event")
            continue;
        std::string active = "?", cause = "?";
        JsonArray *keys = json_object_get_array_member(o, "keys");
        for (guint i = 0; i < json_array_get_length(keys); i++) {
            JsonObject *k = json_array_get_object_element(keys, i);
            std::string key = json_object_get_string_member(k, "key");
            if (key == "active")
                active = json_object_get_boolean_member(k, "value") ? "true" : "false";
            else if (key == "cause")
                cause = json_object_get_string_member(k, "value");
        }
        sent.push_back(active == "true" ? active : active + ":" + cause);
    }
    return sent;
}

/* The ThermalFollows events the platform recorded in the state directory's events.jsonl, once at
 * least `count` are there (or after 30 s, with what there is): the main loop sends them after the
 * ticks that judged them. */
std::vector<std::string> follows_events_sent(const std::string &events_file, size_t count,
                                             int *declarations, std::string *log)
{
    std::vector<std::string> sent;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
        *log = file_read(events_file);
        sent = follows_events(*log, declarations);
        if (sent.size() >= count)
            break;
    }
    return sent;
}

/* The reply's samples of one metric, in their order, as "labels value" ("{cause=\"cut\"} 0"). */
std::vector<std::string> samples_of(const std::string &body, const std::string &name)
{
    std::vector<std::string> rows;
    g_auto(GStrv) lines = g_strsplit(body.c_str(), "\n", -1);
    for (char **line = lines; *line != nullptr; line++) {
        std::string l = *line;
        if (l.starts_with(name + "{") || l.starts_with(name + " "))
            rows.push_back(l.substr(name.size()));
    }
    return rows;
}

// The link's cause words the program publishes from its start, in their order.
const std::vector<std::string> CAUSE_WORDS = {"refused",    "timeout",  "unauthorized",
                                              "closed",     "cut",      "redirect",
                                              "unparsable", "internal", "readonly"};

std::vector<std::string> failures_rows(const std::vector<std::pair<std::string, int>> &rows)
{
    std::vector<std::string> out;
    for (const auto &[cause, count] : rows)
        out.push_back("{cause=\"" + cause + "\"} " + std::to_string(count));
    return out;
}

} // namespace

TEST(MetricsRender, TheFixedCauseWordsAlwaysThenTheOthersInTheOrderTheyCame)
{
    const char *const words[] = {"refused", "timeout", "readonly"};
    MetricsCause failures[] = {{"http-503", 4}, {"timeout", 2}, {"other", 1}};
    uint64_t durations[PTZ_DURATION_BUCKETS] = {};
    durations[3] = 7;
    MetricsFigures f{};
    f.state = "failing";
    f.visual = 1890;
    f.thermal = 5000;
    f.target = 5000;
    f.failures = failures;
    f.cause_words = words;
    f.durations = durations;
    f.version = "test";
    std::string body = metrics_render(f);
    EXPECT_EQ(samples_of(body, "tandemlens_request_failures_total"),
              failures_rows(
                  {{"refused", 0}, {"timeout", 2}, {"readonly", 0}, {"http-503", 4}, {"other", 1}}))
        << body;
    EXPECT_EQ(samples_of(body, "tandemlens_link_state"),
              (std::vector<std::string>{"{state=\"starting\"} 0", "{state=\"ok\"} 0",
                                        "{state=\"failing\"} 1", "{state=\"paused\"} 0",
                                        "{state=\"calibrating\"} 0"}))
        << body;
    EXPECT_EQ(samples_of(body, "tandemlens_link_up"), std::vector<std::string>{" 0"});
    auto [status, said] = promtool_check(body);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "") << body;

    // Before any failure: the fixed words alone, each at 0.
    f.failures = {};
    f.state = "starting";
    body = metrics_render(f);
    EXPECT_EQ(samples_of(body, "tandemlens_request_failures_total"),
              failures_rows({{"refused", 0}, {"timeout", 0}, {"readonly", 0}}))
        << body;
    EXPECT_EQ(samples_of(body, "tandemlens_link_state"),
              (std::vector<std::string>{"{state=\"starting\"} 1", "{state=\"ok\"} 0",
                                        "{state=\"failing\"} 0", "{state=\"paused\"} 0",
                                        "{state=\"calibrating\"} 0"}))
        << body;
}

TEST(MetricsRender, APauseIsAStateOfItsOwnAndAFailureWhilePausedShowsAsFailing)
{
    uint64_t durations[PTZ_DURATION_BUCKETS] = {};
    MetricsFigures f{};
    f.state = "paused";
    f.paused = true;
    f.durations = durations;
    f.version = "test";
    std::string body = metrics_render(f);
    EXPECT_EQ(samples_of(body, "tandemlens_link_state"),
              (std::vector<std::string>{"{state=\"starting\"} 0", "{state=\"ok\"} 0",
                                        "{state=\"failing\"} 0", "{state=\"paused\"} 1",
                                        "{state=\"calibrating\"} 0"}))
        << body;
    EXPECT_EQ(samples_of(body, "tandemlens_link_up"), std::vector<std::string>{" 0"});
    EXPECT_EQ(samples_of(body, "tandemlens_following_paused"), std::vector<std::string>{" 1"});
    auto [status, said] = promtool_check(body);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "") << body;

    f.state = "failing";
    body = metrics_render(f);
    EXPECT_EQ(samples_of(body, "tandemlens_link_state"),
              (std::vector<std::string>{"{state=\"starting\"} 0", "{state=\"ok\"} 0",
                                        "{state=\"failing\"} 1", "{state=\"paused\"} 0",
                                        "{state=\"calibrating\"} 0"}))
        << body;
    EXPECT_EQ(samples_of(body, "tandemlens_following_paused"), std::vector<std::string>{" 1"});

    f.state = "ok";
    f.paused = false;
    body = metrics_render(f);
    EXPECT_EQ(samples_of(body, "tandemlens_following_paused"), std::vector<std::string>{" 0"});
    EXPECT_EQ(samples_of(body, "tandemlens_link_up"), std::vector<std::string>{" 1"});
}

TEST_F(Metrics, EveryCauseWordIsThereFromTheStartAndAnHttpStatusOnceItCame)
{
    HttpReply r = metrics_with("tandemlens_link_up 1");
    std::vector<std::pair<std::string, int>> zero;
    for (const std::string &word : CAUSE_WORDS)
        zero.emplace_back(word, 0);
    EXPECT_EQ(samples_of(r.body, "tandemlens_request_failures_total"), failures_rows(zero))
        << r.body;

    ASSERT_EQ(control("/vcam/fault?mode=unavailable").status, 200);
    r = metrics_with("tandemlens_link_up 0");
    std::vector<std::string> rows = samples_of(r.body, "tandemlens_request_failures_total");
    ASSERT_EQ(rows.size(), CAUSE_WORDS.size() + 1) << r.body;
    EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.end() - 1), failures_rows(zero))
        << r.body;
    EXPECT_TRUE(rows.back().starts_with("{cause=\"http-503\"} ")) << r.body;
    EXPECT_NE(rows.back(), "{cause=\"http-503\"} 0") << r.body;
    auto [status, said] = promtool_check(r.body);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "") << r.body;
    ASSERT_EQ(control("/vcam/fault?mode=none").status, 200);
    EXPECT_NE(metrics_with("tandemlens_link_up 1").body.find("\ntandemlens_link_up 1\n"),
              std::string::npos);
}

TEST_F(Metrics, FiguresAfterAMoveAndAWrongPasswordPassPromtool)
{
    HttpReply r = metrics_with("tandemlens_link_up 1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/plain; version=0.0.4");

    ASSERT_EQ(control("/vcam/zoom?camera=1&instant=1&zoom=1890").status, 200);
    // 1890 in the window 880..2900 maps onto thermal 5000 (as in the end-to-end suite). The target
    // shows when the move is read, the command's count once the camera accepted it.
    r = metrics_with("tandemlens_zoom_commands_total 1");
    EXPECT_NE(r.body.find("\ntandemlens_target_zoom_position 5000\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\ntandemlens_visual_zoom_position 1890\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\ntandemlens_window_start_zoom_position 880\n"), std::string::npos);
    EXPECT_NE(r.body.find("\ntandemlens_window_end_zoom_position 2900\n"), std::string::npos);
    EXPECT_NE(r.body.find("\ntandemlens_zoom_curve_points 0\n"), std::string::npos) << r.body;
    EXPECT_EQ(samples_of(r.body, "tandemlens_link_state"),
              (std::vector<std::string>{"{state=\"starting\"} 0", "{state=\"ok\"} 1",
                                        "{state=\"failing\"} 0", "{state=\"paused\"} 0",
                                        "{state=\"calibrating\"} 0"}))
        << r.body;
    EXPECT_NE(r.body.find("tandemlens_build_info{version=\""), std::string::npos);
    EXPECT_NE(r.body.find("\ntandemlens_ptz_request_duration_seconds_bucket{le=\"+Inf\"} "),
              std::string::npos);
    auto [status, said] = promtool_check(r.body);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "") << r.body;

    const std::string secret = "wrong-Pa55-7781";
    ASSERT_NE(api("settings/set?param=PTZPassword&value=" + secret).body.find("<success/>"),
              std::string::npos);
    r = metrics_with("tandemlens_link_up 0");
    EXPECT_EQ(samples_of(r.body, "tandemlens_link_state"),
              (std::vector<std::string>{"{state=\"starting\"} 0", "{state=\"ok\"} 0",
                                        "{state=\"failing\"} 1", "{state=\"paused\"} 0",
                                        "{state=\"calibrating\"} 0"}))
        << r.body;
    // The cause is the status reply's; the metrics count it.
    HttpReply status_reply = api("status");
    EXPECT_NE(status_reply.body.find("state='failing' cause='unauthorized'"), std::string::npos)
        << status_reply.body;
    EXPECT_NE(r.body.find("\ntandemlens_request_failures_total{cause=\"unauthorized\"} "),
              std::string::npos)
        << r.body;
    EXPECT_EQ(r.body.find(secret), std::string::npos);
    EXPECT_EQ(r.body.find(PTZ_PASS), std::string::npos);
    std::tie(status, said) = promtool_check(r.body);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "") << r.body;
}

TEST_F(MetricsCurve, TheCurveInForceIsCountedAndClearedAndPassesPromtool)
{
    HttpReply r = metrics_with("tandemlens_zoom_curve_points 4");
    EXPECT_NE(r.body.find("\ntandemlens_zoom_curve_points 4\n"), std::string::npos) << r.body;
    ASSERT_EQ(control("/vcam/zoom?camera=1&instant=1&zoom=1200").status, 200);
    r = metrics_with("tandemlens_target_zoom_position 1084"); // the curve's target, not 1584
    EXPECT_NE(r.body.find("\ntandemlens_target_zoom_position 1084\n"), std::string::npos) << r.body;
    auto [status, said] = promtool_check(r.body);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "") << r.body;

    ASSERT_NE(api("calibration/set?value=").body.find("<success/>"), std::string::npos);
    r = metrics_with("tandemlens_zoom_curve_points 0");
    EXPECT_NE(r.body.find("\ntandemlens_zoom_curve_points 0\n"), std::string::npos) << r.body;
}

TEST_F(Metrics, FollowsEventDeclaredAndSentOncePerChange)
{
    ASSERT_NE(metrics_with("tandemlens_link_up 1").body.find("tandemlens_link_up 1"),
              std::string::npos);
    ASSERT_NE(api("settings/set?param=PTZPassword&value=nope").body.find("<success/>"),
              std::string::npos);
    ASSERT_NE(metrics_with("tandemlens_link_up 0").body.find("tandemlens_link_up 0"),
              std::string::npos);
    // Several failing ticks go by: none of them sends again.
    ASSERT_TRUE(wait_ticks(3));
    ASSERT_NE(api("settings/set?param=PTZPassword&value=" + PTZ_PASS).body.find("<success/>"),
              std::string::npos);
    ASSERT_NE(metrics_with("tandemlens_link_up 1").body.find("tandemlens_link_up 1"),
              std::string::npos);
    // A few ok ticks, and the main loop's turn to send the last change: the three sends are
    // waited for, and whatever else was sent meanwhile is there too.
    ASSERT_TRUE(wait_ticks(3));
    int declarations = 0;
    std::string log;
    std::vector<std::string> sent =
        follows_events_sent(dir.file("events.jsonl"), 3, &declarations, &log);
    EXPECT_EQ(declarations, 1) << log;
    EXPECT_EQ(sent, (std::vector<std::string>{"true", "false:unauthorized", "true"})) << log;

    child_signal(app.get(), SIGTERM);
    EXPECT_EQ(child_wait_exit(app.get(), 10s), 0);
    app.reset();
    EXPECT_NE(file_read(dir.file("events.jsonl")).find("\"kind\":\"undeclare\""),
              std::string::npos);
}

/* A pause through settings/set: the link's state series says paused, the pause's own series says
 * so, and the state event goes inactive with the cause "paused", once. A failure while paused
 * shows as failing, with its own cause; a resume makes the event active again. */
TEST_F(Metrics, APauseShowsInTheStateSeriesAndTheEvent)
{
    ASSERT_NE(metrics_with("tandemlens_link_up 1").body.find("\ntandemlens_following_paused 0\n"),
              std::string::npos);
    ASSERT_NE(api("settings/set?param=PauseFollowing&value=yes").body.find("<success/>"),
              std::string::npos);
    HttpReply r = metrics_with("tandemlens_link_state{state=\"paused\"} 1");
    EXPECT_EQ(samples_of(r.body, "tandemlens_link_state"),
              (std::vector<std::string>{"{state=\"starting\"} 0", "{state=\"ok\"} 0",
                                        "{state=\"failing\"} 0", "{state=\"paused\"} 1",
                                        "{state=\"calibrating\"} 0"}))
        << r.body;
    EXPECT_NE(r.body.find("\ntandemlens_link_up 0\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\ntandemlens_following_paused 1\n"), std::string::npos) << r.body;
    auto [status, said] = promtool_check(r.body);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "") << r.body;
    // Paused ticks go by: the event is sent once.
    ASSERT_TRUE(wait_ticks(3));

    // A failure while paused shows as failing, the pause still said; once fixed, paused again.
    ASSERT_NE(api("settings/set?param=PTZPassword&value=nope").body.find("<success/>"),
              std::string::npos);
    r = metrics_with("tandemlens_link_state{state=\"failing\"} 1");
    EXPECT_NE(r.body.find("\ntandemlens_link_state{state=\"paused\"} 0\n"), std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("\ntandemlens_following_paused 1\n"), std::string::npos) << r.body;
    std::string body = api("status").body;
    EXPECT_NE(body.find("<link state='failing' cause='unauthorized' since='"), std::string::npos)
        << body;
    EXPECT_NE(body.find(" paused='yes'/>"), std::string::npos) << body;
    ASSERT_NE(api("settings/set?param=PTZPassword&value=" + PTZ_PASS).body.find("<success/>"),
              std::string::npos);
    metrics_with("tandemlens_link_state{state=\"paused\"} 1");
    EXPECT_NE(api("status").body.find("<link state='paused' cause='' since='"), std::string::npos);

    ASSERT_NE(api("settings/set?param=PauseFollowing&value=no").body.find("<success/>"),
              std::string::npos);
    r = metrics_with("tandemlens_link_up 1");
    EXPECT_NE(r.body.find("\ntandemlens_following_paused 0\n"), std::string::npos) << r.body;
    ASSERT_TRUE(wait_ticks(2));
    int declarations = 0;
    std::string log;
    std::vector<std::string> sent =
        follows_events_sent(dir.file("events.jsonl"), 5, &declarations, &log);
    EXPECT_EQ(sent, (std::vector<std::string>{"true", "false:paused", "false:unauthorized",
                                              "false:paused", "true"}))
        << log;
}
