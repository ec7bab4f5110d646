/* Controls of the platform stand-in for tests of its callers; the program never uses them. */
#ifndef VD_TESTING_H
#define VD_TESTING_H

#include <glib.h>

/* While set, every parameter callback registration is refused. */
void vd_parameter_testing_refuse_registrations(gboolean refuse);

#endif
