/* Event library of the device platform.
 *
 * An application declares events, each described by a key-value set (typed keys in namespaces,
 * with nice names, data marks and user-defined tags), and then sends instances of them by
 * declaration id. A set is the caller's: the library copies what it needs during each call.
 */
#ifndef VD_EVENT_H
#define VD_EVENT_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct _VDEventHandler VDEventHandler;
typedef struct _VDEventKeyValueSet VDEventKeyValueSet;
typedef struct _VDEvent VDEvent;

typedef enum {
    VD_VALUE_TYPE_INT = 0,    /* read from a gint */
    VD_VALUE_TYPE_BOOL = 1,   /* read from a gint, non-zero is true */
    VD_VALUE_TYPE_DOUBLE = 2, /* read from a gdouble */
    VD_VALUE_TYPE_STRING = 3, /* a NUL-terminated text */
    VD_VALUE_TYPE_ELEMENT = 4 /* an XML element, as text */
} VDValueType;

typedef void (*VDDeclarationCompleteCallback)(guint declaration, gpointer user_data);

VDEventHandler *vd_event_handler_new(void);
void vd_event_handler_free(VDEventHandler *handler);

/* *declaration is set before the call returns; the callback, if any, runs later on the main
 * context. The set is not kept. */
gboolean vd_event_handler_declare(VDEventHandler *handler, VDEventKeyValueSet *set,
                                  gboolean stateless, guint *declaration,
                                  VDDeclarationCompleteCallback callback, gpointer user_data,
                                  GError **error);
gboolean vd_event_handler_undeclare(VDEventHandler *handler, guint declaration, GError **error);
/* The event stays the caller's. */
gboolean vd_event_handler_send_event(VDEventHandler *handler, guint declaration, VDEvent *event,
                                     GError **error);

VDEventKeyValueSet *vd_event_key_value_set_new(void);
void vd_event_key_value_set_free(VDEventKeyValueSet *set);
/* The value is copied. A key already in the set (same namespace) gets the new value. */
gboolean vd_event_key_value_set_add_key_value(VDEventKeyValueSet *set, const gchar *key,
                                              const gchar *name_space, gconstpointer value,
                                              VDValueType value_type, GError **error);
gboolean vd_event_key_value_set_add_nice_names(VDEventKeyValueSet *set, const gchar *key,
                                               const gchar *name_space, const gchar *key_nice_name,
                                               const gchar *value_nice_name, GError **error);
gboolean vd_event_key_value_set_mark_as_data(VDEventKeyValueSet *set, const gchar *key,
                                             const gchar *name_space, GError **error);
gboolean vd_event_key_value_set_mark_as_user_defined(VDEventKeyValueSet *set, const gchar *key,
                                                     const gchar *name_space, const gchar *user_tag,
                                                     GError **error);

/* The event holds its own copy of the set's keys and values. timestamp is wall-clock time in
 * microseconds since the epoch, as g_get_real_time() gives it: 64 bits on every architecture,
 * where GTimeVal's glong ends in 2038 on 32-bit ones. */
VDEvent *vd_event_new(VDEventKeyValueSet *set, gint64 timestamp);
void vd_event_free(VDEvent *event);

G_END_DECLS

#endif
