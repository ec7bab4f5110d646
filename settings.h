/* The program's settings: the four of settings/get, the calibration curve and the pause, the
 * setting handlers that apply them, and the HTTP interface that reads and changes them. main
 * registers them; the fuzz harness calls them directly. Everything here runs on the main thread. */
#ifndef SETTINGS_H
#define SETTINGS_H

#include "camera/camera.h"
#include "curve.h"

#include <span>

/* Setting handlers (CAMERA_PARAM_callback): a bound's text is read as strtol does and limited to
 * 1..9999; the account's texts are handed on unchanged. */
void set_start_zoom(const char *value);
void set_end_zoom(const char *value);
void set_username(const char *value);
void set_password(const char *value);

/* ZoomCurve: a text curve_parse reads ("" clears the curve). A text that is no curve changes
 * nothing and is logged once, however often the same text is reported again. */
void set_zoom_curve(const char *value);

/* PauseFollowing: "yes" pauses following, "no" (or "", as a store may hold it) resumes it. Any
 * other text changes nothing and is logged once, however often the same text is reported. */
void set_pause_following(const char *value);

/* SnapshotPath: where the camera serves a channel's snapshot, for the calibration run
 * (calibrate.h); "" for the default. A path that is none keeps the one in force and is logged. */
void set_snapshot_path(const char *value);

/* The window as applied: both ends, 1..9999. */
void settings_get_window(int *start, int *end);

/* The curve in force: no points while the window maps. Valid until the next set_zoom_curve. */
std::span<const CurvePoint> settings_get_curve(void);

/* "settings/get" and "settings/set" (CAMERA_HTTP_callback). */
void api_settings_get(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options);
void api_settings_set(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options);

/* "calibration/get" (the curve in force) and "calibration/set" (value=...: as settings/set with
 * param=ZoomCurve). */
void api_calibration_get(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options);
void api_calibration_set(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options);

/* The calibration run (calibrate.h): "calibration/run" starts one, "calibration/cancel" cancels
 * it, "calibration/accept" stores the proposed curve as ZoomCurve through the same checks as
 * settings/set, "calibration/discard" drops it; "calibration/picture?camera=1|2" is the snapshot
 * the run measured last. calibration/get reports the run. */
void api_calibration_run(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options);
void api_calibration_cancel(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options);
void api_calibration_accept(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options);
void api_calibration_discard(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options);
void api_calibration_picture(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options);

/* "settings/export": the settings that travel from camera to camera (StartZoom, EndZoom,
 * ZoomCurve, PTZUsername; never the password) as a JSON settings file. "settings/import"
 * (file=the file's text, preview=1 to only check): every value is checked before any is stored,
 * then the changed ones are stored through their setting handlers, all or nothing. */
void api_settings_export(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options);
void api_settings_import(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options);

/* "status": the program's own view of the PTZ interface, the readings, the window applied and
 * the mapping in force. */
void api_status(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options);

#endif
