/* Zoom synchronisation: the PTZ settings, the only client of the device's PTZ web interface, and
 * the tick that makes the thermal zoom (channel 2) follow the visual zoom (channel 1).
 *
 * The setters and getters run on the main thread; ptz_init and ptz_zoom_sync on the poll thread.
 * The window, the curve and the credentials are guarded by one lock that is never held during a
 * request. ptz_get_status and ptz_abandon may be called from any thread.
 */
#ifndef PTZ_H
#define PTZ_H

#include "curve.h"
#include "metrics.h"

#include <cstdint>
#include <span>

/* Takes the first readings of both channels; call once, before the first tick. */
void ptz_init(void);

/* Both ends of the visual zoom window that maps onto the thermal range 1..9999. */
void ptz_set_zoom_endpoints(int startz, int endz);

/* The calibration curve that replaces the window's mapping: empty (the window maps) or 2 to 16
 * points as curve_parse reads them. Like the window, it applies at the next visual move. */
void ptz_set_zoom_curve(std::span<const CurvePoint> points);

/* Each keeps its own copy of the text. */
void ptz_set_username(const char *user);
void ptz_set_password(const char *pass);

/* The stored text itself, or NULL while none is stored; valid until the next set (main thread). */
const char *ptz_get_username(void);
const char *ptz_get_password(void);

/* One tick; blocks until its requests are done or abandoned. */
void ptz_zoom_sync(void);

/* Abandons the request in flight and every later one: for the stop sequence. */
void ptz_abandon(void);

/* Distinct failure causes counted apart; a cause past them is counted under "other". */
inline constexpr size_t PTZ_FAILURE_CAUSES = 16;

enum PtzLinkState { PTZ_LINK_STARTING, PTZ_LINK_OK, PTZ_LINK_FAILING };

/* The module's own view of the PTZ interface, copied under the status lock. State and cause are
 * judged once per tick from everything the tick sent: a tick fails with its first failure's cause
 * and is ok only when every request it sent succeeded; a tick that sent nothing (a wait in force)
 * changes neither. */
struct PtzStatus {
    PtzLinkState state; // starting until the first tick is done
    char cause[16];     // "" after a tick in which everything sent succeeded, else:
                        // "refused"      nothing accepts the connection
                        // "timeout"      no whole reply within 10 s
                        // "unauthorized" HTTP 401 (also a login that then gets no answer while
                        //                the same account is being refused)
                        // "closed"       the server closed the connection without a reply
                        // "cut"          the reply stopped before its end (connection closed or
                        //                broken inside it)
                        // "redirect"     HTTP 3xx, not followed
                        // "http-NNN"     another status that is no success (503: "http-503")
                        // "unparsable"   a whole 2xx reply that is not a position, or a reply
                        //                longer than 64 KiB
                        // "internal"     libcurl could not set the request up: no reply to judge
    int64_t since_us;   // wall clock of the last change of state or cause
    int64_t retry_us;   // wall clock of the next try while a wait keeps requests back (a refused
                        // account, a 503's Retry-After), else 0
    int visual;         // last valid readings, -1 before any
    int thermal;
    int target;        // last target sent in a zoom command, 0 before any
    uint64_t ticks;    // ticks done
    uint64_t commands; // zoom commands the interface accepted (HTTP 2xx)
    uint64_t failures; // requests that failed
    // Failed requests per cause word, in the order each cause first happened; the words are
    // the ones above, and an HTTP status among them is one of few, so a small table holds them.
    MetricsCause failure_causes[PTZ_FAILURE_CAUSES];
    size_t failure_cause_count;
    // Requests sent, per duration bucket of METRICS_DURATION_BOUNDS (not cumulative; the last
    // one past every bound), and their durations' sum in seconds.
    uint64_t durations[METRICS_DURATION_BUCKETS];
    double duration_sum;
};
void ptz_get_status(PtzStatus *out);

/* Called on the poll thread, outside every lock, each time the state judged changes (starting,
 * ok, failing; a new cause while failing is no change): the cause is "" when ok. Set it before
 * the poll thread starts. */
typedef void (*PtzLinkListener)(PtzLinkState state, const char *cause);
void ptz_set_link_listener(PtzLinkListener listener);

#endif
