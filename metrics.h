/* The program's figures in Prometheus's text exposition format (version 0.0.4), for the tools
 * that watch a fleet of cameras: "metrics" beside the status reply. Main thread. */
#ifndef METRICS_H
#define METRICS_H

#include "camera/camera.h"

#include <cstdint>
#include <span>
#include <string>

/* Upper bounds of the PTZ request duration histogram, in seconds: from a reply out of memory to
 * a CGI on a busy camera, and the time-out. */
inline constexpr double METRICS_DURATION_BOUNDS[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,   1,    2.5,   5,    10};
inline constexpr size_t METRICS_DURATION_BUCKETS = std::size(METRICS_DURATION_BOUNDS) + 1;

struct MetricsCause {
    char cause[16]; // the status reply's cause word
    uint64_t count;
};

/* One consistent reading of everything the reply shows. */
struct MetricsFigures {
    const char *state;                      // "starting", "ok" or "failing"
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
