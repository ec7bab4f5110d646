/* What the program knows of the PTZ interface: the link's state and cause, the readings and the
 * target shown, the counters, the request durations, and the log lines about the link. It is
 * judged from the outcomes the tick hands it; the status reply, the metrics and the link event
 * read it.
 *
 * Following may be paused (PauseFollowing): the tick still reads both zooms but never commands.
 * The state then reads paused as long as the interface answers; a failure while paused shows as
 * failing, as it would while following (the pause is not lost: `paused` keeps saying it), so that
 * a fault is never hidden behind a pause and the link is ready when following resumes.
 *
 * The link turns failing at the first failed request of a tick, and ok again only after a tick in
 * which every request sent succeeded. The log stays quiet in a fault that lasts: a camera keeps
 * a small log in flash. A fault's episode opens with "Failed to parse PTZ position" at its first
 * failed position query and one line naming the cause (one more for each other cause, at most
 * four); while it lasts, a reminder with the count and the duration at most every 10 minutes; one
 * line when the interface answers again. An episode ends after 10 minutes without a failure:
 * until then a relapse is counted, not logged again.
 *
 * Threads: the ptz_status_note_* and ptz_status_judge functions run on the poll thread;
 * ptz_get_status runs on any thread. The status lock guards every value ptz_get_status copies; it
 * is held only while they are copied or replaced, never during a request, and never together
 * with another lock. The link listener is set before the poll thread starts and called on it,
 * outside the lock.
 */
#ifndef PTZ_STATUS_H
#define PTZ_STATUS_H

#include <glib.h>

#include <cstdint>
#include <iterator>
#include <string>

/* The cause words that do not depend on what a server answers; "http-NNN" words come on top. */
inline constexpr const char *PTZ_CAUSE_WORDS[] = {"refused",    "timeout",  "unauthorized",
                                                  "closed",     "cut",      "redirect",
                                                  "unparsable", "internal", "readonly"};

/* Distinct failure causes counted apart; a cause past them is counted under "other". */
inline constexpr size_t PTZ_FAILURE_CAUSES = 16;

/* Upper bounds of the request duration histogram, in seconds: from a reply out of memory to a
 * CGI on a busy camera, and the time-out. */
inline constexpr double PTZ_DURATION_BOUNDS[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                 0.5,   1,    2.5,   5,    10};
inline constexpr size_t PTZ_DURATION_BUCKETS = std::size(PTZ_DURATION_BOUNDS) + 1;

enum PtzLinkState {
    PTZ_LINK_STARTING,
    PTZ_LINK_OK,
    PTZ_LINK_FAILING,
    PTZ_LINK_PAUSED,
    PTZ_LINK_CALIBRATING, // a calibration run owns both zooms; nothing fails
};

/* The link listener's cause while following is paused (the ThermalFollows event's). */
inline constexpr const char *PTZ_PAUSED_CAUSE = "paused";
/* The same while a calibration run owns both zooms. */
inline constexpr const char *PTZ_CALIBRATING_CAUSE = "calibrating";

struct PtzCauseCount {
    char cause[16]; // the status reply's cause word
    uint64_t count;
};

/* One consistent copy of the status. A tick fails with its first failure's cause, at once, and
 * is ok only when every request it sent succeeded; a tick that sent nothing (a wait in force)
 * changes neither. */
struct PtzStatus {
    PtzLinkState state; // starting until the first tick is done; paused while following is
                        // paused and nothing fails
    bool paused;        // following is paused (whatever the state shows)
    int calib_step;     // while a calibration runs: its step, 1..calib_steps; else 0
    int calib_steps;
    char cause[16];   // "" after a tick in which everything sent succeeded, else:
                      // "refused"      nothing accepts the connection
                      // "timeout"      no whole reply within 10 s
                      // "unauthorized" HTTP 401 (also a login that then gets no answer while
                      //                the same account is being refused)
                      // "closed"       the server closed the connection without a reply
                      // "cut"          the reply stopped before its end (connection closed or
                      //                broken inside its head or its body)
                      // "redirect"     HTTP 3xx, not followed
                      // "readonly"     HTTP 403 to a zoom command while the position
                      //                queries answer: the account may not move the zoom
                      // "http-NNN"     another status that is no success (503: "http-503")
                      // "unparsable"   a whole 2xx reply that is not a position, or a reply
                      //                longer than 64 KiB
                      // "internal"     libcurl could not set the request up: no reply to judge
    int64_t since_us; // wall clock of the last change of state or cause
    int64_t retry_us; // wall clock of the next try while a wait keeps requests back (a refused
                      // account, a 503's Retry-After, time-outs in a row), else 0
    int waiting_s;    // whole seconds the request in flight has waited, from 2 s; else 0
    int visual;       // last valid readings, -1 before any
    int thermal;
    int target;        // the thermal target of the visual zoom last acted on, 0 before any
    uint64_t ticks;    // ticks done
    uint64_t commands; // zoom commands the interface accepted (HTTP 2xx)
    uint64_t failures; // requests that failed
    // Failed requests per cause word, in the order each cause first happened; the words are
    // the ones above, and an HTTP status among them is one of few, so a small table holds them.
    PtzCauseCount failure_causes[PTZ_FAILURE_CAUSES];
    size_t failure_cause_count;
    // Requests sent, per duration bucket of PTZ_DURATION_BOUNDS (not cumulative; the last one
    // past every bound), and their durations' sum in seconds.
    uint64_t durations[PTZ_DURATION_BUCKETS];
    double duration_sum;
};
void ptz_get_status(PtzStatus *out);

/* Called on the poll thread, outside every lock, each time the state judged changes (starting,
 * ok, failing, paused; a new cause while failing is no change): the cause is "" when ok,
 * PTZ_PAUSED_CAUSE when paused. A pause or a resume is told at the end of the next tick. Set it
 * before the poll thread starts. */
typedef void (*PtzLinkListener)(PtzLinkState state, const char *cause);
void ptz_set_link_listener(PtzLinkListener listener);

/* Following paused or resumed: the state shown changes at once (main thread). */
void ptz_status_note_paused(bool paused);

/* A calibration run's step (1..steps), or its end (0, 0): while it runs the state shows
 * calibrating unless a request fails. Poll thread; the listener is told at once. */
void ptz_status_note_calibrating(int step, int steps);

/* ---- The poll thread's side ---- */

/* How one request ended: `cause` is empty on success, else the status reply's word for it, and
 * `line` the log line that says what happened. */
struct PtzOutcome {
    std::string cause;
    std::string line;
    gint64 began = 0;   // monotonic, when the request was sent
    bool query = false; // a position query's
};

/* A tick's verdict, built by the tick from its requests' outcomes and handed to ptz_status_judge:
 * its first failure, or success once a request succeeded. */
struct PtzVerdict {
    bool judged = false; // a request that says something about the interface ended
    PtzOutcome first;    // the first failure, or the first success while none failed
};

/* Adds a request's outcome to the tick's verdict and counts a failure; the tick's first failure
 * turns the link failing at once. */
void ptz_status_note_outcome(PtzVerdict *verdict, const PtzOutcome &o);

/* The end of the first readings: a verdict without a failure makes the link ok (still shown as
 * starting until the first tick is done). */
void ptz_status_judge(const PtzVerdict &verdict);

/* The end of a tick: as ptz_status_judge, then counts the tick and gives the reminder due. */
void ptz_status_note_tick(const PtzVerdict &verdict);

/* A request sent (its monotonic time) or ended (0): while one has waited 2 s or more, the status
 * says so. */
void ptz_status_note_waiting(gint64 sent);

/* A whole 2xx position reply that ends after its zoom: the zoom is used, and the first such reply
 * after a whole one is logged. A whole one clears it. */
void ptz_status_note_short_reply(int video_channel, bool short_reply);

/* Forgets the log's episode, as if no fault had happened: for tests that run ticks back to back. */
void ptz_status_forget_episode(void);

/* The reminder's interval and the quiet time that ends an episode, in µs (0: the usual 10
 * minutes each): for tests that watch many of them in seconds. */
void ptz_status_set_log_intervals(gint64 reminder_us, gint64 episode_end_us);

void ptz_status_note_duration(gint64 us);
void ptz_status_note_reading(int video_channel, int zoom);
void ptz_status_note_target(int position);
void ptz_status_note_command(void);

/* The next try's time while a wait keeps requests back (monotonic), or 0 when none does. */
void ptz_status_note_retry(gint64 due_monotonic);

#endif
