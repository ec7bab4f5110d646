/* The real program on the simulated camera, both as processes, in this test's own network
 * namespace: start-up, following, settings changes through the parameter file, the dual-zoom
 * gate, signals, and what the program writes to its logs. Stops under faults: faults_test. */
#include "helpers.h"
#include "platform/vd_parameter.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <thread>

namespace
{

class E2E : public CameraTest
{
  protected:
    ChildPtr app;

    void set_params(const std::string &text) { write_params(dir.path, text); }

    void start_app(bool wait_ready = true)
    {
        app = start_program(dir.path, wait_ready ? PROGRAM_READY_LINE : "");
    }

    /* Stops the program the way the platform does and returns its exit status. */
    int stop_app(int sig = SIGTERM)
    {
        child_signal(app.get(), sig);
        return child_wait_exit(app.get(), 10s);
    }

    HttpReply control(const std::string &path_and_query)
    {
        return http_get("http://127.0.0.1" + path_and_query, PTZ_USER, PTZ_PASS);
    }

    void move_visual(int zoom)
    {
        ASSERT_EQ(control("/vcam/zoom?camera=1&instant=1&zoom=" + std::to_string(zoom)).status,
                  200);
    }

    /* Waits until the thermal camera has been commanded to `zoom`. */
    bool thermal_reaches(int zoom, std::chrono::milliseconds limit = 30s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        std::string want = "\"last_thermal_command\":" + std::to_string(zoom);
        while (std::chrono::steady_clock::now() < end) {
            std::string state = control("/vcam/state").body;
            size_t at = state.find(want);
            if (at != std::string::npos && !g_ascii_isdigit(state[at + want.size()]))
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

/* Offsets of each needle in order, or npos from the first one missing. */
bool in_order(const std::string &text, const std::vector<std::string> &needles)
{
    size_t at = 0;
    for (const auto &n : needles) {
        at = text.find(n, at);
        if (at == std::string::npos)
            return false;
        at += n.size();
    }
    return true;
}

} // namespace

TEST_F(E2E, ThermalZoomFollowsAndSigtermStopsCleanly)
{
    move_visual(1000);
    start_app();
    std::string out = child_output(app.get());
    EXPECT_TRUE(in_order(out, {"Got start zoom plimo: 880", "Got new PTZ endpoints 880, 2900",
                               "Got end zoom plimo: 2900", "Got new PTZ endpoints 880, 2900",
                               "Got new PTZ username operator", "Got new PTZ password *****",
                               "Initializing PTZ library. Visual Zoom: 1000, Thermal Zoom: 1"}))
        << out;

    move_visual(1570);
    EXPECT_TRUE(thermal_reaches(3415));
    move_visual(1890);
    EXPECT_TRUE(thermal_reaches(5000));

    EXPECT_EQ(stop_app(SIGTERM), 0);
    out = child_output(app.get());
    EXPECT_TRUE(in_order(out, {"GOT SIGTERM OR SIGINT\n\n", "EXITING APPLICATION\n\n"})) << out;
    EXPECT_EQ(count_of(out, "\n\n"), 2u) << "empty lines only after the two stop messages:\n"
                                         << out;

    // Every message went to the system log too, at information priority (user facility).
    ASSERT_TRUE(syslog.wait_for("EXITING APPLICATION"));
    std::string log = syslog.text();
    EXPECT_TRUE(in_order(log, {"<14>", "tandemlens[", "]: Got start zoom plimo: 880"})) << log;
    EXPECT_TRUE(
        in_order(log, {"<14>", "]: GOT SIGTERM OR SIGINT\n", "<14>", "]: EXITING APPLICATION\n"}))
        << log;
    EXPECT_EQ(out.find(PTZ_PASS), std::string::npos);
    EXPECT_EQ(log.find(PTZ_PASS), std::string::npos);
}

TEST_F(E2E, SigintActsLikeSigterm)
{
    start_app();
    EXPECT_EQ(stop_app(SIGINT), 0);
    EXPECT_TRUE(
        in_order(child_output(app.get()), {"GOT SIGTERM OR SIGINT\n", "EXITING APPLICATION\n"}));
}

TEST_F(E2E, IdleTicksCostTwoExchangesOnOneConnection)
{
    move_visual(1500);
    start_app();
    ASSERT_TRUE(wait_ticks(1)) << "past the first tick";
    control("/vcam/requests?clear=1");
    // Four ticks completed; the first may have begun before the log was cleared.
    ASSERT_TRUE(wait_ticks(4));
    std::string log = control("/vcam/requests").body;
    size_t q1 = count_of(log, "\"query=position&camera=1\""),
           q2 = count_of(log, "\"query=position&camera=2\"");
    EXPECT_GE(q1, 2u) << log;
    EXPECT_LE(q1, 5u) << log;
    EXPECT_LE(q2 - q1 + 1, 2u) << "one query of each channel per idle tick: " << log;
    EXPECT_EQ(count_of(log, "\"status\":200"), q1 + q2) << "no 401 round trips: " << log;
    // One connection: every entry names the same client port.
    size_t at = log.find("\"client_port\":");
    ASSERT_NE(at, std::string::npos);
    std::string port = log.substr(at, log.find('}', at) - at);
    EXPECT_EQ(count_of(log, port), q1 + q2) << log;
    EXPECT_EQ(count_of(log, "\"user\":\"operator\""), q1 + q2);
    EXPECT_EQ(stop_app(), 0);
}

struct GateCase {
    const char *what;
    std::optional<std::string> value; // nullopt: the parameter does not exist
    bool refuses;
};

TEST_F(E2E, DualZoomGateRefusesOnlyTheExactTextFalse)
{
    const GateCase cases[] = {
        {"false", "false", true},
        {"capital F", "False", false},
        {"trailing space", "false\\s", false}, // key files keep a trailing space escaped
        {"zero", "0", false},
        {"empty", "", false},
        {"missing", std::nullopt, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string params = params_text("880", "2900", PTZ_USER, PTZ_PASS, c.value.value_or(""));
        if (!c.value)
            params.replace(params.find("AbsoluteZoom="), 14, "Other=");
        set_params(params);
        control("/vcam/requests?clear=1");
        start_app(false);
        if (c.refuses) {
            EXPECT_EQ(child_wait_exit(app.get(), 10s), 0);
            std::string out = child_output(app.get());
            EXPECT_NE(out.find("Tandemlens will not start since camera does not have dual zoom"),
                      std::string::npos)
                << out;
            EXPECT_EQ(out.find("Got start zoom plimo"), std::string::npos) << "a setting was read";
            EXPECT_EQ(control("/vcam/requests").body, "[]") << "the PTZ interface was used";
        } else {
            EXPECT_NE(child_wait_for(app.get(), "Initializing PTZ library"), std::string::npos)
                << child_output(app.get());
            if (!c.value) {
                EXPECT_NE(child_output(app.get()).find(
                              "Camera: Cannot get parameter "
                              "root.PTZ.Support.S2.AbsoluteZoom (internal errro)\n"),
                          std::string::npos);
            }
            EXPECT_EQ(stop_app(), 0);
        }
    }
}

struct BoundCase {
    const char *text;
    int applied;
};

TEST_F(E2E, BoundTextsAreReadLikeStrtolAndClamped)
{
    start_app();
    VDParameter *admin = nullptr; // another process's tool: an outside change for the program
    g_setenv("VD_PLATFORM_DIR", dir.path.c_str(), TRUE);
    admin = vd_parameter_new("tandemlens", nullptr);
    ASSERT_NE(admin, nullptr);
    const BoundCase cases[] = {
        {"0", 1},
        {"-20", 1},
        {"", 1},
        {"abc", 1},
        {"1", 1},
        {"9999", 9999},
        {"10000", 9999},
        {"12abc", 12},
        {"  42", 42},
        {"3.9", 3},
        {"12345678901", 9999},
        {"-12345678901", 1},
        {"5000", 5000},
    };
    size_t from = child_output(app.get()).size();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(vd_parameter_set(admin, "StartZoom", c.text, TRUE, nullptr));
        std::string line = "Got start zoom plimo: " + std::to_string(c.applied) + "\n";
        size_t at = child_wait_for(app.get(), line, 5s, from);
        ASSERT_NE(at, std::string::npos) << child_output(app.get()).substr(from);
        std::string window = "Got new PTZ endpoints " + std::to_string(c.applied) + ", 2900\n";
        at = child_wait_for(app.get(), window, 5s, at);
        ASSERT_NE(at, std::string::npos) << child_output(app.get()).substr(from);
        from = at;
    }
    // A start above the end is handed on as it stands; a new window maps the next change.
    ASSERT_TRUE(vd_parameter_set(admin, "StartZoom", "1000", TRUE, nullptr));
    ASSERT_TRUE(vd_parameter_set(admin, "EndZoom", "2000", TRUE, nullptr));
    ASSERT_NE(child_wait_for(app.get(), "Got new PTZ endpoints 1000, 2000", 5s, from),
              std::string::npos);
    move_visual(1500);
    EXPECT_TRUE(thermal_reaches(5000));
    vd_parameter_free(admin);
    EXPECT_EQ(stop_app(), 0);
}

TEST_F(E2E, LongStoredValuesApplyWholeAtStartUp)
{
    std::string user(60, 'u');
    set_params(params_text("880", "2900", user, PTZ_PASS));
    start_app();
    EXPECT_NE(child_output(app.get()).find("Got new PTZ username " + user + "\n"),
              std::string::npos)
        << child_output(app.get());
    EXPECT_EQ(stop_app(), 0);
}

/* A store from before the curve holds only the four parameters: the window maps, with one line
 * that says so and no report of a missing parameter. A user name is logged as stored, its
 * backslash included, with only control characters escaped. */
TEST_F(E2E, AStoreWithoutTheCurveMapsByTheWindowQuietly)
{
    std::string text = params_text("880", "2900", "DOM\\oper\tator", PTZ_PASS);
    text.erase(text.find("ZoomCurve=\n"), std::string("ZoomCurve=\n").size());
    ASSERT_EQ(text.find("ZoomCurve"), std::string::npos);
    set_params(text);
    start_app();
    move_visual(1890);
    ASSERT_TRUE(wait_ticks(2));
    std::string out = child_output(app.get());
    EXPECT_EQ(out.find("Cannot get parameter"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "No ZoomCurve stored: the window maps the zoom\n"), 1u) << out;
    EXPECT_NE(out.find("Got new PTZ username DOM\\oper\\tator\n"), std::string::npos) << out;
    EXPECT_NE(status().body.find("<mapping kind='window'/>"), std::string::npos);
    ASSERT_TRUE(syslog.wait_for("No ZoomCurve stored"));
    EXPECT_TRUE(in_order(syslog.text(), {"<14>", "]: No ZoomCurve stored"})) << syslog.text();
    EXPECT_EQ(stop_app(), 0);
}

TEST_F(E2E, WrongCredentialsShowAsParseFailuresNotPasswords)
{
    set_params(params_text("880", "2900", PTZ_USER, "not-the-password"));
    start_app();
    std::string out = child_output(app.get());
    EXPECT_NE(out.find("Initializing PTZ library. Visual Zoom: -1, Thermal Zoom: -1"),
              std::string::npos);
    EXPECT_NE(out.find("Failed to parse PTZ position"), std::string::npos);
    ASSERT_TRUE(syslog.wait_for("Failed to parse PTZ position"));
    EXPECT_TRUE(in_order(syslog.text(), {"<11>", "]: Failed to parse PTZ position"}));
    EXPECT_EQ(stop_app(), 0);
    EXPECT_EQ(child_output(app.get()).find("not-the-password"), std::string::npos);
    EXPECT_EQ(syslog.text().find("not-the-password"), std::string::npos);
}

/* ---- Settings over HTTP ---- */

namespace
{

const std::string XML_TYPE = "text/xml; charset=utf-8; Cache-Control: no-cache";
const std::string XML_DECL = "<?xml version=\"1.0\"?>\r\n";

std::string settings_body(const std::string &start, const std::string &end, const std::string &user,
                          const std::string &pass)
{
    return XML_DECL + "<settings><param name='StartZoom' value='" + start +
           "'/><param name='EndZoom' value='" + end + "'/><param name='PTZUsername' value='" +
           user + "'/><param name='PTZPassword' value='" + pass + "'/></settings>";
}

class Settings : public E2E
{
  protected:
    std::vector<std::string> replies; // everything the program answered, checked for secrets

    HttpReply api(const std::string &path_and_query, const std::string *form = nullptr)
    {
        HttpReply r = http_unix(dir.path + "/http/tandemlens.sock",
                                "http://localhost/local/tandemlens/" + path_and_query, form);
        replies.push_back(r.body);
        return r;
    }
    HttpReply set(const std::string &query) { return api("settings/set?" + query); }
};

} // namespace

TEST_F(Settings, GetBeforeAnyAccountIsStored)
{
    set_params("[root.PTZ.Support.S2]\nAbsoluteZoom=true\n[root.tandemlens]\nStartZoom=1000\n"
               "EndZoom=12000\n");
    start_app();
    HttpReply r = api("settings/get");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, XML_TYPE);
    EXPECT_EQ(r.body, settings_body("1000", "9999", "", "")); // the bounds as applied
    EXPECT_EQ(stop_app(), 0);
}

struct SetCase {
    const char *what;
    std::string query;
    std::string body; // after the XML declaration
    std::string log;  // a line the program logs, or ""
};

TEST_F(Settings, SetOutcomes)
{
    start_app();
    HttpReply r = api("settings/get");
    EXPECT_EQ(r.body, settings_body("880", "2900", "operator", "*****"));

    const SetCase cases[] = {
        {"success", "param=StartZoom&value=1200", "<success/>", "Got start zoom plimo: 1200"},
        {"clamped", "param=StartZoom&value=10000", "<success/>", "Got start zoom plimo: 9999"},
        {"empty value is a value", "param=EndZoom&value=", "<success/>", "Got end zoom plimo: 1"},
        {"param missing", "value=1", "<error description='Syntax: param or value missing'/>",
         "api_settings_set: param or value is missing\n"},
        {"value missing", "param=StartZoom",
         "<error description='Syntax: param or value missing'/>", ""},
        {"both missing", "", "<error description='Syntax: param or value missing'/>", ""},
        {"wrong case", "param=startzoom&value=1200",
         "<error description='Could not set startzoom to 1200'/>",
         "api_settings_set: Could not set startzoom to 1200\n"},
        {"name without a handler", "param=Unknown&value=5",
         "<error description='Could not set Unknown to 5'/>",
         "Camera: Cannot dispatch updated parameter Unknown=5 (internal error)\n"},
        {"markup and quotes stay text", "param=%3Cb%3E%27x%22&value=%26%3C%27",
         "<error description='Could not set &lt;b&gt;&apos;x&quot; to &amp;&lt;&apos;'/>",
         "api_settings_set: Could not set <b>'x\" to &<'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        size_t from = child_output(app.get()).size();
        r = set(c.query);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, XML_TYPE);
        EXPECT_EQ(r.body, XML_DECL + c.body);
        if (!c.log.empty()) {
            EXPECT_NE(child_wait_for(app.get(), c.log, 2s, from), std::string::npos)
                << child_output(app.get());
        }
    }
    // The stored text and the applied bound differ after clamping.
    EXPECT_NE(file_read(dir.file("parameters.ini")).find("StartZoom=10000\n"), std::string::npos);
    EXPECT_EQ(api("settings/get").body, settings_body("9999", "1", "operator", "*****"));
    EXPECT_TRUE(syslog.wait_for("api_settings_set: param or value is missing"));
    EXPECT_TRUE(
        in_order(syslog.text(), {"<11>", "]: api_settings_set: param or value is missing"}));

    // A form body works as the query does.
    std::string form = "param=PTZUsername&value=%3Cnew%20'user'%3E";
    EXPECT_EQ(api("settings/set", &form).body, XML_DECL + "<success/>");
    EXPECT_EQ(api("settings/get").body,
              settings_body("9999", "1", "&lt;new &apos;user&apos;&gt;", "*****"));

    // A user name read back and written again is stored as it was: no backslash is added.
    EXPECT_EQ(set("param=PTZUsername&value=DOM%5Cuser").body, XML_DECL + "<success/>");
    EXPECT_EQ(api("settings/get").body, settings_body("9999", "1", "DOM\\user", "*****"));
    EXPECT_EQ(set("param=PTZUsername&value=DOM%5Cuser").body, XML_DECL + "<success/>");
    EXPECT_EQ(api("settings/get").body, settings_body("9999", "1", "DOM\\user", "*****"));
    EXPECT_EQ(stop_app(), 0);
}

TEST_F(Settings, UnknownPathGetsThe400Reply)
{
    start_app();
    HttpReply r = api("settings/other?a=1");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.content_type, "text/html");
    EXPECT_EQ(r.body, "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD>\n<BODY><H1>400 Bad "
                      "Request</H1>\nThe request had bad syntax or was inherently impossible to "
                      "be satisfied.\n</BODY></HTML>\n");
    EXPECT_NE(child_wait_for(app.get(), "Camera: Cannot locate handler for request "
                                        "/local/tandemlens/settings/other?a=1\n"),
              std::string::npos);
    EXPECT_EQ(stop_app(), 0);
}

TEST_F(Settings, NewWindowMapsTheNextZoomCommand)
{
    move_visual(1000);
    start_app();
    EXPECT_EQ(set("param=StartZoom&value=1000").body, XML_DECL + "<success/>");
    EXPECT_EQ(set("param=EndZoom&value=2000").body, XML_DECL + "<success/>");
    EXPECT_NE(child_wait_for(app.get(), "Got new PTZ endpoints 1000, 2000"), std::string::npos);
    move_visual(1500);
    EXPECT_TRUE(thermal_reaches(5000));
    move_visual(1250);
    EXPECT_TRUE(thermal_reaches(2500)); // 0.25 * 9999 = 2499.75
    EXPECT_EQ(stop_app(), 0);
}

/* PauseFollowing hands the thermal zoom over: while paused both zooms are read at every tick and
 * no command is sent, whatever the visual zoom or an operator do; a resume brings the thermal
 * zoom to the target of the visual zoom at the next tick, moved meanwhile or not. Each pause and
 * each resume is logged once; a value that is neither yes nor no is refused. */
TEST_F(Settings, PauseReadsWithoutCommandingAndResumeFollowsAtOnce)
{
    set_params(params_text("880", "2900", PTZ_USER, PTZ_PASS) + "PauseFollowing=no\n");
    move_visual(1000);
    start_app();
    move_visual(1570);
    ASSERT_TRUE(thermal_reaches(3415));
    auto pause = [this](const char *value) {
        return set(std::string("param=PauseFollowing&value=") + value).body;
    };
    const std::string success = XML_DECL + "<success/>";

    EXPECT_EQ(pause("yes"), success);
    // The state shows the pause at once; the switch is said whatever the state.
    std::string body = status().body;
    EXPECT_NE(body.find("<link state='paused' cause='' since='"), std::string::npos) << body;
    EXPECT_NE(body.find(" paused='yes'/>"), std::string::npos) << body;
    EXPECT_EQ(pause("yes"), success); // the same value again: no second line
    ASSERT_TRUE(wait_ticks(1)) << "the tick under way when the pause came is over";
    ASSERT_EQ(control("/vcam/requests?clear=1").status, 200);
    move_visual(1890);
    ASSERT_EQ(control("/vcam/zoom?camera=2&instant=1&zoom=7000").status, 200); // the operator's
    ASSERT_TRUE(wait_ticks(3));
    std::string log = control("/vcam/requests").body;
    EXPECT_GE(count_of(log, "\"query=position&camera=1\""), 2u) << log;
    EXPECT_GE(count_of(log, "\"query=position&camera=2\""), 2u) << log;
    EXPECT_EQ(count_of(log, "\"query\":\"zoom="), 0u) << "no command while paused: " << log;
    body = status_until("thermal='7000'");
    EXPECT_NE(body.find("<zoom visual='1890' thermal='7000' target='3415'/>"), std::string::npos)
        << "read, not acted on: " << body;
    EXPECT_NE(body.find("<link state='paused'"), std::string::npos) << body;

    // Resumed: the next tick follows the visual zoom's move made while paused.
    EXPECT_EQ(pause("no"), success);
    body = status().body;
    EXPECT_NE(body.find("<link state='ok' cause='' since='"), std::string::npos) << body;
    EXPECT_EQ(body.find("paused="), std::string::npos) << body;
    EXPECT_TRUE(thermal_reaches(5000));

    // Paused again and the thermal zoom moved by hand, the visual zoom standing: the resume
    // brings the thermal zoom back all the same.
    EXPECT_EQ(pause("yes"), success);
    ASSERT_TRUE(wait_ticks(1));
    ASSERT_EQ(control("/vcam/zoom?camera=2&instant=1&zoom=7000").status, 200);
    ASSERT_TRUE(wait_ticks(2));
    ASSERT_EQ(control("/vcam/requests?clear=1").status, 200);
    EXPECT_EQ(pause("no"), success);
    bool commanded = false;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !commanded && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
        commanded = control("/vcam/requests").body.find("\"query\":\"zoom=5000&camera=2\"") !=
                    std::string::npos;
    EXPECT_TRUE(commanded) << control("/vcam/requests").body;

    // Neither yes nor no: refused and not stored.
    EXPECT_EQ(pause("maybe"),
              XML_DECL + "<error description='Could not set PauseFollowing to maybe'/>");
    EXPECT_NE(file_read(dir.file("parameters.ini")).find("\nPauseFollowing=no\n"),
              std::string::npos);
    EXPECT_EQ(stop_app(), 0);

    std::string out = child_output(app.get());
    const std::string paused_line =
        "Following paused: the thermal zoom is left alone until following resumes\n";
    const std::string resumed_line =
        "Following resumed: the thermal zoom follows the visual zoom from the next tick\n";
    EXPECT_EQ(count_of(out, paused_line), 2u) << out;
    EXPECT_EQ(count_of(out, resumed_line), 2u) << out;
    EXPECT_TRUE(in_order(out, {paused_line, resumed_line, paused_line, resumed_line})) << out;
    EXPECT_NE(out.find("api_settings_set: Could not set PauseFollowing to maybe (yes or no)\n"),
              std::string::npos)
        << out;
    ASSERT_TRUE(syslog.wait_for("Following resumed"));
    EXPECT_TRUE(in_order(syslog.text(), {"<14>", "]: Following paused"})) << syslog.text();
}

/* A pause stored before the start holds from the first tick: nothing is commanded, and the
 * state is paused once the first tick is done. */
TEST_F(E2E, AStoredPauseHoldsFromTheStart)
{
    set_params(params_text("880", "2900", PTZ_USER, PTZ_PASS) + "PauseFollowing=yes\n");
    move_visual(1000);
    start_app();
    move_visual(1890);
    ASSERT_TRUE(wait_ticks(3));
    std::string body = status().body;
    EXPECT_NE(body.find("<link state='paused' cause='' since='"), std::string::npos) << body;
    EXPECT_NE(body.find("commands='0'"), std::string::npos) << body;
    EXPECT_EQ(control("/vcam/requests").body.find("\"query\":\"zoom="), std::string::npos);
    std::string out = child_output(app.get());
    EXPECT_EQ(count_of(out, "Following paused"), 1u) << out;
    EXPECT_EQ(stop_app(), 0);
}

TEST_F(Settings, PasswordNeverLeavesTheProgram)
{
    const std::string secret = "Tr0ub4dor-3";
    start_app();
    // Accepted, refused for its name, sent to a mistyped path, sent by query and by form.
    EXPECT_EQ(set("param=PTZPassword&value=" + secret).body, XML_DECL + "<success/>");
    EXPECT_EQ(set("param=ptzpassword&value=" + secret).body,
              XML_DECL + "<error description='Could not set ptzpassword to *****'/>");
    EXPECT_EQ(api("settings/sett?param=PTZPassword&value=" + secret).status, 400);
    std::string form = "param=PTZPassWord&value=" + secret;
    EXPECT_EQ(api("settings/set", &form).body,
              XML_DECL + "<error description='Could not set PTZPassWord to *****'/>");
    EXPECT_EQ(api("settings/get").body, settings_body("880", "2900", "operator", "*****"));
    EXPECT_EQ(set("param=PTZPassword&value=").body, XML_DECL + "<success/>");
    EXPECT_EQ(api("settings/get").body, settings_body("880", "2900", "operator", "*****"));
    EXPECT_EQ(stop_app(), 0);

    std::string out = child_output(app.get());
    EXPECT_NE(out.find("api_settings_set: Could not set ptzpassword to *****"), std::string::npos);
    EXPECT_NE(out.find("request /local/tandemlens/settings/sett?param=PTZPassword&value=*****"),
              std::string::npos);
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    EXPECT_EQ(syslog.text().find(secret), std::string::npos);
    for (const auto &body : replies)
        EXPECT_EQ(body.find(secret), std::string::npos) << body;
}

TEST_F(E2E, NoParameterServiceOrACorruptStoreStillRuns)
{
    // The platform cannot make its parameter handle: every read reports, defaults apply.
    write_file(dir.file("not-a-dir"), "");
    app = start_program(dir.file("not-a-dir"), "Cannot register callback for PTZUsername");
    std::string out = child_output(app.get());
    EXPECT_NE(out.find("Camera: Cannot get parameter root.PTZ.Support.S2.AbsoluteZoom (handler "
                       "not initialized)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Camera: Cannot register callback for StartZoom (handler not "
                       "initialized)\n"),
              std::string::npos);
    EXPECT_EQ(out.find("Got start zoom plimo"), std::string::npos);
    // The wrapper's reports go to the system log too, at critical priority.
    ASSERT_TRUE(syslog.wait_for("Cannot register callback for PTZUsername"));
    EXPECT_TRUE(in_order(syslog.text(), {"<10>", "]: Camera: Cannot get parameter "
                                                 "root.PTZ.Support.S2.AbsoluteZoom (handler not "
                                                 "initialized)\n"}))
        << syslog.text();
    EXPECT_EQ(stop_app(), 0);

    // A store that does not parse: failed reads, then the repaired file applies as a change.
    set_params("[root.tandemlens\nStartZoom=1000\n");
    start_app();
    out = child_output(app.get());
    EXPECT_NE(out.find("Camera: Cannot get parameter StartZoom (internal errro)\n"),
              std::string::npos)
        << out;
    size_t from = out.size();
    set_params(params_text("1000", "2000", PTZ_USER, PTZ_PASS));
    EXPECT_NE(child_wait_for(app.get(), "Got new PTZ endpoints 1000, 2000", 5s, from),
              std::string::npos)
        << child_output(app.get());
    EXPECT_EQ(stop_app(), 0);
    EXPECT_EQ(child_output(app.get()).find(PTZ_PASS), std::string::npos);
}
