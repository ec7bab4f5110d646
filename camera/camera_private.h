/* Entry points of the camera wrapper that only the platform and the tests call directly. */
#ifndef CAMERA_PRIVATE_H
#define CAMERA_PRIVATE_H

#include <gio/gio.h>

void camera_main_parameter_callback(const char *param_name, const char *value, void *data);

void camera_main_cgi_callback(const char *path, const char *method, const char *query,
                              GHashTable *params, GOutputStream *output_stream, void *user_data);

#endif
