/* tandemlens: keeps the thermal camera's zoom (channel 2) on the visual camera's zoom
 * (channel 1).
 *
 * The main thread starts up, runs the main loop (setting changes, the settings HTTP interface
 * and the termination handler are all dispatched there) and stops. The poll thread takes the
 * first readings, then runs one synchronisation tick every half second until the stop sequence
 * asks it to end. The main thread never waits on the PTZ interface, so a signal, a setting
 * change or a request is served at every moment, the first readings included.
 */
#include "camera/camera.h"
#include "ptz.h"

#include <glib-unix.h>
#include <glib.h>
#include <syslog.h>

#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

static constexpr const char *APP_ID = "tandemlens";
static constexpr const char *APP_NAME = "VORDA Tandem Lens";
#ifdef TANDEMLENS_SOAK_POLL_PERIOD_US // the soak benchmark's build only, never shipped
static constexpr gint64 POLL_PERIOD_US = TANDEMLENS_SOAK_POLL_PERIOD_US;
#else
static constexpr gint64 POLL_PERIOD_US = 500000;
#endif

static int start_zoom_plimo = 880;
static int end_zoom_plimo = 2900;

static GMainLoop *loop = nullptr;
static gboolean exit_thread = FALSE;
static GMutex exit_thread_m;
static GCond exit_thread_c;

static void G_GNUC_PRINTF(2, 3) app_log(int priority, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    g_autofree char *text = g_strdup_vprintf(fmt, args);
    va_end(args);
    syslog(priority, "%s", text);
    g_message("%s", text);
}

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

static void set_start_zoom(const char *value)
{
    start_zoom_plimo = zoom_bound_from_text(value);
    app_log(LOG_INFO, "Got start zoom plimo: %d", start_zoom_plimo);
    ptz_set_zoom_endpoints(start_zoom_plimo, end_zoom_plimo);
}

static void set_end_zoom(const char *value)
{
    end_zoom_plimo = zoom_bound_from_text(value);
    app_log(LOG_INFO, "Got end zoom plimo: %d", end_zoom_plimo);
    ptz_set_zoom_endpoints(start_zoom_plimo, end_zoom_plimo);
}

static void set_username(const char *value)
{
    ptz_set_username(value);
}

static void set_password(const char *value)
{
    ptz_set_password(value);
}

/* Texts inserted into an attribute value stay text: the reply is well-formed XML whatever a
 * request or a stored user name holds. */
static std::string xml_attr(const char *text)
{
    g_autofree char *escaped = g_markup_escape_text(text, -1);
    return escaped;
}

static bool names_password(const char *param)
{
    g_autofree char *lower = g_ascii_strdown(param, -1);
    return strstr(lower, "password") != nullptr;
}

static void api_settings_get(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options)
{
    const char *user = ptz_get_username();
    camera_http_sendXMLheader(http);
    camera_http_output(http, "<settings>");
    camera_http_output(http, "<param name='StartZoom' value='%d'/>", start_zoom_plimo);
    camera_http_output(http, "<param name='EndZoom' value='%d'/>", end_zoom_plimo);
    camera_http_output(http, "<param name='PTZUsername' value='%s'/>",
                       xml_attr(user != nullptr ? user : "").c_str());
    camera_http_output(http, "<param name='PTZPassword' value='%s'/>",
                       ptz_get_password() != nullptr ? "*****" : "");
    camera_http_output(http, "</settings>");
}

static void api_settings_set(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options)
{
    camera_http_sendXMLheader(http);
    const char *param = camera_http_getOptionByName(options, "param");
    const char *value = camera_http_getOptionByName(options, "value");
    if (param == nullptr || value == nullptr) {
        camera_http_output(http, "<error description='Syntax: param or value missing'/>");
        app_log(LOG_ERR, "api_settings_set: param or value is missing\n");
        return;
    }
    if (camera_param_set(param, value)) {
        camera_http_output(http, "<success/>");
        return;
    }
    const char *shown = names_password(param) ? "*****" : value;
    camera_http_output(http, "<error description='Could not set %s to %s'/>",
                       xml_attr(param).c_str(), xml_attr(shown).c_str());
    app_log(LOG_ERR, "api_settings_set: Could not set %s to %s\n", param, shown);
}

static gboolean handle_sigterm(gpointer)
{
    app_log(LOG_INFO, "GOT SIGTERM OR SIGINT\n");
    g_main_loop_quit(loop);
    return G_SOURCE_CONTINUE;
}

static void init_signals(void)
{
    g_unix_signal_add(SIGTERM, handle_sigterm, nullptr);
    g_unix_signal_add(SIGINT, handle_sigterm, nullptr);
}

static const char *link_state_name(PtzLinkState state)
{
    switch (state) {
    case PTZ_LINK_STARTING:
        return "starting";
    case PTZ_LINK_OK:
        return "ok";
    case PTZ_LINK_FAILING:
        break;
    }
    return "failing";
}

/* The program's own view of the PTZ interface; readers are to ignore what they do not know. */
static void api_status(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options)
{
    PtzStatus st;
    ptz_get_status(&st);
    g_autoptr(GDateTime) since = g_date_time_new_from_unix_utc(st.since_us / G_USEC_PER_SEC);
    g_autofree char *since_text =
        since != nullptr ? g_date_time_format(since, "%Y-%m-%dT%H:%M:%SZ") : g_strdup("");
    camera_http_sendXMLheader(http);
    camera_http_output(http, "<status>");
    camera_http_output(http, "<link state='%s' cause='%s' since='%s'/>", link_state_name(st.state),
                       xml_attr(st.cause).c_str(), since_text);
    camera_http_output(http, "<zoom visual='%d' thermal='%d' target='%d'/>", st.visual, st.thermal,
                       st.target);
    camera_http_output(http, "<window start='%d' end='%d'/>", start_zoom_plimo, end_zoom_plimo);
    camera_http_output(http,
                       "<counters ticks='%" G_GUINT64_FORMAT "' commands='%" G_GUINT64_FORMAT
                       "' failures='%" G_GUINT64_FORMAT "'/>",
                       static_cast<guint64>(st.ticks), static_cast<guint64>(st.commands),
                       static_cast<guint64>(st.failures));
    camera_http_output(http, "</status>");
}

static gpointer poll_thread(gpointer)
{
    ptz_init();
    for (;;) {
        gint64 start_time = g_get_monotonic_time();
        gint64 end_time = start_time + POLL_PERIOD_US;
        g_mutex_lock(&exit_thread_m);
        // Wake-ups before the deadline wait again until the same deadline.
        while (!exit_thread) {
            if (!g_cond_wait_until(&exit_thread_c, &exit_thread_m, end_time))
                break;
        }
        if (exit_thread) {
            g_mutex_unlock(&exit_thread_m);
            return nullptr;
        }
        g_mutex_unlock(&exit_thread_m);
        ptz_zoom_sync();
    }
}

/* Applies a stored setting whole; a failed read keeps the current value. */
static void apply_stored(const char *name, CAMERA_PARAM_callback handler)
{
    g_autofree char *value = camera_param_getCopy(name);
    if (value != nullptr)
        handler(value);
}

int main(int, char **)
{
    openlog(APP_ID, LOG_PID | LOG_CONS, LOG_USER);
    camera_init(APP_ID, APP_NAME);

    char value[50];
    if (camera_param_get("root.PTZ.Support.S2.AbsoluteZoom", value, sizeof value) != nullptr &&
        g_strcmp0(value, "false") == 0) {
        app_log(LOG_INFO, "Tandemlens will not start since camera does not have dual zoom");
    } else {
        init_signals();
        loop = g_main_loop_new(nullptr, FALSE);

        // Handlers first: the platform reports a change made after this, even one made while
        // the stored values are being applied.
        camera_param_setCallback("StartZoom", set_start_zoom);
        camera_param_setCallback("EndZoom", set_end_zoom);
        camera_param_setCallback("PTZPassword", set_password);
        camera_param_setCallback("PTZUsername", set_username);

        apply_stored("StartZoom", set_start_zoom);
        apply_stored("EndZoom", set_end_zoom);
        apply_stored("PTZUsername", set_username);
        apply_stored("PTZPassword", set_password);

        camera_http_setCallback("settings/get", api_settings_get);
        camera_http_setCallback("settings/set", api_settings_set);
        camera_http_setCallback("status", api_status);

        g_cond_init(&exit_thread_c);
        g_mutex_init(&exit_thread_m);
        exit_thread = FALSE;
        g_autoptr(GError) error = nullptr;
        GThread *pollt = g_thread_try_new("poll_thread", poll_thread, nullptr, &error);
        if (pollt == nullptr) // settings stay reachable; only the following stops
            app_log(LOG_ERR, "Cannot start the poll thread: %s", error->message);

        g_main_loop_run(loop);

        g_mutex_lock(&exit_thread_m);
        exit_thread = TRUE;
        g_mutex_unlock(&exit_thread_m);
        app_log(LOG_INFO, "EXITING APPLICATION\n");
        g_cond_signal(&exit_thread_c);
        ptz_abandon(); // a request in flight ends now, not at its time-out
        if (pollt != nullptr)
            g_thread_join(pollt);
        g_main_loop_unref(loop);
        loop = nullptr;
    }

    camera_cleanup();
    closelog();
    return 0;
}
