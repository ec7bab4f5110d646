/* The real program on the simulated camera when the PTZ interface misbehaves: the status reply,
 * the lines that say why, the thermal zoom catching up after a fault, prompt stops and settings
 * changed during start-up. */
#include "helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace
{

const std::string XML_TYPE = "text/xml; charset=utf-8; Cache-Control: no-cache";
const std::string XML_DECL = "<?xml version=\"1.0\"?>\r\n";
const std::string RECOVERED = "PTZ interface answers again after ";

class Faults : public CameraTest
{
  protected:
    ChildPtr app;

    void start_app(const std::string &ready = PROGRAM_READY_LINE)
    {
        app = start_program(dir.path, ready);
    }

    HttpReply control(const std::string &path_and_query)
    {
        return http_get("http://127.0.0.1" + path_and_query, PTZ_USER, PTZ_PASS);
    }
    /* Refused is the camera's server gone (its control API goes with it), the others are its
     * fault modes. */
    void fault(const std::string &mode)
    {
        if (mode == "refused") {
            vcam.reset();
            return;
        }
        if (!vcam)
            vcam = serve_vcam(dir);
        ASSERT_EQ(control("/vcam/fault?mode=" + mode).status, 200);
    }
    void move_visual(int zoom)
    {
        if (!vcam) // refused: the camera is away
            return;
        ASSERT_EQ(control("/vcam/zoom?camera=1&instant=1&zoom=" + std::to_string(zoom)).status,
                  200);
    }
    /* Waits until a request hangs in the camera's hang or trickle fault, unanswered. */
    bool request_hangs()
    {
        auto end = std::chrono::steady_clock::now() + TICKS_LIMIT;
        for (;;) {
            std::string state = control("/vcam/state").body;
            size_t at = state.find("\"hung\":");
            if (at != std::string::npos && atoi(state.c_str() + at + 7) > 0)
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    /* The last thermal command vcam received, 0 before any. */
    int last_thermal_command()
    {
        std::string state = control("/vcam/state").body;
        size_t at = state.find("\"last_thermal_command\":");
        return at == std::string::npos ? -1 : atoi(state.c_str() + at + 23);
    }
};

bool matches(const std::string &text, const char *pattern)
{
    return g_regex_match_simple(pattern, text.c_str(), G_REGEX_RAW, G_REGEX_MATCH_DEFAULT);
}

std::string replaced(const std::string &text, const char *pattern, const char *with)
{
    g_autoptr(GRegex) re = g_regex_new(pattern, G_REGEX_RAW, G_REGEX_MATCH_DEFAULT, nullptr);
    g_autofree char *out =
        g_regex_replace_literal(re, text.c_str(), -1, 0, with, G_REGEX_MATCH_DEFAULT, nullptr);
    return out;
}

/* The status body with the time stamp and the tick count replaced by S and T, once each is
 * checked for its form. */
std::string normalised(const std::string &body)
{
    EXPECT_TRUE(matches(body, "since='\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ'")) << body;
    return replaced(replaced(body, "since='[^']*'", "since='S'"), "ticks='[1-9][0-9]*'",
                    "ticks='T'");
}

bool well_formed(const std::string &xml)
{
    GMarkupParser none{};
    g_autoptr(GMarkupParseContext) ctx =
        g_markup_parse_context_new(&none, G_MARKUP_DEFAULT_FLAGS, nullptr, nullptr);
    std::string body = xml.substr(xml.find("?>") + 2); // GMarkup takes no declaration
    return g_markup_parse_context_parse(ctx, body.c_str(), -1, nullptr) &&
           g_markup_parse_context_end_parse(ctx, nullptr);
}

} // namespace

TEST_F(Faults, StatusReplyShowsTheProgramsView)
{
    move_visual(1000);
    start_app();
    move_visual(1890);
    std::string body = status_until("thermal='5000'");
    HttpReply r = status();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, XML_TYPE);
    EXPECT_EQ(normalised(r.body),
              XML_DECL + "<status><link state='ok' cause='' since='S'/><zoom visual='1890' "
                         "thermal='5000' target='5000'/><window start='880' end='2900'/>"
                         "<mapping kind='window'/><counters ticks='T' commands='1' failures='0'/>"
                         "<build version='" PROGRAM_VERSION "'/></status>")
        << body;
    EXPECT_TRUE(well_formed(r.body)) << r.body;
    child_signal(app.get(), SIGTERM);
    EXPECT_EQ(child_wait_exit(app.get(), 10s), 0);
}

TEST_F(Faults, WrongPasswordShowsAsUnauthorizedOnceAndNeverShowsThePassword)
{
    const std::string wrong = "not-the-\"password\"";
    write_params(dir.path, params_text("880", "2900", "oper\tator", wrong));
    start_app();
    std::string body = status_until("state='failing'");
    EXPECT_NE(body.find("<link state='failing' cause='unauthorized' since="), std::string::npos)
        << body;
    EXPECT_NE(body.find("<zoom visual='-1' thermal='-1' target='0'/>"), std::string::npos) << body;
    EXPECT_TRUE(well_formed(body)) << body;
    ASSERT_TRUE(wait_ticks(3)) << "a few more failing ticks";
    const std::string line =
        "PTZ interface refuses user \"oper\\tator\" (HTTP 401), or the camera has locked the "
        "account after repeated refusals: check PTZUsername and PTZPassword. Next try in 10 s; a "
        "camera may keep an account locked for minutes\n";
    EXPECT_EQ(count_of(child_output(app.get()), line), 1u) << child_output(app.get());
    ASSERT_TRUE(syslog.wait_for("refuses user"));
    EXPECT_TRUE(matches(syslog.text(), "<11>[^<]*refuses user"));

    // The right account: one line says so, and the state is ok again.
    write_params(dir.path, params_text("880", "2900", PTZ_USER, PTZ_PASS));
    EXPECT_NE(child_wait_for(app.get(), RECOVERED), std::string::npos) << child_output(app.get());
    EXPECT_NE(status_until("state='ok'").find("<link state='ok' cause='' since="),
              std::string::npos);
    ASSERT_TRUE(syslog.wait_for(RECOVERED));
    EXPECT_TRUE(matches(syslog.text(), "<14>[^<]*answers again after"));

    child_signal(app.get(), SIGTERM);
    EXPECT_EQ(child_wait_exit(app.get(), 10s), 0);
    EXPECT_EQ(count_of(child_output(app.get()), RECOVERED), 1u);
    for (const std::string &text : {child_output(app.get()), syslog.text(), status().body})
        EXPECT_EQ(text.find("not-the-"), std::string::npos);
}

/* ---- Stops ---- */

struct StopCase {
    const char *fault; // the PTZ interface's state when the signal comes
    bool during_start; // during the first readings, else in the middle of the ticks
    int sig;
};

class Stops : public Faults, public ::testing::WithParamInterface<StopCase>
{
};

/* A stop that waited for a hung request would take its whole time-out (10 s); one that does not
 * takes far less, however slow the machine. How long it takes is bench_stop's figure. */
constexpr double UNDER_A_REQUEST_TIMEOUT_MS = 5000;

TEST_P(Stops, ArePromptAtAnyMoment)
{
    const StopCase &c = GetParam();
    std::string what = std::string(c.fault) + (c.during_start ? ", first readings" : ", ticks");
    if (c.during_start)
        fault(c.fault);
    start_app(c.during_start ? "Got new PTZ password *****" : PROGRAM_READY_LINE);
    if (!c.during_start) {
        ASSERT_TRUE(wait_ticks(1)) << "in the ticks";
        fault(c.fault);
        // The stop meets a tick under way: one that waits on the interface, or the next one
        // to run into a fault that answers at once.
        if (std::string(c.fault) == "hang" || std::string(c.fault) == "trickle") {
            ASSERT_TRUE(request_hangs()) << "no request of a tick reached the camera";
        } else {
            ASSERT_TRUE(wait_ticks(1));
        }
    }
    int status = -1;
    double ms = static_cast<double>(child_stop(app.get(), c.sig, 10s, &status)) / 1e3;
    printf("stop time, %s: %.1f ms\n", what.c_str(), ms);
    EXPECT_EQ(status, 0);
    EXPECT_GE(ms, 0) << "no exit within 10 s";
    EXPECT_LT(ms, UNDER_A_REQUEST_TIMEOUT_MS) << "the request was waited for";
    std::string out = child_output(app.get());
    size_t got = out.find("GOT SIGTERM OR SIGINT\n");
    EXPECT_NE(got, std::string::npos) << out;
    EXPECT_NE(out.find("EXITING APPLICATION\n", got), std::string::npos) << out;
}

static std::string stop_name(const ::testing::TestParamInfo<StopCase> &info)
{
    return std::string(info.param.fault) +
           (info.param.during_start ? "_first_readings" : "_ticks") +
           (info.param.sig == SIGINT ? "_sigint" : "_sigterm");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Stops,
    ::testing::Values(StopCase{"none", true, SIGTERM}, StopCase{"none", false, SIGINT},
                      StopCase{"hang", true, SIGTERM}, StopCase{"hang", false, SIGTERM},
                      StopCase{"trickle", true, SIGINT}, StopCase{"trickle", false, SIGTERM},
                      StopCase{"refused", true, SIGTERM}, StopCase{"refused", false, SIGTERM}),
    stop_name);

TEST_F(Faults, SettingChangedDuringAHungStartUpIsInForce)
{
    fault("hang");
    start_app("Got new PTZ password *****");
    // The first readings wait on the interface; the change is applied and logged meanwhile.
    write_params(dir.path, params_text("1000", "2000", PTZ_USER, PTZ_PASS));
    EXPECT_NE(child_wait_for(app.get(), "Got start zoom plimo: 1000\n"), std::string::npos)
        << child_output(app.get());
    EXPECT_NE(child_wait_for(app.get(), "Got new PTZ endpoints 1000, 2000\n"), std::string::npos);
    EXPECT_EQ(child_output(app.get()).find("Initializing PTZ library"), std::string::npos)
        << "the change came too late to test anything";
    std::string body = status().body;
    EXPECT_NE(body.find("<link state='starting'"), std::string::npos) << body;
    EXPECT_NE(body.find("<window start='1000' end='2000'/>"), std::string::npos) << body;

    fault("none");
    ASSERT_NE(child_wait_for(app.get(), "Initializing PTZ library"), std::string::npos)
        << child_output(app.get());
    status_until("state='ok'"); // past the tick that re-reads the failed first readings
    move_visual(1500);
    auto end = std::chrono::steady_clock::now() + 30s;
    while (last_thermal_command() != 5000 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(last_thermal_command(), 5000) << "mapped with the new window";
    child_signal(app.get(), SIGTERM);
    EXPECT_EQ(child_wait_exit(app.get(), 10s), 0);
}

/* ---- Faults, the lines that name them, and catching up afterwards ---- */

struct CauseCase {
    const char *fault;
    const char *cause; // in the status reply
    std::string line;  // logged once when the fault starts
};

class Causes : public Faults, public ::testing::WithParamInterface<CauseCase>
{
};

TEST_P(Causes, AreNamedOnceAndTheThermalZoomCatchesUp)
{
    const CauseCase &c = GetParam();
    move_visual(1000);
    start_app();
    size_t from = child_output(app.get()).size();
    fault(c.fault);
    ASSERT_NE(child_wait_for(app.get(), c.line, 60s, from), std::string::npos)
        << child_output(app.get());
    std::string body = status_until("state='failing'");
    EXPECT_NE(body.find("cause='" + std::string(c.cause) + "'"), std::string::npos) << body;
    const int visual = 1100; // seen changing only once the fault is over
    move_visual(visual);
    // More failing ticks, no more lines. A tick that meets a hung or trickling reply waits out a
    // time-out for each of its requests (20 s in all): there, the next tick is watched until its
    // request hangs too.
    if (std::string(c.cause) == "timeout") {
        ASSERT_TRUE(request_hangs()) << "more failing ticks, no more lines";
    } else {
        ASSERT_TRUE(wait_ticks(2)) << "more failing ticks, no more lines";
    }
    EXPECT_EQ(count_of(child_output(app.get()).substr(from), c.line), 1u)
        << child_output(app.get()).substr(from);
    // A quiet log: the fault's whole say so far is its first failed query's line and the cause.
    if (std::string(c.cause) != "timeout") {
        ASSERT_TRUE(wait_ticks(10)) << "ten more failing ticks";
    }
    g_autoptr(GRegex) stamp =
        g_regex_new("^\\*\\* Message: [0-9:.]+: ",
                    static_cast<GRegexCompileFlags>(G_REGEX_RAW | G_REGEX_MULTILINE),
                    G_REGEX_MATCH_DEFAULT, nullptr);
    g_autofree char *said =
        g_regex_replace_literal(stamp, child_output(app.get()).substr(from).c_str(), -1, 0, "",
                                G_REGEX_MATCH_DEFAULT, nullptr);
    EXPECT_EQ(std::string(said), "Failed to parse PTZ position\n" + c.line);

    fault("none");
    move_visual(visual); // a restarted camera starts at 1
    auto t0 = std::chrono::steady_clock::now();
    long ticks0 = program_ticks(dir.path);
    const int target = (visual - 880) * 9999 / 2020;
    auto end = t0 + 60s; // a limit for failures only
    while (std::abs(last_thermal_command() - target) > 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long ticks = program_ticks(dir.path) - ticks0;
    printf("thermal command after the %s fault ended: %.2f s, %ld ticks\n", c.fault, s, ticks);
    EXPECT_LE(std::abs(last_thermal_command() - target), 1);
    if (std::string(c.fault) == "unauthorized") {
        // A refused account is tried again only after its wait (10 s so far): seconds
        // of the wall clock, not ticks.
        EXPECT_LT(s, 12.0) << "the account's first wait (10 s), then a tick";
    } else {
        // The tick under way may still meet the fault; the next one follows.
        EXPECT_LE(ticks, 2) << "two ticks, one of which may still wait out the fault";
    }
    EXPECT_NE(child_wait_for(app.get(), RECOVERED, 30s, from), std::string::npos);
    child_signal(app.get(), SIGTERM);
    EXPECT_EQ(child_wait_exit(app.get(), 10s), 0);
    EXPECT_EQ(child_output(app.get()).find(PTZ_PASS), std::string::npos);
}

static std::string cause_name(const ::testing::TestParamInfo<CauseCase> &info)
{
    return info.param.fault;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Causes,
    ::testing::Values(
        CauseCase{"refused", "refused",
                  "PTZ interface refuses the connection: nothing answers on 127.0.0.1 port 80\n"},
        CauseCase{"hang", "timeout", "PTZ interface gives no answer within 10 s\n"},
        CauseCase{"trickle", "timeout", "PTZ interface gives no answer within 10 s\n"},
        CauseCase{"unauthorized", "unauthorized",
                  "PTZ interface refuses user \"operator\" (HTTP 401), or the camera has locked "
                  "the account after repeated refusals: check PTZUsername and PTZPassword. Next "
                  "try in 10 s; a camera may keep an account locked for minutes\n"},
        CauseCase{"unavailable", "http-503", "PTZ interface answers HTTP 503\n"},
        CauseCase{"redirect", "redirect",
                  "PTZ interface answers with a redirect (HTTP 302), which is not followed\n"},
        CauseCase{"garbage", "unparsable",
                  "PTZ interface reply not understood: \"<html>\\x01\\x02 no position "
                  "here</html>\\n\"\n"},
        CauseCase{"cutoff", "cut", "PTZ interface cuts its reply off before the end\n"},
        CauseCase{"headcut", "cut", "PTZ interface cuts its reply off inside its head\n"}),
    cause_name);

/* A camera that takes requests and never answers: the status says at once what the program waits
 * for (`waiting` from 2 s), turns failing with the first time-out, and after the third time-out
 * in a row keeps the next try back a while (`retry`) instead of a new connection every 10 s. The
 * log says so once. */
TEST_F(Faults, AHangShowsAsWaitingThenFailingAndTimeOutsBackOff)
{
    move_visual(1000);
    start_app();
    ASSERT_NE(status_until("state='ok'").find("state='ok'"), std::string::npos);
    size_t from = child_output(app.get()).size();
    fault("hang");
    auto t0 = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    double waiting_at = -1, failing_at = -1, retry_at = -1;
    std::string waiting_body, failing_body;
    while (retry_at < 0 && seconds() < 60) {
        std::string body = status().body;
        if (waiting_at < 0 && body.find(" waiting='") != std::string::npos) {
            waiting_at = seconds();
            waiting_body = body;
        }
        if (failing_at < 0 && body.find("state='failing' cause='timeout'") != std::string::npos) {
            failing_at = seconds();
            failing_body = body;
        }
        if (failing_at >= 0 && body.find(" retry='") != std::string::npos)
            retry_at = seconds();
        std::this_thread::sleep_for(50ms);
    }
    printf("hang: waiting shown after %.2f s, failing/timeout after %.2f s, a wait after the third "
           "time-out after %.2f s\n",
           waiting_at, failing_at, retry_at);
    // The tick under way finishes within 0.5 s, then the next request waits: 2 s more.
    EXPECT_GE(waiting_at, 0) << "never waiting";
    // 2.5 s at most, and the status reply asked every 50 ms, slower under an emulator.
    EXPECT_LE(waiting_at, 2.5 + 0.5) << waiting_body;
    EXPECT_TRUE(g_regex_match_simple("<link state='ok' cause='' since='[^']*' waiting='[23]'/>",
                                     waiting_body.c_str(), G_REGEX_RAW, G_REGEX_MATCH_DEFAULT))
        << waiting_body;
    EXPECT_GE(failing_at, 10.0);
    EXPECT_LE(failing_at, 11.0 + 0.5) << failing_body;
    // Three time-outs of 10 s each, one after the other.
    EXPECT_GE(retry_at, 30.0);
    EXPECT_LE(retry_at, 31.5 + 0.5);

    fault("none");
    ASSERT_NE(status_until("state='ok'", 60s).find("state='ok'"), std::string::npos);
    std::string out = child_output(app.get()).substr(from);
    EXPECT_EQ(count_of(out, "PTZ interface gives no answer within 10 s\n"), 1u) << out;
    EXPECT_EQ(count_of(out, "Failed to parse PTZ position\n"), 1u) << out;
    child_wait_for(app.get(), RECOVERED, 5s, from);
    EXPECT_EQ(count_of(child_output(app.get()).substr(from), RECOVERED), 1u);
    child_signal(app.get(), SIGTERM);
    EXPECT_EQ(child_wait_exit(app.get(), 10s), 0);
}
