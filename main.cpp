/* tandemlens: keeps the thermal camera's zoom (channel 2) on the visual camera's zoom
 * (channel 1).
 *
 * The main thread starts up, runs the main loop (setting changes, the settings HTTP interface
 * and the termination handler are all dispatched there) and stops. The poll thread takes the
 * first readings, then runs one synchronisation tick every half second until the stop sequence
 * asks it to end. The main thread never waits on the PTZ interface, so a signal, a setting
 * change or a request is served at every moment, the first readings included.
 */
#include "calibrate.h"
#include "camera/camera.h"
#include "camera/camera_text.h"
#include "metrics.h"
#include "ptz.h"
#include "ptz_status.h"
#include "settings.h"

#include <glib-unix.h>
#include <glib.h>
#include <syslog.h>

#include <csignal>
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

static constexpr const char *FOLLOWS_EVENT = "ThermalFollows";

static GMainLoop *loop = nullptr;
static gboolean exit_thread = FALSE;
static GMutex exit_thread_m;
static GCond exit_thread_c;

static gboolean handle_sigterm(gpointer)
{
    camera_log(LOG_INFO, "GOT SIGTERM OR SIGINT\n");
    g_main_loop_quit(loop);
    return G_SOURCE_CONTINUE;
}

static void init_signals(void)
{
    g_unix_signal_add(SIGTERM, handle_sigterm, nullptr);
    g_unix_signal_add(SIGINT, handle_sigterm, nullptr);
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
        // A calibration run owns both zooms while it lasts: no tick follows meanwhile.
        if (calibrate_pending())
            calibrate_run();
        else
            ptz_zoom_sync();
    }
}

/* The link's change, carried from the poll thread to the main loop, where the wrapper lives. */
struct LinkChange {
    bool ok;
    std::string cause;
};

static gboolean send_link_change(gpointer data)
{
    const auto *change = static_cast<const LinkChange *>(data);
    if (!camera_event_send(FOLLOWS_EVENT, change->ok ? 1 : 0, change->cause.c_str()))
        camera_log(LOG_WARNING, "Could not send the event %s", FOLLOWS_EVENT);
    return G_SOURCE_REMOVE;
}

static void free_link_change(gpointer data)
{
    delete static_cast<LinkChange *>(data);
}

/* Poll thread: once per change of the link's state, never per tick (a pause is a state: the
 * event goes inactive with the cause "paused"). An idle source, not
 * g_main_context_invoke: that would run the send on this thread while no loop runs (the stop). A
 * change the loop has not sent when it stops is not sent. */
static void on_link_change(PtzLinkState state, const char *cause)
{
    if (state == PTZ_LINK_STARTING)
        return;
    g_idle_add_full(G_PRIORITY_DEFAULT, send_link_change,
                    new LinkChange{state == PTZ_LINK_OK, cause}, free_link_change);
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
    metrics_note_start();
    camera_init(APP_ID, APP_NAME);

    char value[50];
    if (camera_param_get("root.PTZ.Support.S2.AbsoluteZoom", value, sizeof value) != nullptr &&
        g_strcmp0(value, "false") == 0) {
        camera_log(LOG_INFO, "Tandemlens will not start since camera does not have dual zoom");
    } else {
        init_signals();
        loop = g_main_loop_new(nullptr, FALSE);

        // Handlers first: the platform reports a change made after this, even one made while
        // the stored values are being applied.
        camera_param_setCallback("StartZoom", set_start_zoom);
        camera_param_setCallback("EndZoom", set_end_zoom);
        camera_param_setCallback("PTZPassword", set_password);
        camera_param_setCallback("PTZUsername", set_username);
        camera_param_setCallback("ZoomCurve", set_zoom_curve);
        camera_param_setCallback("PauseFollowing", set_pause_following);
        camera_param_setCallback("SnapshotPath", set_snapshot_path);

        apply_stored("StartZoom", set_start_zoom);
        apply_stored("EndZoom", set_end_zoom);
        apply_stored("PTZUsername", set_username);
        apply_stored("PTZPassword", set_password);
        // A store from before the curve holds only the four: the window maps, said once.
        g_autofree char *curve = camera_param_getCopyIfStored("ZoomCurve");
        if (curve != nullptr)
            set_zoom_curve(curve);
        else
            camera_log(LOG_INFO, "No ZoomCurve stored: the window maps the zoom");
        // Following, unless a pause is stored (a store from before the pause has none).
        g_autofree char *pause = camera_param_getCopyIfStored("PauseFollowing");
        if (pause != nullptr)
            set_pause_following(pause);
        // Quiet about a store without it: the default path is the one in force.
        g_autofree char *snapshot = camera_param_getCopyIfStored("SnapshotPath");
        if (snapshot != nullptr && *snapshot != '\0')
            set_snapshot_path(snapshot);

        camera_http_setCallback("settings/get", api_settings_get);
        camera_http_setCallback("settings/set", api_settings_set);
        camera_http_setCallback("calibration/get", api_calibration_get);
        camera_http_setCallback("calibration/set", api_calibration_set);
        camera_http_setCallback("calibration/run", api_calibration_run);
        camera_http_setCallback("calibration/cancel", api_calibration_cancel);
        camera_http_setCallback("calibration/accept", api_calibration_accept);
        camera_http_setCallback("calibration/discard", api_calibration_discard);
        camera_http_setCallback("calibration/picture", api_calibration_picture);
        camera_http_setCallback("settings/export", api_settings_export);
        camera_http_setCallback("settings/import", api_settings_import);
        camera_http_setCallback("status", api_status);
        camera_http_setCallback("metrics", api_metrics);

        // A state event the device's rules and video management systems can act on; withdrawn
        // by camera_cleanup.
        if (!camera_event_add(FOLLOWS_EVENT, "Thermal zoom follows the visual zoom",
                              CAMERA_EVENT_STATE, "cause"))
            camera_log(LOG_WARNING, "Could not declare the event %s", FOLLOWS_EVENT);
        ptz_set_link_listener(on_link_change);

        ptz_global_init();

        g_cond_init(&exit_thread_c);
        g_mutex_init(&exit_thread_m);
        exit_thread = FALSE;
        g_autoptr(GError) error = nullptr;
        GThread *pollt = g_thread_try_new("poll_thread", poll_thread, nullptr, &error);
        if (pollt == nullptr) // settings stay reachable; only the following stops
            camera_log(LOG_ERR, "Cannot start the poll thread: %s", error->message);

        g_main_loop_run(loop);

        g_mutex_lock(&exit_thread_m);
        exit_thread = TRUE;
        g_mutex_unlock(&exit_thread_m);
        camera_log(LOG_INFO, "EXITING APPLICATION\n");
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
