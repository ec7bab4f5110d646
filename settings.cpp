/* The setting handlers, the settings HTTP interface, the calibration replies and the status
 * reply.
 *
 * A failed "settings/set" changes nothing: a value that is not plain text (valid UTF-8 without
 * control characters), or a ZoomCurve that is no curve, is refused here, and the wrapper stores
 * nothing without a handler to apply it. Caller texts reach log lines escaped, one request writing
 * one line, and replies as well-formed XML; a password's value reaches neither.
 */
#include "settings.h"

#include "calibrate.h"
#include "camera/camera_text.h"
#include "ptz.h"
#include "ptz_status.h"

#include <glib.h>
#include <json-glib/json-glib.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

static constexpr const char *CURVE_PARAM = "ZoomCurve";
static constexpr const char *PAUSE_PARAM = "PauseFollowing";
static constexpr const char *SNAPSHOT_PARAM = "SnapshotPath";

static int start_zoom_plimo = 880;
static int end_zoom_plimo = 2900;
static std::vector<CurvePoint> zoom_curve; // in force; empty while the window maps
// The last text the parameter service reported that is no curve: logged once, not at every
// report of the same text.
static std::optional<std::string> refused_curve;
static std::optional<std::string> refused_pause; // the same for PauseFollowing

/* strtol's reading of base 10, then limited to the thermal scale 1..9999. */
static int zoom_bound_from_text(const char *text)
{
    long n = strtol(text, nullptr, 10);
    if (n >= 10000)
        return 9999;
    if (n <= 0)
        return 1;
    return static_cast<int>(n);
}

void set_start_zoom(const char *value)
{
    start_zoom_plimo = zoom_bound_from_text(value);
    camera_log(LOG_INFO, "Got start zoom plimo: %d", start_zoom_plimo);
    ptz_set_zoom_endpoints(start_zoom_plimo, end_zoom_plimo);
}

void set_end_zoom(const char *value)
{
    end_zoom_plimo = zoom_bound_from_text(value);
    camera_log(LOG_INFO, "Got end zoom plimo: %d", end_zoom_plimo);
    ptz_set_zoom_endpoints(start_zoom_plimo, end_zoom_plimo);
}

void set_username(const char *value)
{
    ptz_set_username(value);
}

void set_password(const char *value)
{
    ptz_set_password(value);
}

void set_zoom_curve(const char *value)
{
    std::vector<CurvePoint> points;
    std::string why;
    if (!curve_parse(value, &points, &why)) {
        if (refused_curve != value) {
            camera_log(LOG_ERR, "%s \"%s\" is no curve (%s): the mapping in force stays",
                       CURVE_PARAM, camera_text_escape(value).c_str(), why.c_str());
            refused_curve = value;
        }
        return;
    }
    refused_curve.reset();
    zoom_curve = std::move(points);
    ptz_set_zoom_curve(zoom_curve);
}

/* PauseFollowing's texts: 1 for yes, 0 for no, -1 for neither. */
static int pause_from_text(const char *text)
{
    if (g_strcmp0(text, "yes") == 0)
        return 1;
    return g_strcmp0(text, "no") == 0 || g_strcmp0(text, "") == 0 ? 0 : -1;
}

void set_pause_following(const char *value)
{
    int paused = pause_from_text(value);
    if (paused < 0) {
        if (refused_pause != value) {
            camera_log(LOG_ERR, "%s \"%s\" is neither yes nor no: following stays as it is",
                       PAUSE_PARAM, camera_text_escape(value).c_str());
            refused_pause = value;
        }
        return;
    }
    refused_pause.reset();
    ptz_set_paused(paused == 1);
}

void set_snapshot_path(const char *value)
{
    calibrate_set_snapshot_path(value);
}

void settings_get_window(int *start, int *end)
{
    *start = start_zoom_plimo;
    *end = end_zoom_plimo;
}

std::span<const CurvePoint> settings_get_curve(void)
{
    return zoom_curve;
}

/* Texts inserted into an attribute value stay text: the reply is well-formed XML whatever a
 * request or a stored user name holds (control characters and bytes that are not UTF-8 have no
 * place in XML 1.0, so they are shown escaped first). */
static std::string xml_attr(const char *text)
{
    std::string plain = camera_text_escape(text);
    g_autofree char *escaped = g_markup_escape_text(plain.c_str(), -1);
    return escaped;
}

/* A stored value as it is, XML-escaped: a client that reads it and writes it back stores the same
 * text (a backslash stays one backslash). Only what XML 1.0 cannot hold, control characters and
 * bytes that are not UTF-8, is shown escaped; settings/set refuses such values anyway. */
static std::string xml_value(const char *text)
{
    std::string plain = camera_text_escapeControls(text);
    g_autofree char *escaped = g_markup_escape_text(plain.c_str(), -1);
    return escaped;
}

void api_settings_get(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options)
{
    const char *user = ptz_get_username();
    camera_http_sendXMLheader(http);
    camera_http_output(http, "<settings>");
    camera_http_output(http, "<param name='StartZoom' value='%d'/>", start_zoom_plimo);
    camera_http_output(http, "<param name='EndZoom' value='%d'/>", end_zoom_plimo);
    camera_http_output(http, "<param name='PTZUsername' value='%s'/>",
                       xml_value(user != nullptr ? user : "").c_str());
    camera_http_output(http, "<param name='PTZPassword' value='%s'/>",
                       ptz_get_password() != nullptr ? "*****" : "");
    camera_http_output(http, "</settings>");
}

/* Stores and applies one setting, or refuses it with the error reply and one log line that
 * starts with `who`. Only plain text is ever stored, only a curve under ZoomCurve and only yes or
 * no under PauseFollowing: the rest is refused before the wrapper sees it. */
static void settings_set_one(CAMERA_HTTP_Reply http, const char *who, const char *param,
                             const char *value)
{
    std::string why;
    bool acceptable = camera_text_isPlain(value);
    if (acceptable && g_strcmp0(param, CURVE_PARAM) == 0) {
        std::vector<CurvePoint> points;
        acceptable = curve_parse(value, &points, &why);
    }
    if (acceptable && g_strcmp0(param, PAUSE_PARAM) == 0 && pause_from_text(value) < 0) {
        acceptable = false;
        why = "yes or no";
    }
    if (acceptable && g_strcmp0(param, SNAPSHOT_PARAM) == 0 && *value != '\0')
        acceptable = calibrate_snapshot_path_valid(value, &why);
    if (acceptable && camera_param_set(param, value)) {
        camera_http_output(http, "<success/>");
        return;
    }
    const char *shown = camera_text_namesPassword(param) ? "*****" : value;
    camera_http_output(http, "<error description='Could not set %s to %s'/>",
                       xml_attr(param).c_str(), xml_attr(shown).c_str());
    std::string reason = why.empty() ? "" : " (" + why + ")";
    camera_log(LOG_ERR, "%s: Could not set %s to %s%s\n", who, camera_text_escape(param).c_str(),
               camera_text_escape(shown).c_str(), reason.c_str());
}

void api_settings_set(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options)
{
    camera_http_sendXMLheader(http);
    const char *param = camera_http_getOptionByName(options, "param");
    const char *value = camera_http_getOptionByName(options, "value");
    if (param == nullptr || value == nullptr) {
        camera_http_output(http, "<error description='Syntax: param or value missing'/>");
        camera_log(LOG_ERR, "api_settings_set: param or value is missing\n");
        return;
    }
    settings_set_one(http, "api_settings_set", param, value);
}

static const char *calibrate_state_name(CalibrateState state)
{
    switch (state) {
    case CALIBRATE_RUNNING:
        return "running";
    case CALIBRATE_DONE:
        return "done";
    case CALIBRATE_FAILED:
        return "failed";
    case CALIBRATE_IDLE:
        break;
    }
    return "idle";
}

/* A mismatch in per cent, signed, as the replies give it. */
static std::string mismatch_text(double percent)
{
    char text[32];
    g_snprintf(text, sizeof text, "%.2f", percent);
    return text;
}

void api_calibration_get(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options)
{
    CalibrateReport r;
    calibrate_get_report(&r);
    camera_http_sendXMLheader(http);
    camera_http_output(http, "<calibration><curve value='%s'/>",
                       xml_attr(curve_format(zoom_curve).c_str()).c_str());
    std::string reason = r.reason.empty() ? "" : " reason='" + xml_attr(r.reason.c_str()) + "'";
    camera_http_output(http, "<run state='%s' step='%d' of='%d' seconds='%.1f'%s%s/>",
                       calibrate_state_name(r.state), r.step, r.steps, r.seconds, reason.c_str(),
                       r.accepted ? " accepted='yes'" : "");
    camera_http_output(http, "<snapshot path='%s'/>",
                       xml_attr(calibrate_snapshot_path().c_str()).c_str());
    if (!r.proposed.empty())
        camera_http_output(http, "<proposed value='%s'/>",
                           xml_attr(curve_format(r.proposed).c_str()).c_str());
    for (const CalibratePoint &p : r.points) {
        std::string extra;
        if (p.has_before)
            extra += " before='" + mismatch_text(p.before) + "'";
        if (p.has_after)
            extra += " after='" + mismatch_text(p.after) + "'";
        if (!p.skipped.empty())
            extra += " skipped='" + xml_attr(p.skipped.c_str()) + "'";
        camera_http_output(http, "<%s visual='%d' thermal='%d' moves='%d'%s/>",
                           p.check ? "check" : "point", p.visual, p.thermal, p.moves,
                           extra.c_str());
    }
    camera_http_output(http, "</calibration>");
}

void api_calibration_run(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options)
{
    camera_http_sendXMLheader(http);
    std::string why;
    if (calibrate_request_run(&why)) {
        camera_http_output(http, "<success/>");
        return;
    }
    camera_http_output(http, "<error description='%s'/>", xml_attr(why.c_str()).c_str());
}

void api_calibration_cancel(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options)
{
    camera_http_sendXMLheader(http);
    if (calibrate_request_cancel())
        camera_http_output(http, "<success/>");
    else
        camera_http_output(http, "<error description='No calibration runs'/>");
}

void api_calibration_accept(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options)
{
    CalibrateReport r;
    calibrate_get_report(&r);
    camera_http_sendXMLheader(http);
    if (r.state != CALIBRATE_DONE || r.proposed.empty()) {
        camera_http_output(http, "<error description='No proposed curve'/>");
        return;
    }
    std::string value = curve_format(r.proposed);
    settings_set_one(http, "api_calibration_accept", CURVE_PARAM, value.c_str());
    if (curve_format(zoom_curve) == value)
        calibrate_note_accepted();
}

void api_calibration_discard(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options)
{
    camera_http_sendXMLheader(http);
    if (calibrate_discard())
        camera_http_output(http, "<success/>");
    else
        camera_http_output(http, "<error description='A calibration runs: cancel it first'/>");
}

void api_calibration_picture(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options)
{
    const char *camera = camera_http_getOptionByName(options, "camera");
    int channel = g_strcmp0(camera, "1") == 0 ? 1 : g_strcmp0(camera, "2") == 0 ? 2 : 0;
    std::string jpeg;
    int step = 0;
    if (channel == 0 || !calibrate_picture(channel, &jpeg, &step)) {
        camera_http_sendXMLheader(http);
        camera_http_output(http, channel == 0 ? "<error description='Syntax: camera=1 or 2'/>"
                                              : "<error description='No picture yet'/>");
        return;
    }
    camera_http_output(http,
                       "Content-Type: image/jpeg\r\nCache-Control: no-cache\r\n"
                       "X-Calibration-Step: %d\r\n\r\n",
                       step);
    camera_http_send(http, jpeg.size(), jpeg.data());
}

void api_calibration_set(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options)
{
    camera_http_sendXMLheader(http);
    const char *value = camera_http_getOptionByName(options, "value");
    if (value == nullptr) {
        camera_http_output(http, "<error description='Syntax: value missing'/>");
        camera_log(LOG_ERR, "api_calibration_set: value is missing\n");
        return;
    }
    settings_set_one(http, "api_calibration_set", CURVE_PARAM, value);
}

/* ---- Settings files: one camera's settings carried to the next camera of the same model ---- */

static constexpr const char *FILE_APPLICATION = "tandemlens";
// A file holds four short values; anything much larger is no settings file.
static constexpr size_t FILE_MAX_BYTES = 4096;
// What travels, in the order a file lists them and an import stores them. The password never
// does: it is set on each camera.
static constexpr const char *TRAVELLING[] = {"StartZoom", "EndZoom", CURVE_PARAM, "PTZUsername"};

struct ImportChange {
    const char *name;
    std::string from, to;
};

struct ImportProblem {
    std::string name; // a setting, or what of the file it concerns ("file", "application", ...)
    std::string text;
};

/* What an import would do: every value checked before anything is stored. */
struct ImportPlan {
    std::string version; // the file's, once read
    std::vector<ImportChange> changes, same;
    std::vector<ImportProblem> errors, notices;
};

/* A travelling setting's value in force, as a file holds it (the bounds in decimal digits). */
static std::string settings_value_in_force(const char *name)
{
    if (g_str_equal(name, "StartZoom"))
        return std::to_string(start_zoom_plimo);
    if (g_str_equal(name, "EndZoom"))
        return std::to_string(end_zoom_plimo);
    if (g_str_equal(name, CURVE_PARAM))
        return curve_format(zoom_curve);
    const char *user = ptz_get_username();
    return user != nullptr ? user : "";
}

/* "1.2.3" -> 1; -1 for a text that does not start with a number and a dot. */
static long version_major(const char *version)
{
    char *end = nullptr;
    long major = g_ascii_isdigit(version[0]) ? strtol(version, &end, 10) : -1;
    return end != nullptr && *end == '.' ? major : -1;
}

static const char *file_string(JsonObject *o, const char *member)
{
    JsonNode *n = json_object_get_member(o, member);
    return n != nullptr && JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_STRING
               ? json_node_get_string(n)
               : nullptr;
}

/* Reads one travelling setting's value from the file into `to`; false with a problem. */
static bool import_read_value(const char *name, JsonNode *n, std::string *to, std::string *why)
{
    if (g_str_equal(name, "StartZoom") || g_str_equal(name, "EndZoom")) {
        if (!JSON_NODE_HOLDS_VALUE(n) || json_node_get_value_type(n) != G_TYPE_INT64) {
            *why = "is not a whole number: a zoom bound is one from 1 to 9999";
            return false;
        }
        gint64 v = json_node_get_int(n);
        if (v < 1 || v > 9999) {
            *why = "is " + std::to_string(v) + ", outside 1 to 9999";
            return false;
        }
        *to = std::to_string(v);
        return true;
    }
    if (!JSON_NODE_HOLDS_VALUE(n) || json_node_get_value_type(n) != G_TYPE_STRING) {
        *why = "is not a text in quotes";
        return false;
    }
    const char *text = json_node_get_string(n);
    if (!camera_text_isPlain(text)) {
        *why = "holds a control character or bytes that are not UTF-8";
        return false;
    }
    if (!g_str_equal(name, CURVE_PARAM)) {
        *to = text;
        return true;
    }
    std::vector<CurvePoint> points;
    std::string reason;
    if (!curve_parse(text, &points, &reason)) {
        *why = "is no curve (" + reason + ")";
        return false;
    }
    *to = curve_format(points); // as calibration/get will show it
    return true;
}

/* The notices that the settings page asks to confirm: a window that runs downwards, a curve along
 * which the thermal zoom falls. Only for values the import changes. */
static void import_notice(ImportPlan *plan, const std::string &start, const std::string &end)
{
    bool window_changes = false, curve_changes = false;
    std::string curve_text;
    for (const ImportChange &c : plan->changes) {
        window_changes |= g_str_equal(c.name, "StartZoom") || g_str_equal(c.name, "EndZoom");
        if (g_str_equal(c.name, CURVE_PARAM)) {
            curve_changes = true;
            curve_text = c.to;
        }
    }
    if (window_changes && std::stol(start) >= std::stol(end))
        plan->notices.push_back({"EndZoom", "StartZoom " + start + " is not below EndZoom " + end +
                                                ": the thermal zoom stays at its widest up to " +
                                                end + " and is at its narrowest above it"});
    std::vector<CurvePoint> points;
    std::string why;
    if (!curve_changes || !curve_parse(curve_text.c_str(), &points, &why))
        return;
    for (size_t i = 1; i < points.size(); i++) {
        if (points[i].thermal < points[i - 1].thermal) {
            plan->notices.push_back({CURVE_PARAM, "the thermal zoom falls from " +
                                                      std::to_string(points[i - 1].thermal) +
                                                      " to " + std::to_string(points[i].thermal) +
                                                      " between visual zooms " +
                                                      std::to_string(points[i - 1].visual) +
                                                      " and " + std::to_string(points[i].visual)});
            return;
        }
    }
}

/* JSON-GLib's message without the piece of the file it quotes ("unexpected identifier `x'"): a
 * password typed into a file by hand would reach the reply and the log with it. */
static std::string json_error_text(const char *message)
{
    int line = 0, column = 0, at = 0;
    if (sscanf(message, "<data>:%d:%d: Parse error: %n", &line, &column, &at) == 2 && at > 0)
        message += at;
    else
        line = 0;
    std::string text(message, strcspn(message, "`"));
    while (!text.empty() && (text.back() == ' ' || text.back() == ','))
        text.pop_back();
    if (line > 0)
        text = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + text;
    return text;
}

/* Checks a settings file whole and says what importing it would change. */
static void import_plan(const char *file, ImportPlan *plan)
{
    auto refuse = [plan](std::string name, std::string text) {
        plan->errors.push_back({std::move(name), std::move(text)});
    };
    if (file == nullptr) {
        refuse("file", "is missing: send the settings file as the form field file");
        return;
    }
    size_t size = strlen(file);
    if (size > FILE_MAX_BYTES) {
        refuse("file", "is " + std::to_string(size) + " bytes: a settings file is at most " +
                           std::to_string(FILE_MAX_BYTES));
        return;
    }
    g_autoptr(JsonParser) parser = json_parser_new();
    g_autoptr(GError) error = nullptr;
    if (!json_parser_load_from_data(parser, file, static_cast<gssize>(size), &error)) {
        refuse("file", "is not JSON: " + json_error_text(error->message));
        return;
    }
    JsonNode *root = json_parser_get_root(parser);
    if (root == nullptr || !JSON_NODE_HOLDS_OBJECT(root)) {
        refuse("file", "is not a settings file: not a JSON object");
        return;
    }
    JsonObject *o = json_node_get_object(root);
    const char *app = file_string(o, "application");
    const char *version = file_string(o, "version");
    if (app == nullptr)
        refuse("application", "is missing: not a settings file");
    else if (!g_str_equal(app, FILE_APPLICATION))
        refuse("application",
               std::string("is \"") + app + "\": the settings of another application");
    if (version == nullptr) {
        refuse("version", "is missing: not a settings file");
    } else {
        plan->version = version;
        if (version_major(version) != version_major(TANDEMLENS_VERSION))
            refuse("version", std::string("is \"") + version + "\": this is version " +
                                  TANDEMLENS_VERSION + ", which reads the files of versions " +
                                  std::to_string(version_major(TANDEMLENS_VERSION)) + ".x");
    }
    JsonNode *settings = json_object_get_member(o, "settings");
    if (settings == nullptr || !JSON_NODE_HOLDS_OBJECT(settings))
        refuse("settings", "is missing: not a settings file");
    if (!plan->errors.empty())
        return; // a wrong file's values are not worth naming

    JsonObject *values = json_node_get_object(settings);
    g_autoptr(GList) members = json_object_get_members(values);
    for (GList *m = members; m != nullptr; m = m->next) {
        const char *name = static_cast<const char *>(m->data);
        bool known = false;
        for (const char *t : TRAVELLING)
            known |= g_str_equal(name, t);
        if (g_str_equal(name, "PTZPassword"))
            refuse(name, "is in it: a settings file never holds the password, which is set on each "
                         "camera");
        else if (!known)
            refuse(name, "is no setting a settings file holds");
    }
    std::string start = std::to_string(start_zoom_plimo), end = std::to_string(end_zoom_plimo);
    for (const char *name : TRAVELLING) {
        JsonNode *n = json_object_get_member(values, name);
        if (n == nullptr)
            continue; // a file may carry only some settings: the others stay
        std::string to, why;
        if (!import_read_value(name, n, &to, &why)) {
            refuse(name, why);
            continue;
        }
        std::string from = settings_value_in_force(name);
        (to == from ? plan->same : plan->changes).push_back({name, from, to});
        if (g_str_equal(name, "StartZoom"))
            start = to;
        else if (g_str_equal(name, "EndZoom"))
            end = to;
    }
    if (plan->errors.empty())
        import_notice(plan, start, end);
}

/* Stores the plan's changes, each through its setting handler; a failure puts back those
 * stored before it, so that the import changes all or nothing, and adds the error. */
static void import_store(ImportPlan *plan)
{
    for (size_t i = 0; i < plan->changes.size(); i++) {
        const ImportChange &c = plan->changes[i];
        if (camera_param_set(c.name, c.to.c_str()))
            continue;
        std::string kept;
        for (size_t j = 0; j < i; j++) {
            const ImportChange &back = plan->changes[j];
            if (!camera_param_set(back.name, back.from.c_str()))
                kept += std::string(kept.empty() ? "" : ", ") + back.name;
        }
        plan->errors.push_back({c.name, kept.empty()
                                            ? "could not be stored: nothing was changed"
                                            : "could not be stored, and " + kept +
                                                  " could not be put back: those are imported"});
        plan->changes.clear();
        return;
    }
}

void api_settings_export(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options)
{
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "application");
    json_builder_add_string_value(b, FILE_APPLICATION);
    json_builder_set_member_name(b, "version");
    json_builder_add_string_value(b, TANDEMLENS_VERSION);
    json_builder_set_member_name(b, "settings");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "StartZoom");
    json_builder_add_int_value(b, start_zoom_plimo);
    json_builder_set_member_name(b, "EndZoom");
    json_builder_add_int_value(b, end_zoom_plimo);
    json_builder_set_member_name(b, CURVE_PARAM);
    json_builder_add_string_value(b, curve_format(zoom_curve).c_str());
    // Only plain text can be written as a JSON string; a name with control characters, which
    // settings/set never stores, travels escaped.
    json_builder_set_member_name(b, "PTZUsername");
    json_builder_add_string_value(b, camera_text_escapeControls(ptz_get_username()).c_str());
    json_builder_end_object(b);
    json_builder_end_object(b);
    g_autoptr(JsonNode) root = json_builder_get_root(b);
    g_autoptr(JsonGenerator) gen = json_generator_new();
    json_generator_set_root(gen, root);
    json_generator_set_pretty(gen, TRUE);
    json_generator_set_indent(gen, 2);
    g_autofree char *text = json_generator_to_data(gen, nullptr);
    camera_http_output(http,
                       "Content-Type: application/json; charset=utf-8\r\n"
                       "Content-Disposition: attachment; filename=\"tandemlens-settings.json\"\r\n"
                       "Cache-Control: no-cache\r\n\r\n");
    camera_http_output(http, "%s\n", text);
}

/* A log line's list: the problems of a refused import, else the changes. */
static std::string import_summary(const ImportPlan &plan)
{
    std::string text;
    for (const ImportProblem &e : plan.errors)
        text += (text.empty() ? "" : "; ") + camera_text_escape(e.name.c_str()) + " " +
                camera_text_escape(e.text.c_str());
    if (!plan.errors.empty())
        return text;
    for (const ImportChange &c : plan.changes)
        text +=
            std::string(text.empty() ? "" : ", ") + c.name + "=" + camera_text_escape(c.to.c_str());
    return text;
}

void api_settings_import(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options)
{
    ImportPlan plan;
    const char *preview_option = camera_http_getOptionByName(options, "preview");
    bool preview = preview_option != nullptr;
    if (preview && !g_str_equal(preview_option, "1"))
        plan.errors.push_back({"preview", "is 1 or not given"});
    else
        import_plan(camera_http_getOptionByName(options, "file"), &plan);
    if (plan.errors.empty() && !preview)
        import_store(&plan);
    const char *result = !plan.errors.empty() ? "refused" : preview ? "preview" : "stored";

    camera_http_sendXMLheader(http);
    std::string version =
        plan.version.empty() ? "" : " version='" + xml_attr(plan.version.c_str()) + "'";
    camera_http_output(http, "<import result='%s'%s>", result, version.c_str());
    for (const ImportProblem &e : plan.errors)
        camera_http_output(http, "<error name='%s' description='%s'/>",
                           xml_attr(e.name.c_str()).c_str(), xml_attr(e.text.c_str()).c_str());
    if (plan.errors.empty()) {
        for (const ImportChange &c : plan.changes)
            camera_http_output(http, "<change name='%s' from='%s' to='%s'/>", c.name,
                               xml_value(c.from.c_str()).c_str(), xml_value(c.to.c_str()).c_str());
        for (const ImportChange &c : plan.same)
            camera_http_output(http, "<same name='%s' value='%s'/>", c.name,
                               xml_value(c.to.c_str()).c_str());
        for (const ImportProblem &n : plan.notices)
            camera_http_output(http, "<notice name='%s' description='%s'/>", n.name.c_str(),
                               xml_attr(n.text.c_str()).c_str());
    }
    camera_http_output(http, "</import>");

    std::string summary = import_summary(plan);
    if (!plan.errors.empty())
        camera_log(LOG_ERR, "api_settings_import: nothing imported: %s", summary.c_str());
    else if (!preview && plan.changes.empty())
        camera_log(LOG_INFO, "api_settings_import: the file holds the settings in force");
    else if (!preview)
        camera_log(LOG_INFO, "api_settings_import: imported %s", summary.c_str());
}

static const char *link_state_name(PtzLinkState state)
{
    switch (state) {
    case PTZ_LINK_STARTING:
        return "starting";
    case PTZ_LINK_OK:
        return "ok";
    case PTZ_LINK_PAUSED:
        return "paused";
    case PTZ_LINK_CALIBRATING:
        return "calibrating";
    case PTZ_LINK_FAILING:
        break;
    }
    return "failing";
}

/* A wall-clock time in microseconds as UTC text to the second. */
static std::string utc_text(int64_t us)
{
    g_autoptr(GDateTime) t = g_date_time_new_from_unix_utc(us / G_USEC_PER_SEC);
    g_autofree char *text = t != nullptr ? g_date_time_format(t, "%Y-%m-%dT%H:%M:%SZ") : nullptr;
    return text != nullptr ? text : "";
}

/* The program's own view of the PTZ interface; readers are to ignore what they do not know. */
void api_status(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options)
{
    PtzStatus st;
    ptz_get_status(&st);
    // The next try is shown only while a wait keeps requests back; rounded up, so that it is
    // never earlier than the try itself.
    std::string retry =
        st.retry_us > 0 ? " retry='" + utc_text(st.retry_us + G_USEC_PER_SEC - 1) + "'" : "";
    // A request in flight for 2 s or more: the link may look fine and be hanging.
    std::string waiting = st.waiting_s > 0 ? " waiting='" + std::to_string(st.waiting_s) + "'" : "";
    // While following is paused, whatever the state: a failure shows as failing, paused or not.
    const char *paused = st.paused ? " paused='yes'" : "";
    std::string calibrating = st.calib_steps > 0
                                  ? " step='" + std::to_string(st.calib_step) + "' of='" +
                                        std::to_string(st.calib_steps) + "'"
                                  : "";
    camera_http_sendXMLheader(http);
    camera_http_output(http, "<status>");
    camera_http_output(http, "<link state='%s' cause='%s' since='%s'%s%s%s%s/>",
                       link_state_name(st.state), xml_attr(st.cause).c_str(),
                       utc_text(st.since_us).c_str(), retry.c_str(), waiting.c_str(), paused,
                       calibrating.c_str());
    camera_http_output(http, "<zoom visual='%d' thermal='%d' target='%d'/>", st.visual, st.thermal,
                       st.target);
    camera_http_output(http, "<window start='%d' end='%d'/>", start_zoom_plimo, end_zoom_plimo);
    if (zoom_curve.empty())
        camera_http_output(http, "<mapping kind='window'/>");
    else
        camera_http_output(http, "<mapping kind='curve' points='%s'/>",
                           xml_attr(curve_format(zoom_curve).c_str()).c_str());
    camera_http_output(http,
                       "<counters ticks='%" G_GUINT64_FORMAT "' commands='%" G_GUINT64_FORMAT
                       "' failures='%" G_GUINT64_FORMAT "'/>",
                       static_cast<guint64>(st.ticks), static_cast<guint64>(st.commands),
                       static_cast<guint64>(st.failures));
    camera_http_output(http, "<build version='%s'/>", xml_attr(TANDEMLENS_VERSION).c_str());
    camera_http_output(http, "</status>");
}
