/* Pieces of the zoom synchronisation that the tests reach directly. */
#ifndef PTZ_PRIVATE_H
#define PTZ_PRIVATE_H

#include "curve.h"

#include <span>
#include <string_view>

/* Thermal target 1..9999 for visual zoom v with the window [s, e]. */
int ptz_map_zoom(int v, int s, int e);

/* The tick's thermal target: the curve's when it has points, else exactly ptz_map_zoom's. */
int ptz_target_zoom(int v, int s, int e, std::span<const CurvePoint> curve);

/* Matches a position reply for the channel scanf-style; stores the zoom only when that field
 * converted. Returns the number of fields converted (7 for channel 1, 5 for others on success). */
int ptz_parse_position(int video_channel, std::string_view body, int *zoom);

/* The last readings the tick took into account. */
void ptz_get_cache(int *vis, int *therm);

/* Ends every wait (a refused account's, a 503's, time-outs') at once, as if none had been asked
 * for. Poll thread only: for tests that run ticks back to back. */
void ptz_forget_waits(void);

#endif
