/* Where the platform keeps its state on a development machine, and how it opens its sockets. */
#ifndef VD_PLATFORM_H
#define VD_PLATFORM_H

#include <glib.h>

#include <string>

typedef struct _SoupServer SoupServer;

/* $VD_PLATFORM_DIR, or <user state dir>/vd-platform (~/.local/state/vd-platform) when unset. */
std::string vd_platform_dir();

/* Serves on a fresh unix socket at path that only this user can reach; a stale file left by a
 * crashed run is replaced. Once per server; the server owns the listener and stops it when
 * released. One request per connection; a connection silent for 30 s or slow to send its request
 * head (10 s) is closed, and at most 128 are open (vd_listen.cpp). */
bool vd_platform_listen_unix(SoupServer *server, const std::string &path, GError **error);

#endif
