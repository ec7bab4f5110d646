/* The calibration curve through the real program on the simulated camera: the ZoomCurve
 * parameter from the store, settings/set and calibration/set refusing a text that is no curve
 * before anything is stored, calibration/get, the status reply's mapping element, and the
 * thermal targets the curve gives at the next visual move. */
#include "helpers.h"
#include "platform/vd_parameter.h"

#include <gtest/gtest.h>

#include <csignal>

namespace
{

const std::string EXAMPLE = "880:1,1500:2100,2100:5200,2900:9999";
const std::string XML_HEAD = "<?xml version=\"1.0\"?>\r\n";

struct VDParameterDeleter {
    void operator()(VDParameter *p) const { vd_parameter_free(p); }
};

class Calibration : public CameraTest
{
  protected:
    ChildPtr app;

    /* The test store with the curve's line; `curve` is the stored text. */
    void store_curve(const std::string &curve)
    {
        write_params(dir.path, params_text("880", "2900", PTZ_USER, PTZ_PASS, "true", curve));
    }

    void TearDown() override
    {
        if (app) {
            child_signal(app.get(), SIGTERM);
            EXPECT_EQ(child_wait_exit(app.get(), 10s), 0);
        }
    }

    HttpReply api(const std::string &path_and_query, const std::string *form = nullptr)
    {
        return http_unix(dir.path + "/http/tandemlens.sock",
                         "http://localhost/local/tandemlens/" + path_and_query, form);
    }

    HttpReply control(const std::string &path_and_query)
    {
        return http_get("http://127.0.0.1" + path_and_query, PTZ_USER, PTZ_PASS);
    }

    std::string curve_reply(const std::string &curve)
    {
        return XML_HEAD + "<calibration><curve value='" + curve + "'/></calibration>";
    }

    std::string set_curve(const std::string &value)
    {
        std::string form = "param=ZoomCurve&value=" + value;
        return api("settings/set", &form).body;
    }

    /* Moves the visual zoom as an operator's hand would, and waits for the thermal command. */
    int thermal_after_move(int visual)
    {
        EXPECT_EQ(control("/vcam/zoom?camera=1&instant=1&zoom=" + std::to_string(visual)).status,
                  200);
        // Two ticks after the move, the last one has taken it into account (the first of the
        // three may have begun before it).
        if (!wait_ticks(3))
            return -1;
        std::string seen = "visual='" + std::to_string(visual) + "'";
        std::string body = status_until(seen);
        size_t at = body.find("target='");
        if (body.find(seen) == std::string::npos || at == std::string::npos)
            return -1;
        return static_cast<int>(strtol(body.c_str() + at + 8, nullptr, 10));
    }
};

} // namespace

TEST_F(Calibration, AStoredCurveMapsAndEachReplySaysSo)
{
    store_curve(EXAMPLE);
    app = program();
    EXPECT_NE(child_output(app.get()).find("Got new zoom curve: " + EXAMPLE + "\n"),
              std::string::npos)
        << child_output(app.get());
    EXPECT_EQ(api("calibration/get").body, curve_reply(EXAMPLE));
    EXPECT_NE(status_until("<mapping kind='curve' points='" + EXAMPLE + "'/>")
                  .find("<window start='880' end='2900'/><mapping kind='curve' points='" + EXAMPLE +
                        "'/><counters "),
              std::string::npos);
    // settings/get keeps its four parameters.
    EXPECT_EQ(api("settings/get").body,
              XML_HEAD +
                  "<settings><param name='StartZoom' value='880'/><param name='EndZoom' "
                  "value='2900'/><param name='PTZUsername' value='" +
                  PTZ_USER + "'/><param name='PTZPassword' value='*****'/></settings>");

    // Between points, linear and rounded; held at the ends outside them.
    const std::pair<int, int> moves[] = {{1200, 1084}, {2500, 7600}, {700, 1}, {3000, 9999}};
    for (auto [visual, thermal] : moves) {
        SCOPED_TRACE(visual);
        EXPECT_EQ(thermal_after_move(visual), thermal);
        std::string state = control("/vcam/state").body;
        std::string want = "\"last_thermal_command\":" + std::to_string(thermal);
        size_t at = state.find(want);
        ASSERT_NE(at, std::string::npos) << state;
        EXPECT_FALSE(g_ascii_isdigit(state[at + want.size()])) << state;
    }
}

TEST_F(Calibration, SetRefusesATextThatIsNoCurveBeforeAnythingIsStored)
{
    store_curve("");
    app = program();
    EXPECT_NE(child_output(app.get()).find("No zoom curve: the window maps the zoom\n"),
              std::string::npos);
    EXPECT_EQ(api("calibration/get").body, curve_reply(""));
    status_until("<mapping kind='window'/>");
    EXPECT_EQ(thermal_after_move(1570), 3415); // the window's figure

    ASSERT_EQ(set_curve(EXAMPLE), XML_HEAD + "<success/>");
    // Its line comes through a pipe: seen before the refusals' lines are looked at.
    ASSERT_NE(child_wait_for(app.get(), "Got new zoom curve: " + EXAMPLE, 5s), std::string::npos);
    const std::string store = file_read(dir.file("parameters.ini"));
    EXPECT_NE(store.find("\nZoomCurve=" + EXAMPLE + "\n"), std::string::npos) << store;

    struct Refused {
        const char *what;
        std::string value;
        std::string shown; // in the reply, XML-escaped
    };
    std::string seventeen;
    for (int i = 1; i <= 17; i++)
        seventeen += (i > 1 ? "," : "") + std::to_string(i * 100) + ":" + std::to_string(i);
    const Refused cases[] = {
        {"one point", "880:1", "880:1"},
        {"visual zooms falling", "1500:1,880:9999", "1500:1,880:9999"},
        {"a visual zoom twice", "880:1,880:9999", "880:1,880:9999"},
        {"thermal 0", "880:0,2900:9999", "880:0,2900:9999"},
        {"thermal past 9999", "880:1,2900:10000", "880:1,2900:10000"},
        {"seventeen points", seventeen, seventeen},
        {"semicolons", "880:1;2900:9999", "880:1;2900:9999"},
        {"a trailing comma", "880:1,2900:9999,", "880:1,2900:9999,"},
        {"words", "<wide>&narrow", "&lt;wide&gt;&amp;narrow"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        size_t from = child_output(app.get()).size();
        // URL-encoded: the values hold '&', ';' and '<'.
        g_autofree char *escaped = g_uri_escape_string(c.value.c_str(), nullptr, FALSE);
        EXPECT_EQ(set_curve(escaped),
                  XML_HEAD + "<error description='Could not set ZoomCurve to " + c.shown + "'/>");
        EXPECT_EQ(api("calibration/set?value=" + std::string(escaped)).body,
                  XML_HEAD + "<error description='Could not set ZoomCurve to " + c.shown + "'/>");
        EXPECT_EQ(file_read(dir.file("parameters.ini")), store) << "the store was written";
        EXPECT_EQ(api("calibration/get").body, curve_reply(EXAMPLE));
        ASSERT_NE(
            child_wait_for(app.get(), "api_calibration_set: Could not set ZoomCurve", 5s, from),
            std::string::npos);
        std::string said = child_output(app.get()).substr(from);
        EXPECT_NE(said.find("api_settings_set: Could not set ZoomCurve to "), std::string::npos)
            << said;
        EXPECT_EQ(said.find("Got new zoom curve"), std::string::npos) << said;
    }

    // The curve in force applies at the next visual move, not before.
    EXPECT_EQ(thermal_after_move(1200), 1084);
    status_until("<mapping kind='curve' points='" + EXAMPLE + "'/>");

    // calibration/set stores as settings/set does; an empty value clears the curve.
    ASSERT_EQ(api("calibration/set?value=880:1,2900:9999").body, XML_HEAD + "<success/>");
    EXPECT_EQ(api("calibration/get").body, curve_reply("880:1,2900:9999"));
    EXPECT_NE(file_read(dir.file("parameters.ini")).find("\nZoomCurve=880:1,2900:9999\n"),
              std::string::npos);
    ASSERT_EQ(api("calibration/set?value=").body, XML_HEAD + "<success/>");
    ASSERT_NE(child_wait_for(app.get(), "Zoom curve cleared: the window maps the zoom"),
              std::string::npos);
    EXPECT_EQ(api("calibration/get").body, curve_reply(""));
    status_until("<mapping kind='window'/>");
    EXPECT_EQ(thermal_after_move(1890), 5000); // the window's figure again
    EXPECT_EQ(api("calibration/set").body,
              XML_HEAD + "<error description='Syntax: value missing'/>");
}

TEST_F(Calibration, AStoredTextThatIsNoCurveIsLoggedOnceAndIgnored)
{
    const std::string bad = "2900:1,880:9999";
    const std::string line = "ZoomCurve \"" + bad +
                             "\" is no curve (point 2: visual zooms must rise from point to "
                             "point): the mapping in force stays\n";
    store_curve(bad);
    app = program();
    EXPECT_EQ(count_of(child_output(app.get()), line), 1u) << child_output(app.get());
    EXPECT_EQ(api("calibration/get").body, curve_reply(""));
    ASSERT_TRUE(syslog.wait_for(line));
    EXPECT_NE(syslog.text().find("<11>"), std::string::npos) << "error priority";

    // Another tool writes the store: other settings change, then a curve, then no curve again.
    std::unique_ptr<VDParameter, VDParameterDeleter> admin;
    g_setenv("VD_PLATFORM_DIR", dir.path.c_str(), TRUE);
    admin.reset(vd_parameter_new("tandemlens", nullptr));
    ASSERT_TRUE(admin);
    size_t from = child_output(app.get()).size();
    ASSERT_TRUE(vd_parameter_set(admin.get(), "StartZoom", "900", TRUE, nullptr));
    ASSERT_TRUE(vd_parameter_set(admin.get(), "EndZoom", "3000", TRUE, nullptr));
    ASSERT_NE(child_wait_for(app.get(), "Got new PTZ endpoints 900, 3000", 5s, from),
              std::string::npos);
    EXPECT_EQ(count_of(child_output(app.get()), line), 1u) << "logged again";

    ASSERT_TRUE(vd_parameter_set(admin.get(), "ZoomCurve", EXAMPLE.c_str(), TRUE, nullptr));
    ASSERT_NE(child_wait_for(app.get(), "Got new zoom curve: " + EXAMPLE, 5s, from),
              std::string::npos);
    from = child_output(app.get()).size();
    const std::string spaced = "880:1, 2900 :9999,x";
    ASSERT_TRUE(vd_parameter_set(admin.get(), "ZoomCurve", spaced.c_str(), TRUE, nullptr));
    ASSERT_NE(child_wait_for(app.get(),
                             "ZoomCurve \"" + spaced +
                                 "\" is no curve (point 3: not visual:thermal with both zooms "
                                 "1..9999): the mapping in force stays\n",
                             5s, from),
              std::string::npos)
        << child_output(app.get()).substr(from);
    EXPECT_EQ(api("calibration/get").body, curve_reply(EXAMPLE)) << "the curve in force changed";
    EXPECT_EQ(thermal_after_move(2500), 7600);
}
