/* Camera wrapper: the application's only road to the device platform.
 *
 * It keeps the platform handles to itself and offers free functions that take plain names: a
 * parameter name, a relative request path, an event id. Every operation runs on the main thread
 * (start-up, the main loop's dispatch, teardown), so the wrapper takes no lock. Failures are
 * reported to the system log at LOG_CRIT and to standard output; results are 1/0, or a text
 * that is NULL on failure.
 */
#ifndef CAMERA_H
#define CAMERA_H

#include <gio/gio.h>
#include <glib.h>

G_BEGIN_DECLS

/* Lifecycle: camera_init first, camera_cleanup last. Both texts are copied. */
void camera_init(const char *app_name_ID, const char *app_nicename);
void camera_cleanup(void);

/* ---- Parameters ---- */

/* A setting handler; value is valid during the call only. */
typedef void (*CAMERA_PARAM_callback)(const char *value);

void camera_param_init(void);
void camera_param_cleanup(void);

/* name is kept, not copied: it must live until camera_cleanup. */
int camera_param_setCallback(const char *name, CAMERA_PARAM_callback theCallback);

/* Copies the value into value[max_count], cut to max_count - 1 bytes. Returns value, or NULL. */
const char *camera_param_get(const char *param_name, char *value, int max_count);

/* The whole value as a new text for g_free(), or NULL; reports as camera_param_get does. */
char *camera_param_getCopy(const char *param_name);

/* Stores the value, then runs the handler registered under exactly param_name. 1 when both. */
int camera_param_set(const char *param_name, const char *value);

G_END_DECLS

#endif
