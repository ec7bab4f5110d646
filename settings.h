/* The program's four settings: the setting handlers that apply them, and the settings HTTP
 * interface that reads and changes them. main registers them; the fuzz harness calls them
 * directly. Everything here runs on the main thread. */
#ifndef SETTINGS_H
#define SETTINGS_H

#include "camera/camera.h"

/* Setting handlers (CAMERA_PARAM_callback): a bound's text is read as strtol does and limited to
 * 1..9999; the account's texts are handed on unchanged. */
void set_start_zoom(const char *value);
void set_end_zoom(const char *value);
void set_username(const char *value);
void set_password(const char *value);

/* The window as applied: both ends, 1..9999. */
void settings_get_window(int *start, int *end);

/* "settings/get" and "settings/set" (CAMERA_HTTP_callback). */
void api_settings_get(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options);
void api_settings_set(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options);

/* "status": the program's own view of the PTZ interface, the readings and the window applied. */
void api_status(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options);

#endif
