/* The calibration curve through the real program on the simulated camera: the ZoomCurve
 * parameter from the store, settings/set and calibration/set refusing a text that is no curve
 * before anything is stored, calibration/get, the status reply's mapping element, and the
 * thermal targets the curve gives at the next visual move. Then the settings file that carries
 * the window, the curve and the user name to the next camera: settings/export and
 * settings/import, hostile files included. */
#include "helpers.h"
#include "platform/vd_parameter.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <csignal>

namespace
{

// Each test runs the program against the simulated camera and checks it from three sides: the
// program's replies over its socket (`api`), the camera's own state (`control`), and the store
// file and program output. `thermal_after_move` ties these together. It moves the visual zoom on
// the camera, waits for the program's ticks, then reads the thermal target back from the status
// reply. `from` offsets into the program's output keep each check to the lines written after that
// point. EXAMPLE is a four-point curve whose visual zooms rise from 880 to 2900, with thermal ends
// at 1 and 9999.
const std::string EXAMPLE = "880:1,1500:2100,2100:5200,2900:9999";
const std::string XML_HEAD = "<?xml version=\"1.0\"?>\r\n";

// Lets a std::unique_ptr own a VDParameter handle and release it through vd_parameter_free when
// the pointer goes out of scope.
struct VDParameterDeleter {
    void operator()(VDParameter *p) const { vd_parameter_free(p); }
};

class Calibration : public CameraTest
{
  protected:
    // The running program. TearDown stops it only while it is set, so a test that stops it itself
    // resets it first.
    ChildPtr app;

    /* The test store with the curve's line; `curve` is the stored text. */
    void store_curve(const std::string &curve)
    {
        // Writes the test store with the 880..2900 window, the simulated camera's PTZ account, and
        // `curve` as the ZoomCurve line. An empty curve writes an empty ZoomCurve value.
        write_params(dir.path, params_text("880", "2900", PTZ_USER, PTZ_PASS, "true", curve));
    }

    // Sends SIGTERM and expects a clean exit status 0 within 10 seconds, so a program that crashes
    // or hangs on shutdown fails the test.
    void TearDown() override
    {
        if (app) {
            child_signal(app.get(), SIGTERM);
            EXPECT_EQ(child_wait_exit(app.get(), 10s), 0);
        }
    }

    // Requests go over the program's Unix socket in the test directory. A non-null `form` is sent
    // as the request body; otherwise the query string alone carries the arguments.
    HttpReply api(const std::string &path_and_query, const std::string *form = nullptr)
    {
        return http_unix(dir.path + "/http/tandemlens.sock",
                         "http://localhost/local/tandemlens/" + path_and_query, form);
    }

    // Talks to the simulated camera directly, with the same PTZ account the program uses.
    HttpReply control(const std::string &path_and_query)
    {
        return http_get("http://127.0.0.1" + path_and_query, PTZ_USER, PTZ_PASS);
    }

    // The exact calibration/get reply for an idle calibration run. The curve is inserted
    // unescaped, so callers must pass only curves without XML-special characters.
    std::string curve_reply(const std::string &curve)
    {
        return XML_HEAD + "<calibration><curve value='" + curve +
               "'/><run state='idle' step='0' of='0' seconds='0.0'/><snapshot "
               "path='/vorda-cgi/snapshot.cgi?camera={camera}'/></calibration>";
    }

    // `value` is put into the form as given, so callers must URL-encode any '&', ';' or '<'
    // themselves.
    std::string set_curve(const std::string &value)
    {
        std::string form = "param=ZoomCurve&value=" + value;
        return api("settings/set", &form).body;
    }

    /* Moves the visual zoom as an operator's hand would, and waits for the thermal command. */
    int thermal_after_move(int visual)
    {
        // instant=1 makes the simulated camera take the zoom at once.
        EXPECT_EQ(control("/vcam/zoom?camera=1&instant=1&zoom=" + std::to_string(visual)).status,
                  200);
        // Two ticks after the move, the last one has taken it into account (the first of the
        // three may have begun before it).
        if (!wait_ticks(3))
            return -1;
        // Waits for a status reply that shows this visual zoom. A stale reply from before the move
        // would still show the old one.
        std::string seen = "visual='" + std::to_string(visual) + "'";
        std::string body = status_until(seen);
        size_t at = body.find("target='");
        // Either marker missing means no usable target, reported as -1 so the comparison fails
        // visibly.
        if (body.find(seen) == std::string::npos || at == std::string::npos)
            return -1;
        // The offset 8 is the length of "target='", so strtol starts at the first digit and stops
        // at the closing quote.
        return static_cast<int>(strtol(body.c_str() + at + 8, nullptr, 10));
    }
};

} // namespace

// A curve present at start-up must be announced in the output and reported by calibration/get and
// status. Each of four moves must then produce the traced thermal target on the camera.
TEST_F(Calibration, AStoredCurveMapsAndEachReplySaysSo)
{
    store_curve(EXAMPLE);
    app = program();
    EXPECT_NE(child_output(app.get()).find("Got new zoom curve: " + EXAMPLE + "\n"),
              std::string::npos)
        << child_output(app.get());
    // calibration/get echoes the stored text unchanged.
    EXPECT_EQ(api("calibration/get").body, curve_reply(EXAMPLE));
    // Checks that the mapping element sits between window and counters, not merely that it exists
    // somewhere in the status.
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
    // Worked through EXAMPLE: 1200 lies between 880:1 and 1500:2100, so 1 + 2099·320/620 ≈
    // 1084.35, rounded to 1084. 2500 lies between 2100:5200 and 2900:9999, so 5200 + 4799·400/800
    // = 7599.5, which becomes 7600. 700 is below 880 and gives 1. 3000 is above 2900 and gives
    // 9999.
    for (auto [visual, thermal] : moves) {
        SCOPED_TRACE(visual);
        EXPECT_EQ(thermal_after_move(visual), thermal);
        std::string state = control("/vcam/state").body;
        std::string want = "\"last_thermal_command\":" + std::to_string(thermal);
        size_t at = state.find(want);
        ASSERT_NE(at, std::string::npos) << state;
        // The character after the number must not be a digit, so 1084 cannot pass by matching the
        // start of a longer value such as 10840.
        EXPECT_FALSE(g_ascii_isdigit(state[at + want.size()])) << state;
    }
}

// Starts without a curve, stores one through settings/set, then sends each malformed text through
// both setters. Neither setter may touch the store or the curve in force. The test ends by setting
// a curve through calibration/set, clearing it with an empty value, and sending a request with no
// value at all.
TEST_F(Calibration, SetRefusesATextThatIsNoCurveBeforeAnythingIsStored)
{
    // An empty ZoomCurve must fall back to the window mapping and be logged as such.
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
    // A byte-for-byte snapshot; each refusal below must leave the file identical to it.
    const std::string store = file_read(dir.file("parameters.ini"));
    EXPECT_NE(store.find("\nZoomCurve=" + EXAMPLE + "\n"), std::string::npos) << store;

    // `shown` differs from `value` only where XML escaping changes characters, as in the "words"
    // case.
    struct Refused {
        const char *what;
        std::string value;
        std::string shown; // in the reply, XML-escaped
    };
    std::string seventeen;
    // Builds "100:1,200:2,…,1700:17": seventeen points, all rising and in range, so the count
    // alone causes the refusal.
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
        // The output length before this case; the waits and searches below look only at what
        // follows it.
        size_t from = child_output(app.get()).size();
        // URL-encoded: the values hold '&', ';' and '<'.
        g_autofree char *escaped = g_uri_escape_string(c.value.c_str(), nullptr, FALSE);
        EXPECT_EQ(set_curve(escaped),
                  XML_HEAD + "<error description='Could not set ZoomCurve to " + c.shown + "'/>");
        // calibration/set takes the same escaped text in its query string and must refuse it with
        // the same description.
        EXPECT_EQ(api("calibration/set?value=" + std::string(escaped)).body,
                  XML_HEAD + "<error description='Could not set ZoomCurve to " + c.shown + "'/>");
        EXPECT_EQ(file_read(dir.file("parameters.ini")), store) << "the store was written";
        EXPECT_EQ(api("calibration/get").body, curve_reply(EXAMPLE));
        // The calibration/set refusal is logged after the settings/set one, so once it appears,
        // both lines are in the output read next.
        ASSERT_NE(
            child_wait_for(app.get(), "api_calibration_set: Could not set ZoomCurve", 5s, from),
            std::string::npos);
        std::string said = child_output(app.get()).substr(from);
        EXPECT_NE(said.find("api_settings_set: Could not set ZoomCurve to "), std::string::npos)
            << said;
        // A refused text must not reach the curve handler at all.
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
    // An empty value is accepted and clears the curve. It is not refused like the malformed texts.
    ASSERT_EQ(api("calibration/set?value=").body, XML_HEAD + "<success/>");
    ASSERT_NE(child_wait_for(app.get(), "Zoom curve cleared: the window maps the zoom"),
              std::string::npos);
    EXPECT_EQ(api("calibration/get").body, curve_reply(""));
    status_until("<mapping kind='window'/>");
    // 1890 is the middle of the 880..2900 window, and the middle gives 5000.
    EXPECT_EQ(thermal_after_move(1890), 5000); // the window's figure again
    // No value parameter at all is a syntax error, unlike an empty value.
    EXPECT_EQ(api("calibration/set").body,
              XML_HEAD + "<error description='Syntax: value missing'/>");
}

// A bad curve in the store at start-up is logged once, at error priority, and leaves no curve in
// force. The store is then changed by another writer through the platform parameter library, to
// show that unrelated changes do not repeat the log and that a later bad curve keeps the good one.
TEST_F(Calibration, AStoredTextThatIsNoCurveIsLoggedOnceAndIgnored)
{
    // The visual zooms fall from 2900 to 880, which the message names as point 2.
    const std::string bad = "2900:1,880:9999";
    const std::string line = "ZoomCurve \"" + bad +
                             "\" is no curve (point 2: visual zooms must rise from point to "
                             "point): the mapping in force stays\n";
    store_curve(bad);
    app = program();
    // Exactly one occurrence: the start-up load must not log the same text twice.
    EXPECT_EQ(count_of(child_output(app.get()), line), 1u) << child_output(app.get());
    EXPECT_EQ(api("calibration/get").body, curve_reply(""));
    ASSERT_TRUE(syslog.wait_for(line));
    // <11> is syslog facility user (1·8) plus severity error (3).
    EXPECT_NE(syslog.text().find("<11>"), std::string::npos) << "error priority";

    // Another tool writes the store: other settings change, then a curve, then no curve again.
    std::unique_ptr<VDParameter, VDParameterDeleter> admin;
    // Set before the handle is made, so the parameter library opens the store in the test
    // directory.
    g_setenv("VD_PLATFORM_DIR", dir.path.c_str(), TRUE);
    admin.reset(vd_parameter_new("tandemlens", nullptr));
    ASSERT_TRUE(admin);
    // Marks the output here so the waits below skip start-up lines.
    size_t from = child_output(app.get()).size();
    ASSERT_TRUE(vd_parameter_set(admin.get(), "StartZoom", "900", TRUE, nullptr));
    ASSERT_TRUE(vd_parameter_set(admin.get(), "EndZoom", "3000", TRUE, nullptr));
    ASSERT_NE(child_wait_for(app.get(), "Got new PTZ endpoints 900, 3000", 5s, from),
              std::string::npos);
    // Changing the window must not make the program reread and re-log the bad curve.
    EXPECT_EQ(count_of(child_output(app.get()), line), 1u) << "logged again";

    ASSERT_TRUE(vd_parameter_set(admin.get(), "ZoomCurve", EXAMPLE.c_str(), TRUE, nullptr));
    ASSERT_NE(child_wait_for(app.get(), "Got new zoom curve: " + EXAMPLE, 5s, from),
              std::string::npos);
    from = child_output(app.get()).size();
    // The spaces around the first two points pass; the message blames point 3, the "x".
    const std::string spaced = "880:1, 2900 :9999,x";
    ASSERT_TRUE(vd_parameter_set(admin.get(), "ZoomCurve", spaced.c_str(), TRUE, nullptr));
    ASSERT_NE(child_wait_for(app.get(),
                             "ZoomCurve \"" + spaced +
                                 "\" is no curve (point 3: not visual:thermal with both zooms "
                                 "1..9999): the mapping in force stays\n",
                             5s, from),
              std::string::npos)
        << child_output(app.get()).substr(from);
    // After the refusal, the good curve set just before is still the one in force.
    EXPECT_EQ(api("calibration/get").body, curve_reply(EXAMPLE)) << "the curve in force changed";
    EXPECT_EQ(thermal_after_move(2500), 7600);
}

/* ---- The settings file ---- */

namespace
{

/* A form body carrying a settings file, as a script posts it. */
std::string file_form(const std::string &file, bool preview = false)
{
    // The file is URL-escaped so its quotes, braces and line breaks reach the program as written.
    g_autofree char *escaped = g_uri_escape_string(file.c_str(), nullptr, FALSE);
    return std::string(preview ? "preview=1&" : "") + "file=" + escaped;
}

/* A settings file holding `settings` (JSON members). */
std::string settings_file(const std::string &settings,
                          const std::string &application = "tandemlens",
                          const std::string &version = TANDEMLENS_VERSION)
{
    // Builds the envelope an exported file has: application, version, then the given members
    // inside "settings".
    return "{\n  \"application\": \"" + application + "\",\n  \"version\": \"" + version +
           "\",\n  \"settings\": {" + settings + "}\n}\n";
}

// The reply always names the program's own version, whatever version the file names.
const std::string IMPORT_HEAD =
    XML_HEAD + "<import result='%s' version='" + std::string(TANDEMLENS_VERSION) + "'>";

std::string import_head(const char *result)
{
    std::string head = IMPORT_HEAD;
    // For example, import_head("preview") yields the head with result='preview'.
    head.replace(head.find("%s"), 2, result);
    return head;
}

} // namespace

// Exports from a camera with a curve, resets the settings as another camera would have them, then
// previews and imports the exported file. It then imports the same file again and finally a file
// holding only some settings, checking the reply, the log and the store each time.
TEST_F(Calibration, SettingsTravelToTheNextCameraWithoutThePassword)
{
    store_curve(EXAMPLE);
    app = program();
    HttpReply r = api("settings/export");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    // The export must hold neither the password's value nor its name.
    EXPECT_EQ(r.body.find(PTZ_PASS), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("PTZPassword"), std::string::npos) << r.body;
    {
        g_autoptr(JsonParser) parser = json_parser_new();
        ASSERT_TRUE(json_parser_load_from_data(parser, r.body.c_str(), -1, nullptr)) << r.body;
        JsonObject *o = json_node_get_object(json_parser_get_root(parser));
        EXPECT_STREQ(json_object_get_string_member(o, "application"), "tandemlens");
        EXPECT_STREQ(json_object_get_string_member(o, "version"), TANDEMLENS_VERSION);
        JsonObject *s = json_object_get_object_member(o, "settings");
        ASSERT_NE(s, nullptr) << r.body;
        // Exactly four members: the two zoom bounds, the curve and the user name.
        EXPECT_EQ(json_object_get_size(s), 4u) << r.body;
        EXPECT_EQ(json_object_get_int_member(s, "StartZoom"), 880);
        EXPECT_EQ(json_object_get_int_member(s, "EndZoom"), 2900);
        EXPECT_STREQ(json_object_get_string_member(s, "ZoomCurve"), EXAMPLE.c_str());
        EXPECT_STREQ(json_object_get_string_member(s, "PTZUsername"), PTZ_USER.c_str());
    }
    const std::string exported = r.body;

    // The next camera, as its installer found it: other settings.
    for (const char *set : {"param=StartZoom&value=1000", "param=EndZoom&value=3000",
                            "param=ZoomCurve&value=", "param=PTZUsername&value=installer"})
        ASSERT_EQ(api(std::string("settings/set?") + set).body, XML_HEAD + "<success/>") << set;
    // Each change lists the value in force as `from` and the file's value as `to`, in this order.
    const std::string changes =
        "<change name='StartZoom' from='1000' to='880'/><change name='EndZoom' from='3000' "
        "to='2900'/><change name='ZoomCurve' from='' to='" +
        EXAMPLE + "'/><change name='PTZUsername' from='installer' to='" + PTZ_USER + "'/>";
    const std::string store_before = file_read(dir.file("parameters.ini"));
    const std::string settings_before = api("settings/get").body;

    // A preview says what the import would change and stores nothing.
    std::string form = file_form(exported, true);
    EXPECT_EQ(api("settings/import", &form).body, import_head("preview") + changes + "</import>");
    EXPECT_EQ(file_read(dir.file("parameters.ini")), store_before);
    EXPECT_EQ(api("settings/get").body, settings_before);
    // Still empty: the preview must not have reached the curve handler.
    EXPECT_EQ(api("calibration/get").body, curve_reply(""));

    // The import stores each change through its setting handler; the password stays.
    size_t from = child_output(app.get()).size();
    form = file_form(exported);
    // The import reply lists the same changes as the preview; only the result differs.
    EXPECT_EQ(api("settings/import", &form).body, import_head("stored") + changes + "</import>");
    ASSERT_NE(child_wait_for(app.get(),
                             "api_settings_import: imported StartZoom=880, EndZoom=2900, "
                             "ZoomCurve=" +
                                 EXAMPLE + ", PTZUsername=" + PTZ_USER + "\n",
                             5s, from),
              std::string::npos)
        << child_output(app.get()).substr(from);
    std::string said = child_output(app.get()).substr(from);
    // Each stored setting goes through its own handler, which logs its usual line.
    EXPECT_NE(said.find("Got start zoom plimo: 880\n"), std::string::npos) << said;
    EXPECT_NE(said.find("Got new zoom curve: " + EXAMPLE + "\n"), std::string::npos) << said;
    EXPECT_EQ(api("settings/get").body,
              XML_HEAD +
                  "<settings><param name='StartZoom' value='880'/><param name='EndZoom' "
                  "value='2900'/><param name='PTZUsername' value='" +
                  PTZ_USER + "'/><param name='PTZPassword' value='*****'/></settings>");
    EXPECT_EQ(api("calibration/get").body, curve_reply(EXAMPLE));
    const std::string store = file_read(dir.file("parameters.ini"));
    // The password line, set by store_curve and absent from the file, must survive the import.
    for (const std::string &line : std::vector<std::string>{
             "\nStartZoom=880\n", "\nEndZoom=2900\n", "\nZoomCurve=" + EXAMPLE + "\n",
             "\nPTZUsername=" + PTZ_USER + "\n", "\nPTZPassword=" + PTZ_PASS + "\n"})
        EXPECT_NE(store.find(line), std::string::npos) << line << store;
    // The curve maps the next visual move, with the account the import named.
    EXPECT_EQ(thermal_after_move(1200), 1084);

    // The same file again: nothing to change, nothing stored.
    from = child_output(app.get()).size();
    // Unchanged values come back as `same` elements; the result is still 'stored' though nothing
    // is written.
    EXPECT_EQ(api("settings/import", &form).body,
              import_head("stored") +
                  "<same name='StartZoom' value='880'/><same name='EndZoom' value='2900'/><same "
                  "name='ZoomCurve' value='" +
                  EXAMPLE + "'/><same name='PTZUsername' value='" + PTZ_USER + "'/></import>");
    EXPECT_NE(child_wait_for(app.get(),
                             "api_settings_import: the file holds the settings in force\n", 5s,
                             from),
              std::string::npos);
    // Nothing was written, so the store matches the snapshot taken after the first import.
    EXPECT_EQ(file_read(dir.file("parameters.ini")), store);

    // A file of some settings only; what the page asks to confirm is named beside the changes.
    form = file_form(settings_file("\"StartZoom\": 3000, \"ZoomCurve\": \"1500:2100, 2000 :900\""));
    // Two accepted but questionable values come back as notices. The first is a StartZoom not
    // below EndZoom, reported under EndZoom. The second is a thermal zoom that falls along the
    // curve; falling visual zooms, by contrast, are refused.
    EXPECT_EQ(api("settings/import", &form).body,
              import_head("stored") +
                  "<change name='StartZoom' from='880' to='3000'/><change name='ZoomCurve' "
                  "from='" +
                  EXAMPLE +
                  "' to='1500:2100,2000:900'/><notice name='EndZoom' description='StartZoom 3000 "
                  "is not below EndZoom 2900: the thermal zoom stays at its widest up to 2900 and "
                  "is at its narrowest above it'/><notice name='ZoomCurve' description='the "
                  "thermal zoom falls from 2100 to 900 between visual zooms 1500 and 2000'/>"
                  "</import>");
    EXPECT_EQ(api("calibration/get").body, curve_reply("1500:2100,2000:900"));
}

// Sends a list of malformed or forbidden settings files and a few bad forms. Each must be refused
// whole, with its errors in order, and leave the store, the settings and the curve as they were.
// No reply, log or store may ever contain the secret.
TEST_F(Calibration, AHostileImportStoresNothing)
{
    store_curve(EXAMPLE);
    app = program();
    const std::string store = file_read(dir.file("parameters.ini"));
    const std::string settings = api("settings/get").body;
    // Left unquoted in one case below, so the JSON reader's error would quote it back unless the
    // program strips the quoted words.
    const std::string secret = "Imp0rtedS3cret"; // one word, as the JSON reader quotes one
    const std::string good = settings_file("\"StartZoom\": 1000, \"EndZoom\": 3000");
    // atoi stops at the first dot, so `major` is the version's leading number and `later` is the
    // next major version with ".0.0".
    const std::string major = std::to_string(atoi(TANDEMLENS_VERSION));
    const std::string later = std::to_string(atoi(TANDEMLENS_VERSION) + 1) + ".0.0";

    struct Case {
        const char *what;
        std::string form;
        // Each expected error is searched from where the one before was found, so they must appear
        // in this order.
        std::vector<std::string> errors; // each in the reply, in this order
    };
    const Case cases[] = {
        {"no file",
         "",
         {"<error name='file' description='is missing: send the settings file as "
          "the form field file'/>"}},
        {"not JSON",
         file_form("[root.tandemlens]\nStartZoom=1000\n"),
         {"<error name='file' description='is not JSON: line 1, column 5: unexpected "
          "identifier'/>"}},
        // The reader's message without the words it quotes: they might be a password.
        {"a password where a value should be",
         file_form(settings_file("\"StartZoom\": 1000, \"PTZPassword\": " + secret)),
         {"<error name='file' description='is not JSON: line "}},
        {"a JSON array",
         file_form("[1000, 3000]"),
         {"<error name='file' description='is not a settings file: not a JSON object'/>"}},
        {"another application's",
         file_form(settings_file("\"StartZoom\": 1000", "otherlens")),
         {"<error name='application' description='is &quot;otherlens&quot;: the settings of "
          "another application'/>"}},
        {"no identity",
         file_form("{\"settings\": {\"StartZoom\": 1000}}"),
         {"<error name='application' description='is missing: not a settings file'/>",
          "<error name='version' description='is missing: not a settings file'/>"}},
        {"a later version's",
         file_form(settings_file("\"StartZoom\": 1000", "tandemlens", later)),
         {"<error name='version' description='is &quot;" + later + "&quot;: this is version " +
          TANDEMLENS_VERSION + ", which reads the files of versions " + major + ".x'/>"}},
        {"no settings",
         file_form("{\"application\": \"tandemlens\", \"version\": \"" +
                   std::string(TANDEMLENS_VERSION) + "\"}"),
         {"<error name='settings' description='is missing: not a settings file'/>"}},
        {"a bad bound beside good values",
         file_form(settings_file("\"StartZoom\": 1000, \"EndZoom\": 0, \"PTZUsername\": \"x\"")),
         {"<error name='EndZoom' description='is 0, outside 1 to 9999'/>"}},
        {"a bound as text",
         file_form(settings_file("\"StartZoom\": \"1000\"")),
         {"<error name='StartZoom' description='is not a whole number: a zoom bound is one from 1 "
          "to 9999'/>"}},
        {"a fraction and a bound past 9999",
         file_form(settings_file("\"StartZoom\": 999.5, \"EndZoom\": 10000")),
         {"<error name='StartZoom' description='is not a whole number",
          "<error name='EndZoom' description='is 10000, outside 1 to 9999'/>"}},
        {"no curve",
         file_form(settings_file("\"ZoomCurve\": \"2900:1,880:9999\"")),
         {"<error name='ZoomCurve' description='is no curve (point 2: visual zooms must rise "
          "from point to point)'/>"}},
        {"a user name with a line break",
         file_form(settings_file("\"PTZUsername\": \"op\\nx\"")),
         {"<error name='PTZUsername' description='holds a control character or bytes that are "
          "not UTF-8'/>"}},
        // Refused by the JSON reader or by the check of the name, as the reader takes it.
        {"bytes that are not UTF-8", file_form(settings_file("\"PTZUsername\": \"op\xff\"")), {}},
        {"the password",
         file_form(settings_file("\"StartZoom\": 1000, \"PTZPassword\": \"" + secret + "\"")),
         {"<error name='PTZPassword' description='is in it: a settings file never holds the "
          "password, which is set on each camera'/>"}},
        {"an unknown setting",
         file_form(settings_file("\"StartZoom\": 1000, \"<Gain>\": 5")),
         {"<error name='&lt;Gain&gt;' description='is no setting a settings file holds'/>"}},
        {"over 4096 bytes",
         file_form(good + std::string(4100, ' ')),
         {"<error name='file' description='is " + std::to_string(good.size() + 4100) +
          " bytes: a settings file is at most 4096'/>"}},
        {"a preview asked for wrongly",
         "preview=yes&" + file_form(good),
         {"<error name='preview' description='is 1 or not given'/>"}},
    };
    // Every case below is checked the same way: a 200 status, a refused head, its errors in order,
    // no change listed, no secret, and nothing altered.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        size_t from = child_output(app.get()).size();
        HttpReply r = api("settings/import", &c.form);
        EXPECT_EQ(r.status, 200);
        // rfind from position 0 is a starts-with check on the reply.
        EXPECT_EQ(r.body.rfind(XML_HEAD + "<import result='refused'", 0), 0u) << r.body;
        size_t at = 0;
        for (const std::string &e : c.errors) {
            at = r.body.find(e, at);
            EXPECT_NE(at, std::string::npos) << e << "\n" << r.body;
        }
        // A refused import lists no changes, not even for the good values beside a bad one.
        EXPECT_EQ(r.body.find("<change"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
        EXPECT_EQ(file_read(dir.file("parameters.ini")), store) << "the store was written";
        EXPECT_EQ(api("settings/get").body, settings);
        EXPECT_EQ(api("calibration/get").body, curve_reply(EXAMPLE));
        // Each refusal, whatever its cause, logs the same "nothing imported" prefix.
        EXPECT_NE(child_wait_for(app.get(), "api_settings_import: nothing imported: ", 5s, from),
                  std::string::npos);
    }

    // Past the platform's 64 KiB a request never reaches the program.
    std::string huge = file_form(good + std::string(70 * 1024, ' '));
    // 413 comes from the platform's size limit, before the program's own 4096-byte check.
    EXPECT_EQ(api("settings/import", &huge).status, 413);
    EXPECT_EQ(file_read(dir.file("parameters.ini")), store);

    // What the good file does, for contrast: it is the errors that stopped the others.
    std::string form = file_form(good);
    // The same good file used inside the cases above is stored when sent alone.
    EXPECT_EQ(api("settings/import", &form).body,
              import_head("stored") +
                  "<change name='StartZoom' from='880' to='1000'/><change name='EndZoom' "
                  "from='2900' to='3000'/></import>");

    // The program is stopped here so its whole output can be searched. Resetting `app` keeps
    // TearDown from signalling it again.
    child_signal(app.get(), SIGTERM);
    EXPECT_EQ(child_wait_exit(app.get(), 10s), 0);
    std::string out = child_output(app.get());
    app.reset();
    // The secret must be absent from the program's output, the syslog and the store, whatever the
    // failing cases did.
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    EXPECT_EQ(syslog.text().find(secret), std::string::npos);
    EXPECT_EQ(file_read(dir.file("parameters.ini")).find(secret), std::string::npos);
}
