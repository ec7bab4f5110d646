/* Controls of the platform stand-in for tests of its callers; the program never uses them. */
#ifndef VD_TESTING_H
#define VD_TESTING_H

#include <glib.h>

/* While set, every parameter callback registration is refused. */
void vd_parameter_testing_refuse_registrations(gboolean refuse);

typedef enum {
    VD_EVENT_FAIL_DECLARE = 0,
    VD_EVENT_FAIL_ADD_KEY_VALUE = 1,
    VD_EVENT_FAIL_SEND = 2,
} VDEventFailure;

/* The next `count` calls of that event operation fail. */
void vd_event_testing_fail(VDEventFailure what, guint count);

#endif
