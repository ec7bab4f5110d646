/* The link's status: judged on the poll thread, read anywhere (see ptz_status.h).
 *
 * The state shown (state, cause, the log lines) is judged once per tick from everything the tick
 * sent, so that one fault is one line.
 */
#include "ptz_status.h"

#include "camera/camera_text.h"

#include <syslog.h>

#include <algorithm>

/* ---- Guarded by status_lock ---- */

static GMutex status_lock;
static bool link_failing = false;
static std::string link_cause;                // "" while the last request succeeded
static gint64 link_since = g_get_real_time(); // last change of the reported state or cause
static gint64 failing_since = 0;              // monotonic, when the current failing began
static int last_visual = -1, last_thermal = -1, last_target = 0;
static gint64 retry_wall = 0; // wall clock of the next try while a wait is in force, else 0
static uint64_t tick_count = 0, command_count = 0, failure_count = 0;
static PtzCauseCount failure_causes[PTZ_FAILURE_CAUSES];
static size_t failure_cause_count = 0;
static uint64_t duration_buckets[PTZ_DURATION_BUCKETS];
static double duration_sum = 0;

/* ---- Poll thread only ---- */

static PtzLinkListener link_listener = nullptr; // set before the poll thread starts
static PtzLinkState reported = PTZ_LINK_STARTING;
static bool retry_shown = false;

void ptz_status_note_retry(gint64 due_monotonic)
{
    if (due_monotonic == 0 && !retry_shown)
        return; // a tick without a wait touches nothing
    retry_shown = due_monotonic > 0;
    gint64 wall =
        due_monotonic > 0 ? g_get_real_time() + (due_monotonic - g_get_monotonic_time()) : 0;
    g_mutex_lock(&status_lock);
    retry_wall = wall;
    g_mutex_unlock(&status_lock);
}

/* One more failure for its cause; the table's last row takes every cause past its size, as
 * "other", so that the count of rows stays bounded whatever a server answers. status_lock held. */
static void ptz_status_count_cause(const std::string &cause)
{
    for (size_t i = 0; i < failure_cause_count; i++) {
        if (cause == failure_causes[i].cause) {
            failure_causes[i].count++;
            return;
        }
    }
    if (failure_cause_count + 1 < PTZ_FAILURE_CAUSES) {
        PtzCauseCount &row = failure_causes[failure_cause_count++];
        g_strlcpy(row.cause, cause.c_str(), sizeof row.cause);
        row.count = 1;
        return;
    }
    PtzCauseCount &other = failure_causes[PTZ_FAILURE_CAUSES - 1];
    if (failure_cause_count < PTZ_FAILURE_CAUSES) {
        g_strlcpy(other.cause, "other", sizeof other.cause);
        failure_cause_count = PTZ_FAILURE_CAUSES;
    }
    other.count++;
}

void ptz_status_note_duration(gint64 us)
{
    double seconds = static_cast<double>(us) / G_USEC_PER_SEC;
    size_t bucket = 0;
    while (bucket < std::size(PTZ_DURATION_BOUNDS) && seconds > PTZ_DURATION_BOUNDS[bucket])
        bucket++;
    g_mutex_lock(&status_lock);
    duration_buckets[bucket]++;
    duration_sum += seconds;
    g_mutex_unlock(&status_lock);
}

void ptz_status_note_outcome(PtzVerdict *verdict, const PtzOutcome &o)
{
    if (!o.cause.empty()) {
        g_mutex_lock(&status_lock);
        failure_count++;
        ptz_status_count_cause(o.cause);
        g_mutex_unlock(&status_lock);
    }
    if (verdict->judged && !verdict->first.cause.empty())
        return;
    verdict->judged = true;
    verdict->first = o;
}

void ptz_status_judge(const PtzVerdict &v)
{
    if (!v.judged)
        return;
    std::string line;
    int priority = LOG_ERR;
    g_mutex_lock(&status_lock);
    if (v.first.cause != link_cause) {
        gint64 now = g_get_monotonic_time();
        if (v.first.cause.empty()) {
            priority = LOG_INFO;
            g_autofree char *text = g_strdup_printf("PTZ interface answers again after %.1f s",
                                                    (now - failing_since) / 1e6);
            line = text;
        } else {
            if (!link_failing)
                failing_since = v.first.began;
            line = v.first.line;
        }
        link_failing = !v.first.cause.empty();
        link_cause = v.first.cause;
        link_since = g_get_real_time();
    }
    g_mutex_unlock(&status_lock);
    if (!line.empty())
        camera_log(priority, "%s", line.c_str());
}

void ptz_status_note_tick(const PtzVerdict &verdict)
{
    ptz_status_judge(verdict);
    g_mutex_lock(&status_lock);
    if (tick_count++ == 0)
        link_since = g_get_real_time(); // no longer starting
    PtzLinkState state = link_failing ? PTZ_LINK_FAILING : PTZ_LINK_OK;
    std::string cause = link_cause;
    g_mutex_unlock(&status_lock);
    if (state != reported && link_listener != nullptr)
        link_listener(state, cause.c_str());
    reported = state;
}

void ptz_status_note_reading(int video_channel, int zoom)
{
    g_mutex_lock(&status_lock);
    (video_channel == 1 ? last_visual : last_thermal) = zoom;
    g_mutex_unlock(&status_lock);
}

void ptz_status_note_target(int position)
{
    g_mutex_lock(&status_lock);
    last_target = position;
    g_mutex_unlock(&status_lock);
}

void ptz_status_note_command(void)
{
    g_mutex_lock(&status_lock);
    command_count++;
    g_mutex_unlock(&status_lock);
}

void ptz_set_link_listener(PtzLinkListener listener)
{
    link_listener = listener;
}

void ptz_get_status(PtzStatus *out)
{
    g_mutex_lock(&status_lock);
    out->state = tick_count == 0 ? PTZ_LINK_STARTING
                 : link_failing  ? PTZ_LINK_FAILING
                                 : PTZ_LINK_OK;
    g_strlcpy(out->cause, link_cause.c_str(), sizeof out->cause);
    out->since_us = link_since;
    out->visual = last_visual;
    out->thermal = last_thermal;
    out->target = last_target;
    out->ticks = tick_count;
    out->commands = command_count;
    out->failures = failure_count;
    out->retry_us = retry_wall;
    std::copy_n(failure_causes, failure_cause_count, out->failure_causes);
    out->failure_cause_count = failure_cause_count;
    std::copy(std::begin(duration_buckets), std::end(duration_buckets), out->durations);
    out->duration_sum = duration_sum;
    g_mutex_unlock(&status_lock);
}
