/* Where the platform keeps its state on a development machine, and how it opens its sockets. */
#ifndef VD_PLATFORM_H
#define VD_PLATFORM_H

#include <glib.h>

#include <string>

typedef struct _SoupServer SoupServer;

/* $VD_PLATFORM_DIR, or <user state dir>/vd-platform (~/.local/state/vd-platform) when unset. */
std::string vd_platform_dir();

/* Serves on a fresh unix socket at path that only this user can reach; a stale file left by a
 * crashed run is replaced. */
bool vd_platform_listen_unix(SoupServer *server, const std::string &path, GError **error);

#endif
