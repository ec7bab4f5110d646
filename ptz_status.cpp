/* The link's status: judged on the poll thread, read anywhere (see ptz_status.h). */
#include "ptz_status.h"

#include "camera/camera_text.h"

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace
{

constexpr size_t MAX_CAUSE_LINES = 4;                       // per episode
constexpr gint64 REMINDER_US = 10 * 60 * G_USEC_PER_SEC;    // at most one reminder this often
constexpr gint64 EPISODE_END_US = 10 * 60 * G_USEC_PER_SEC; // without a failure: a new fault
constexpr gint64 LASTING_FAILURE_US = 60 * G_USEC_PER_SEC;  // a relapse answered with a line
constexpr gint64 WAITING_SHOWN_US = 2 * G_USEC_PER_SEC;

/* A fault's episode, as the log tells it. */
struct Episode {
    bool open = false;
    gint64 failing_since = 0; // monotonic: the current failing's first failed request
    gint64 last_failure = 0;  // monotonic
    gint64 last_line = 0;     // monotonic: the last line about the episode
    uint64_t failures = 0;    // failed requests in the episode
    uint64_t since_line = 0;  // failed requests since the last line
    bool query_logged = false;
    bool recovered_once = false;
    bool recovery_owed = false; // the last line said that the interface fails
    std::vector<std::string> causes_logged;
};

} // namespace

/* ---- Guarded by status_lock ---- */

static GMutex status_lock;
static bool link_failing = false;
static std::string link_cause;                // "" while the last request succeeded
static gint64 link_since = g_get_real_time(); // last change of the reported state or cause
static bool follow_paused = false;            // PauseFollowing as applied
static int calib_step = 0, calib_steps = 0;   // a calibration run's progress, 0 while none runs
static int last_visual = -1, last_thermal = -1, last_target = 0;
static gint64 retry_wall = 0; // wall clock of the next try while a wait is in force, else 0
static uint64_t tick_count = 0, command_count = 0, failure_count = 0;
static PtzCauseCount failure_causes[PTZ_FAILURE_CAUSES];
static size_t failure_cause_count = 0;
static uint64_t duration_buckets[PTZ_DURATION_BUCKETS];
static double duration_sum = 0;

/* ---- Written on the poll thread, read anywhere ---- */

static std::atomic<gint64> waiting_since{0}; // monotonic: the request in flight's, else 0

/* ---- Poll thread only ---- */

static PtzLinkListener link_listener = nullptr; // set before the poll thread starts
static PtzLinkState reported = PTZ_LINK_STARTING;
static bool retry_shown = false;
static Episode episode;
static gint64 reminder_us = REMINDER_US;
static gint64 episode_end_us = EPISODE_END_US;
static bool short_reply_logged[2] = {false, false}; // per channel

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

/* ---- The link and its log lines: poll thread ---- */

/* The link's state as shown: starting until the first tick is done, unless a failure was
 * judged already; a failure shows while paused too. status_lock held. */
static PtzLinkState ptz_status_state_locked(void)
{
    if (link_failing)
        return PTZ_LINK_FAILING;
    if (calib_steps > 0)
        return PTZ_LINK_CALIBRATING;
    if (tick_count == 0)
        return PTZ_LINK_STARTING;
    return follow_paused ? PTZ_LINK_PAUSED : PTZ_LINK_OK;
}

/* Tells the listener when the state shown changed since it was last told. */
static void ptz_status_tell_listener(void)
{
    g_mutex_lock(&status_lock);
    PtzLinkState state = ptz_status_state_locked();
    std::string cause = state == PTZ_LINK_PAUSED        ? PTZ_PAUSED_CAUSE
                        : state == PTZ_LINK_CALIBRATING ? PTZ_CALIBRATING_CAUSE
                                                        : link_cause;
    g_mutex_unlock(&status_lock);
    if (state != reported && link_listener != nullptr)
        link_listener(state, cause.c_str());
    reported = state;
}

/* Sets the link's cause ("" for ok); true when it changed. */
static bool ptz_status_set_link(const std::string &cause)
{
    g_mutex_lock(&status_lock);
    bool changed = cause != link_cause;
    if (changed) {
        link_failing = !cause.empty();
        link_cause = cause;
        link_since = g_get_real_time();
    }
    g_mutex_unlock(&status_lock);
    return changed;
}

static void ptz_status_log_failure(const PtzOutcome &o, bool turned, bool was_failing, gint64 now)
{
    Episode &e = episode;
    if (!e.open) {
        e = Episode{};
        e.open = true;
        e.failing_since = o.began;
    }
    e.failures++;
    e.since_line++;
    e.last_failure = now;
    if (o.query && !e.query_logged) {
        e.query_logged = true;
        e.last_line = now;
        camera_log(LOG_ERR, "Failed to parse PTZ position");
    }
    if (!turned)
        return;
    if (!was_failing)
        e.failing_since = o.began;
    if (std::find(e.causes_logged.begin(), e.causes_logged.end(), o.cause) !=
            e.causes_logged.end() ||
        e.causes_logged.size() >= MAX_CAUSE_LINES)
        return; // a relapse, or a fault that keeps changing its face: counted for the reminder
    e.causes_logged.push_back(o.cause);
    e.last_line = now;
    e.recovery_owed = true;
    camera_log(LOG_ERR, "%s", o.line.c_str());
}

static void ptz_status_log_recovery(gint64 now)
{
    Episode &e = episode;
    // After the first recovery, only a failing that lasted is answered with a line of its own:
    // a fault that comes and goes is left to the reminder.
    if (!e.recovery_owed || (e.recovered_once && now - e.failing_since < LASTING_FAILURE_US))
        return;
    e.recovered_once = true;
    e.recovery_owed = false;
    e.last_line = now;
    e.since_line = 0;
    camera_log(LOG_INFO,
               "PTZ interface answers again after %.1f s (%" G_GUINT64_FORMAT " failed requests)",
               static_cast<double>(now - e.failing_since) / G_USEC_PER_SEC,
               static_cast<guint64>(e.failures));
}

/* The reminder of a fault that lasts, and the end of an episode. */
static void ptz_status_log_reminder(gint64 now)
{
    Episode &e = episode;
    if (!e.open)
        return;
    g_mutex_lock(&status_lock);
    bool failing = link_failing;
    std::string cause = link_cause;
    g_mutex_unlock(&status_lock);
    if (!failing && now - e.last_failure >= episode_end_us && e.since_line == 0) {
        e = Episode{};
        return;
    }
    if (e.since_line == 0 || now - e.last_line < reminder_us)
        return;
    int minutes = static_cast<int>((now - e.last_line) / (60 * G_USEC_PER_SEC));
    if (failing) {
        camera_log(LOG_WARNING,
                   "PTZ interface still fails (%s) after %d min: %" G_GUINT64_FORMAT
                   " failed requests in the last %d min",
                   cause.c_str(), static_cast<int>((now - e.failing_since) / (60 * G_USEC_PER_SEC)),
                   static_cast<guint64>(e.since_line), minutes);
        e.recovery_owed = true;
    } else {
        camera_log(LOG_WARNING,
                   "PTZ interface answers, but %" G_GUINT64_FORMAT
                   " requests failed in the last %d min",
                   static_cast<guint64>(e.since_line), minutes);
        e.recovery_owed = false;
    }
    e.last_line = now;
    e.since_line = 0;
}

void ptz_status_note_outcome(PtzVerdict *verdict, const PtzOutcome &o)
{
    if (o.cause.empty()) {
        if (!verdict->judged) {
            verdict->judged = true;
            verdict->first = o;
        }
        return;
    }
    g_mutex_lock(&status_lock);
    failure_count++;
    ptz_status_count_cause(o.cause);
    bool was_failing = link_failing;
    g_mutex_unlock(&status_lock);
    bool first = !(verdict->judged && !verdict->first.cause.empty());
    if (first) {
        verdict->judged = true;
        verdict->first = o;
    }
    bool turned = first && ptz_status_set_link(o.cause);
    ptz_status_log_failure(o, turned, was_failing, g_get_monotonic_time());
    if (turned)
        ptz_status_tell_listener();
}

void ptz_status_judge(const PtzVerdict &v)
{
    if (!v.judged || !v.first.cause.empty())
        return; // a failure was judged when it happened
    if (ptz_status_set_link(""))
        ptz_status_log_recovery(g_get_monotonic_time());
}

void ptz_status_note_tick(const PtzVerdict &verdict)
{
    ptz_status_judge(verdict);
    g_mutex_lock(&status_lock);
    if (tick_count++ == 0 && !link_failing)
        link_since = g_get_real_time(); // no longer starting
    g_mutex_unlock(&status_lock);
    ptz_status_tell_listener();
    ptz_status_log_reminder(g_get_monotonic_time());
}

void ptz_status_note_paused(bool paused)
{
    g_mutex_lock(&status_lock);
    if (paused != follow_paused) {
        PtzLinkState was = ptz_status_state_locked();
        follow_paused = paused;
        if (ptz_status_state_locked() != was)
            link_since = g_get_real_time();
    }
    g_mutex_unlock(&status_lock);
}

void ptz_status_note_calibrating(int step, int steps)
{
    g_mutex_lock(&status_lock);
    PtzLinkState was = ptz_status_state_locked();
    calib_step = steps > 0 ? step : 0;
    calib_steps = steps > 0 ? steps : 0;
    if (ptz_status_state_locked() != was)
        link_since = g_get_real_time();
    g_mutex_unlock(&status_lock);
    ptz_status_tell_listener();
}

void ptz_status_note_waiting(gint64 sent)
{
    waiting_since.store(sent);
}

void ptz_status_note_short_reply(int video_channel, bool short_reply)
{
    bool &logged = short_reply_logged[video_channel == 1 ? 0 : 1];
    if (!short_reply || logged) {
        logged = short_reply;
        return;
    }
    logged = true;
    camera_log(LOG_ERR, "Failed to parse PTZ position");
    camera_log(LOG_WARNING,
               "PTZ interface replies for channel %d end after their zoom field: the zoom is used",
               video_channel);
}

void ptz_status_set_log_intervals(gint64 reminder, gint64 episode_end)
{
    reminder_us = reminder > 0 ? reminder : REMINDER_US;
    episode_end_us = episode_end > 0 ? episode_end : EPISODE_END_US;
}

void ptz_status_forget_episode(void)
{
    episode = Episode{};
    short_reply_logged[0] = short_reply_logged[1] = false;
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
    out->state = ptz_status_state_locked();
    out->paused = follow_paused;
    out->calib_step = calib_step;
    out->calib_steps = calib_steps;
    g_strlcpy(out->cause, link_cause.c_str(), sizeof out->cause);
    out->since_us = link_since;
    out->visual = last_visual;
    out->thermal = last_thermal;
    out->target = last_target;
    out->ticks = tick_count;
    out->commands = command_count;
    out->failures = failure_count;
    out->retry_us = retry_wall;
    gint64 sent = waiting_since.load();
    gint64 waited = sent > 0 ? g_get_monotonic_time() - sent : 0;
    out->waiting_s = waited >= WAITING_SHOWN_US ? static_cast<int>(waited / G_USEC_PER_SEC) : 0;
    std::copy_n(failure_causes, failure_cause_count, out->failure_causes);
    out->failure_cause_count = failure_cause_count;
    std::copy(std::begin(duration_buckets), std::end(duration_buckets), out->durations);
    out->duration_sum = duration_sum;
    g_mutex_unlock(&status_lock);
}
