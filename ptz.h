/* Zoom synchronisation: the PTZ settings, the only client of the device's PTZ web interface, and
 * the tick that makes the thermal zoom (channel 2) follow the visual zoom (channel 1).
 *
 * The setters and getters run on the main thread; ptz_zoom_sync runs on the poll thread. The
 * window and the credentials are guarded by one lock that is never held during a request.
 */
#ifndef PTZ_H
#define PTZ_H

/* Takes the first readings of both channels; call once, before the poll thread starts. */
void ptz_init(void);

/* Both ends of the visual zoom window that maps onto the thermal range 1..9999. */
void ptz_set_zoom_endpoints(int startz, int endz);

/* Each keeps its own copy of the text. */
void ptz_set_username(const char *user);
void ptz_set_password(const char *pass);

/* The stored text itself, or NULL while none is stored; valid until the next set (main thread). */
const char *ptz_get_username(void);
const char *ptz_get_password(void);

/* One tick; blocks until its requests are done. */
void ptz_zoom_sync(void);

#endif
