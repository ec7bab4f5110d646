/* The program's figures in Prometheus's text exposition format (version 0.0.4), for the tools
 * that watch a fleet of cameras: "metrics" beside the status reply. Main thread. */
#ifndef METRICS_H
#define METRICS_H

#include "camera/camera.h"
#include "ptz_status.h"

#include <cstdint>
#include <span>
#include <string>

/* The request duration histogram's bounds and a cause's count, as the status keeps them. */
inline constexpr auto &METRICS_DURATION_BOUNDS = PTZ_DURATION_BOUNDS;
using MetricsCause = PtzCauseCount;

/* One consistent reading of everything the reply shows. */
struct MetricsFigures {
    const char *state;                      // "starting", "ok", "failing" or "paused"
    bool paused;                            // following is paused, whatever the state shows
    int visual, thermal, target;            // -1 (readings) or 0 (target) before any
    int window_start, window_end;           // as applied
    size_t curve_points;                    // of the curve in force, 0 while the window maps
    uint64_t ticks, commands;               // ticks done, zoom commands accepted
    std::span<const MetricsCause> failures; // requests failed, per cause
    // The cause words always published, at their count in `failures` or 0, so that a rate over
    // them sees the series before the first failure; the other words of `failures` (an HTTP
    // status, "other") follow once they happened.
    std::span<const char *const> cause_words;
    // Requests per duration bucket (not cumulative), the last one past every bound.
    std::span<const uint64_t> durations;
    double duration_sum; // seconds
    double start_time;   // the process's start, seconds since the epoch
    const char *version;
};

/* The reply's body. */
std::string metrics_render(const MetricsFigures &f);

/* Notes the process's start time; once, at start-up. */
void metrics_note_start(void);

/* "metrics" (CAMERA_HTTP_callback): the figures of one reading of the status, the window
 * applied and the build. */
void api_metrics(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options options);

#endif
