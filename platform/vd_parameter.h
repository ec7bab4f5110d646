/* Parameter service of the device platform.
 *
 * A handle is made for one application. Through it a short name ("StartZoom") addresses the
 * application's own parameter (root.<application>.StartZoom) and a dotted name addresses any
 * device parameter as it stands. Change callbacks run on the thread whose default main context
 * was current when the handle was made.
 */
#ifndef VD_PARAMETER_H
#define VD_PARAMETER_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct _VDParameter VDParameter;

/* Called with the parameter's full name and its new value; both valid during the call only. */
typedef void (*VDParameterCallback)(const gchar *name, const gchar *value, gpointer user_data);

VDParameter *vd_parameter_new(const gchar *app_name, GError **error);
void vd_parameter_free(VDParameter *handle);

/* On success *value holds a new text for g_free(). */
gboolean vd_parameter_get(VDParameter *handle, const gchar *name, gchar **value, GError **error);

/* Refuses names the store does not declare. do_sync is accepted for compatibility: every write
 * reaches the file before the call returns. */
gboolean vd_parameter_set(VDParameter *handle, const gchar *name, const gchar *value,
                          gboolean do_sync, GError **error);

gboolean vd_parameter_register_callback(VDParameter *handle, const gchar *name,
                                        VDParameterCallback callback, gpointer user_data,
                                        GError **error);

G_END_DECLS

#endif
