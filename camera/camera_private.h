/* Entry points of the camera wrapper that only the platform and the tests call directly. */
#ifndef CAMERA_PRIVATE_H
#define CAMERA_PRIVATE_H

void camera_main_parameter_callback(const char *param_name, const char *value, void *data);

#endif
