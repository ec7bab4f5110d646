/* The camera's web page on a port of the host: a TCP listener on 127.0.0.1 whose connections are
 * joined to the camera's web server socket (a unix socket in the state directory, reachable from
 * outside the camera's namespace). Main thread only; the copying runs on the main context. */
#ifndef VCAM_CLI_FORWARD_H
#define VCAM_CLI_FORWARD_H

#include <gio/gio.h>

#include <string>

/* A listener on 127.0.0.1:port, not yet accepting; or NULL with an error that says why, names
 * the process that holds the port where it can be seen, and suggests --port. */
GSocketService *forward_listen(guint port, GError **error);

/* Joins every connection the service accepts from now on to the unix socket at socket_path,
 * which lives as long as the service accepts. A connection made before the camera's server is up
 * is closed at once: the browser tries again. */
void forward_start(GSocketService *service, const std::string *socket_path);

#endif
