/* The setting handlers, the settings HTTP interface, the calibration replies and the status
 * reply.
 *
 * A failed "settings/set" changes nothing: a value that is not plain text (valid UTF-8 without
 * control characters), or a ZoomCurve that is no curve, is refused here, and the wrapper stores
 * nothing without a handler to apply it. Caller texts reach log lines escaped, one request writing
 * one line, and replies as well-formed XML; a password's value reaches neither.
 */
#include "settings.h"

#include "camera/camera_text.h"
#include "ptz.h"
#include "ptz_status.h"

#include <glib.h>
#include <syslog.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

static constexpr const char *CURVE_PARAM = "ZoomCurve";
static constexpr const char *PAUSE_PARAM = "PauseFollowing";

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

void api_calibration_get(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options)
{
    camera_http_sendXMLheader(http);
    camera_http_output(http, "<calibration><curve value='%s'/></calibration>",
                       xml_attr(curve_format(zoom_curve).c_str()).c_str());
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

static const char *link_state_name(PtzLinkState state)
{
    switch (state) {
    case PTZ_LINK_STARTING:
        return "starting";
    case PTZ_LINK_OK:
        return "ok";
    case PTZ_LINK_PAUSED:
        return "paused";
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
    camera_http_sendXMLheader(http);
    camera_http_output(http, "<status>");
    camera_http_output(http, "<link state='%s' cause='%s' since='%s'%s%s%s/>",
                       link_state_name(st.state), xml_attr(st.cause).c_str(),
                       utc_text(st.since_us).c_str(), retry.c_str(), waiting.c_str(), paused);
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
