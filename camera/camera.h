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

/* The same for a parameter that a store made by an earlier version may not hold: NULL without a
 * report when it is not there; any other failure reports as camera_param_get does. */
char *camera_param_getCopyIfStored(const char *param_name);

/* Stores the value, then runs the handler registered under exactly param_name. 1 when both. */
int camera_param_set(const char *param_name, const char *value);

/* ---- HTTP ---- */

/* The reply stream of one request; valid during the handler call. */
typedef GDataOutputStream *CAMERA_HTTP_Reply;
/* The request's options, name to value; valid during the handler call. */
typedef GHashTable *CAMERA_HTTP_Options;
/* A request handler writes the whole reply, header lines first. */
typedef void (*CAMERA_HTTP_callback)(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options);

void camera_http_init(void);
void camera_http_cleanup(void);

/* Serves cgiPath under "/local/<identifier>/" (at most 63 characters in all). */
int camera_http_setCallback(const char *cgiPath, CAMERA_HTTP_callback theCallback);

/* printf-style text to the reply. 0 only when http is NULL; a failed write is reported. */
int camera_http_output(CAMERA_HTTP_Reply http, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
/* Raw bytes; 1 when all count bytes were written. */
int camera_http_send(CAMERA_HTTP_Reply http, size_t count, const void *data);
void camera_http_sendXMLheader(CAMERA_HTTP_Reply http);
void camera_http_sendBadRequest(CAMERA_HTTP_Reply http);

/* The option's value (the table's own text), or NULL. */
const char *camera_http_getOptionByName(CAMERA_HTTP_Options options, const char *parameter);
/* The value at a position of the table's iteration order; its name is copied into
 * key_return_value[max_count] when that is not NULL. NULL past the end. */
const char *camera_http_getOptionByIndex(CAMERA_HTTP_Options options, int option_index,
                                         char *key_return_value, int max_count);

/* ---- Application events ---- */

/* Flags of camera_event_add; other bits are ignored. */
enum {
    CAMERA_EVENT_STATE = 1,            /* a state event: "active" is a boolean */
    CAMERA_EVENT_APPLICATION_DATA = 2, /* tagged "isApplicationData" */
    CAMERA_EVENT_DEPRECATED = 4,       /* tagged "isDeprecated" */
};

void camera_event_init(void);
void camera_event_cleanup(void);

/* Declares an event under tnsvorda:EdgeModuleHost/<identifier>/<event_id>. data_id, when given,
 * names a text data key of at most 31 characters. */
int camera_event_add(const char *event_id, const char *event_name, int flags, const char *data_id);
/* Sends an added event with "active" set to value and, when the event has a data key,
 * event_data. 1 when the platform accepted it. */
int camera_event_send(const char *event_id, int value, const char *event_data);

G_END_DECLS

#endif
