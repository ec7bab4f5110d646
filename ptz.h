/* Zoom synchronisation: the PTZ settings and the tick that makes the thermal zoom (channel 2)
 * follow the visual zoom (channel 1). The link's status is ptz_status.h's.
 *
 * The setters, the getters and ptz_global_init run on the main thread; ptz_init and ptz_zoom_sync
 * on the poll thread. The window and the curve are guarded by the settings lock, the user name
 * and the password by the PTZ client's credentials lock; neither is held during a request.
 * ptz_abandon may be called from any thread.
 */
#ifndef PTZ_H
#define PTZ_H

#include "curve.h"

#include <span>
#include <string>

/* libcurl's global set-up, on the main thread before the poll thread starts, as libcurl asks of
 * its users. ptz_init does it too when it was not done. */
void ptz_global_init(void);

/* Takes the first readings of both channels; call once, before the first tick. */
void ptz_init(void);

/* Both ends of the visual zoom window that maps onto the thermal range 1..9999. */
void ptz_set_zoom_endpoints(int startz, int endz);

/* The calibration curve that replaces the window's mapping: empty (the window maps) or 2 to 16
 * points as curve_parse reads them. Like the window, it applies at the next visual move. */
void ptz_set_zoom_curve(std::span<const CurvePoint> points);

/* Pauses following or resumes it, and logs the change once. While paused the tick reads both
 * zooms but never commands the thermal zoom (it looks again just before a command, so a pause
 * stops one a tick was about to send). On a resume the next tick brings the thermal zoom to the
 * target of the current visual zoom, whether the visual zoom moved meanwhile or not. */
void ptz_set_paused(bool paused);

/* Each keeps its own copy of the text. */
void ptz_set_username(const char *user);
void ptz_set_password(const char *pass);

/* The stored text itself, or NULL while none is stored; valid until the next set (main thread). */
const char *ptz_get_username(void);
const char *ptz_get_password(void);

/* One tick; blocks until its requests are done or abandoned. */
void ptz_zoom_sync(void);

/* ---- A calibration run's requests (calibrate.h), on the poll thread in place of ticks ---- */

/* Both zooms, read as a tick reads them and judged for the link like a tick's requests; -1 for a
 * missing reading. False when the stop abandoned them. */
bool ptz_calib_read(int *vis, int *therm);

/* A zoom command for channel 1 or 2, judged for the link; true when the interface accepted it. */
bool ptz_calib_command(int video_channel, int position);

/* A GET of another path on the PTZ interface's server (127.0.0.1:80), with the same account and
 * connection: a snapshot. Not judged for the link: it is not the PTZ interface. */
inline constexpr size_t PTZ_CALIB_MAX_PICTURE = 8 * 1024 * 1024;
struct PtzFetch {
    bool ok = false;  // a whole 2xx reply
    std::string body; // the reply, when ok
    std::string why;  // when not ok, for people: "HTTP 404", "no answer (...)"
};
PtzFetch ptz_calib_fetch(const std::string &path);

/* The mapping in force (any thread): the thermal target of a visual zoom, and the visual zooms
 * where it leaves the thermal range's ends (the window's ends, or the curve's first and last
 * points). */
int ptz_calib_target(int visual);
void ptz_calib_mapping_ends(int *first, int *last);

/* The run is over: the next tick brings the thermal zoom to the target of the visual zoom, moved
 * or not, unless following is paused (then at the resume). */
void ptz_calib_done(void);

/* Abandons the request in flight and every later one: for the stop sequence. */
void ptz_abandon(void);

#endif
