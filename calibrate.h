/* The calibration run: on request the program measures, at visual zooms across the range, the
 * thermal zoom whose field of view matches the visual one, from one snapshot of each channel
 * (scale.h), and proposes the curve those points make. An installer accepts it (it is stored as
 * ZoomCurve through the same checks as any setting) or discards it.
 *
 * While a run goes on it owns both zooms: the poll thread runs it in place of ticks, so nothing
 * follows, and the status shows calibrating with the step. At the end, or on cancel, the visual
 * zoom goes back where it was and following takes up again. A point the pictures cannot tell (too
 * little contrast, a lens that does not settle, a snapshot refused) is skipped and named; a run
 * with too few good points fails with the reason instead of proposing a wrong curve.
 *
 * Threads: the requests (run, cancel, discard, the snapshot path) and the getters run on the main
 * thread; calibrate_pending and calibrate_run on the poll thread. The report and the pictures are
 * guarded by the report lock, held only while they are copied or replaced, never during a request
 * or a measurement; the run's start and cancel requests are atomics.
 */
#ifndef CALIBRATE_H
#define CALIBRATE_H

#include "curve.h"

#include <string>
#include <vector>

enum CalibrateState { CALIBRATE_IDLE, CALIBRATE_RUNNING, CALIBRATE_DONE, CALIBRATE_FAILED };

/* One place the run measured. Mismatches are in per cent of the visual field of view: the thermal
 * picture's field of view over the visual one's, less 1 (0 is a match; below 0 the thermal picture
 * shows less). */
struct CalibratePoint {
    int visual = 0;
    int thermal = 0;    // the thermal zoom found, or the one checked
    bool check = false; // a check between two points of the curve, not a point of it
    bool has_before = false;
    double before = 0; // at the thermal zoom of the mapping in force when the run began
    bool has_after = false;
    double after = 0;    // at `thermal`
    int moves = 0;       // measurements taken for it
    std::string skipped; // why the pictures could not tell, "" for a point used
};

struct CalibrateReport {
    CalibrateState state = CALIBRATE_IDLE;
    int step = 0;       // the step under way or the last one, 1..steps
    int steps = 0;      // planned so far: a check that finds the curve too far off adds a point
    std::string reason; // failed: why; idle after a cancel: "cancelled"
    std::vector<CurvePoint> proposed;   // done: the curve, for calibrate/accept
    std::vector<CalibratePoint> points; // in the order measured
    double seconds = 0;                 // the run's time so far, lens travel included
    bool accepted = false;              // the proposed curve was stored
};

/* Starts a run at the poll thread's next turn. False with a reason for people when one runs
 * already, or the PTZ interface does not answer. */
bool calibrate_request_run(std::string *why);

/* Cancels the run: the visual zoom goes back, nothing is proposed. False when none runs. */
bool calibrate_request_cancel(void);

/* Drops a proposed curve (or a failed run's report); false while a run goes on. */
bool calibrate_discard(void);

/* Notes that the proposed curve was stored. */
void calibrate_note_accepted(void);

void calibrate_get_report(CalibrateReport *out);

/* The snapshot of channel 1 or 2 that the run measured last, as the camera sent it (JPEG);
 * false before any. */
bool calibrate_picture(int channel, std::string *jpeg, int *step);

/* Where the camera serves a channel's snapshot: a path on 127.0.0.1:80 in which "{camera}"
 * stands for the channel's number. False with a reason for one that is none: it must start with
 * a slash, hold "{camera}" and only printable characters other than spaces, so that it can
 * only name a path on the camera's own server. */
bool calibrate_snapshot_path_valid(const char *path, std::string *why);
inline constexpr const char *CALIBRATE_DEFAULT_SNAPSHOT_PATH =
    "/vorda-cgi/snapshot.cgi?camera={camera}";
/* A valid path (the default for ""); anything else keeps the path in force. */
bool calibrate_set_snapshot_path(const char *path);
std::string calibrate_snapshot_path(void);

/* ---- Poll thread ---- */

/* True when a run was asked for and has not begun. */
bool calibrate_pending(void);

/* The whole run; returns when it is done, failed or cancelled, or at once when the stop asks
 * every request to be abandoned. */
void calibrate_run(void);

#endif
