/* HTTP handler library of the device platform.
 *
 * The device's web server hands every request for the application's paths to one handler. The
 * callback runs on the thread whose default main context was current at vd_http_handler_new; it
 * writes the whole reply, CGI-style, to output_stream: either a status line
 * ("HTTP/1.1 400 Bad Request") or header lines first (a "Status: NNN" header sets the status,
 * 200 otherwise), then an empty line, then the body.
 *
 * What never reaches the callback: a method other than GET and POST (405), a body over 64 KiB
 * however it is sent (413, the connection closed), an option holding a NUL (400), a connection
 * silent for 30 s or whose request head takes over 10 s (closed). One request per connection.
 */
#ifndef VD_HTTP_H
#define VD_HTTP_H

#include <gio/gio.h>

G_BEGIN_DECLS

typedef struct _VDHttpHandler VDHttpHandler;

/* path: without the query; query: the raw query text ("" when none); params: the decoded options
 * of the query and of a form-encoded body. All are valid during the call only. */
typedef void (*VDHttpRequestCallback)(const gchar *path, const gchar *method, const gchar *query,
                                      GHashTable *params, GOutputStream *output_stream,
                                      gpointer user_data);

VDHttpHandler *vd_http_handler_new(VDHttpRequestCallback callback, gpointer user_data);
void vd_http_handler_free(VDHttpHandler *handler);

G_END_DECLS

#endif
