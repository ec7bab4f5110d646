/* A camera's state as callers see it: the lens model, the thermal command counters, the request
 * log of the PTZ interface and the ring of the application's log lines. Every function takes the
 * camera's lock (or, by its name, expects it held); any thread.
 */

#include "vcam_private.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace
{

constexpr size_t MAX_REQUESTS = 10000;
constexpr size_t MAX_LOG_LINES = 500;
constexpr size_t MAX_LOG_TEXTS = 500; // the program logs few distinct texts; a bound all the same

/* A request is logged once its reply is written, which can be just after the client has read
 * it: let requests in flight finish first (a hung one holds this up to a second). */
void wait_quiet_locked(Vcam *cam)
{
    gint64 deadline = g_get_monotonic_time() + G_TIME_SPAN_SECOND;
    while (cam->in_flight > 0)
        if (!g_cond_wait_until(&cam->log_cond, &cam->lock, deadline))
            return;
}

} // namespace

int vcam_lens_position(const VcamLens &lens, gint64 now, double speed)
{
    if (speed <= 0)
        return lens.target;
    double travelled = speed * static_cast<double>(now - lens.since) / G_USEC_PER_SEC;
    double dist = lens.target - lens.from;
    if (std::fabs(dist) <= travelled)
        return lens.target;
    return static_cast<int>(std::lround(lens.from + (dist > 0 ? travelled : -travelled)));
}

int vcam_clamp_zoom(long v)
{
    return static_cast<int>(std::clamp(v, 1L, 9999L));
}

VcamLens *vcam_lens_locked(Vcam *cam, int channel)
{
    return channel == 1 || channel == 2 ? &cam->lens[channel - 1] : nullptr;
}

void vcam_move_locked(Vcam *cam, int channel, int position, bool at_once)
{
    VcamLens *l = vcam_lens_locked(cam, channel);
    if (l == nullptr)
        return;
    gint64 now = g_get_monotonic_time();
    l->from = at_once ? vcam_clamp_zoom(position) : vcam_lens_position(*l, now, cam->config.speed);
    l->target = vcam_clamp_zoom(position);
    l->since = now;
}

void vcam_count_thermal_locked(Vcam *cam, long zoom)
{
    cam->thermal_commands++;
    cam->last_thermal_command = vcam_clamp_zoom(zoom);
}

const char *vcam_lenses(Vcam *cam)
{
    return cam->profile->name; // fixed for the camera's life
}

const char *vcam_scene_name(Vcam *cam)
{
    return cam->scene->name; // fixed for the camera's life
}

int vcam_zoom(Vcam *cam, int channel)
{
    VcamLocked l(cam);
    VcamLens *lens = vcam_lens_locked(cam, channel);
    return lens ? vcam_lens_position(*lens, g_get_monotonic_time(), cam->config.speed) : -1;
}

int vcam_zoom_target(Vcam *cam, int channel)
{
    VcamLocked l(cam);
    VcamLens *lens = vcam_lens_locked(cam, channel);
    return lens ? lens->target : -1;
}

void vcam_set_zoom(Vcam *cam, int channel, int position)
{
    VcamLocked l(cam);
    vcam_move_locked(cam, channel, position, true);
}

void vcam_move_zoom(Vcam *cam, int channel, int position)
{
    VcamLocked l(cam);
    vcam_move_locked(cam, channel, position, false);
}

guint vcam_thermal_commands(Vcam *cam)
{
    VcamLocked l(cam);
    return cam->thermal_commands;
}

int vcam_last_thermal_command(Vcam *cam)
{
    VcamLocked l(cam);
    return cam->last_thermal_command;
}

void vcam_log_request(Vcam *cam, VcamRequest request)
{
    VcamLocked l(cam);
    cam->log.push_back(std::move(request));
    if (cam->log.size() > MAX_REQUESTS)
        cam->log.pop_front();
}

std::vector<VcamRequest> vcam_requests(Vcam *cam)
{
    VcamLocked l(cam);
    wait_quiet_locked(cam);
    return {cam->log.begin(), cam->log.end()};
}

void vcam_clear_requests(Vcam *cam)
{
    VcamLocked l(cam);
    wait_quiet_locked(cam);
    cam->log.clear();
}

void vcam_log_line(Vcam *cam, const std::string &line)
{
    VcamLocked l(cam);
    cam->app_log.emplace_back(cam->app_log_next++, line);
    if (cam->app_log.size() > MAX_LOG_LINES)
        cam->app_log.pop_front();
}

std::vector<std::pair<guint64, std::string>> vcam_log_since(Vcam *cam, guint64 after)
{
    VcamLocked l(cam);
    std::vector<std::pair<guint64, std::string>> out;
    for (const auto &entry : cam->app_log)
        if (entry.first > after)
            out.push_back(entry);
    return out;
}

void vcam_log_priority(Vcam *cam, const std::string &text, int priority)
{
    VcamLocked l(cam);
    if (cam->app_log_priority.size() >= MAX_LOG_TEXTS && !cam->app_log_priority.contains(text))
        cam->app_log_priority.clear();
    cam->app_log_priority[text] = priority;
}

int vcam_log_priority_of(Vcam *cam, const std::string &line)
{
    // GLib's default handler writes "** Message: HH:MM:SS.mmm: text"; the system log has the text.
    std::string_view text = line;
    constexpr std::string_view MESSAGE = "** Message: ";
    if (text.starts_with(MESSAGE)) {
        size_t at = text.find(": ", MESSAGE.size());
        text = at == std::string_view::npos ? text : text.substr(at + 2);
    }
    VcamLocked l(cam);
    auto it = cam->app_log_priority.find(std::string(text));
    return it == cam->app_log_priority.end() ? -1 : it->second;
}
