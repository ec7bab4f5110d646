/* Where the platform keeps its state on a development machine. */
#ifndef VD_PLATFORM_H
#define VD_PLATFORM_H

#include <string>

/* $VD_PLATFORM_DIR, or <user state dir>/vd-platform (~/.local/state/vd-platform) when unset. */
std::string vd_platform_dir();

#endif
