/* Scenarios: the visual zoom moving by itself, as an operator would move it. The name is state
 * (under the lock); the timer that moves the lens lives on the server thread's context.
 */

#include "vcam_private.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace
{

constexpr int SWEEP[] = {1500, 2400, 3200, 1000, 2000, 880, 2900};
constexpr int STEPS[] = {1000, 1200, 1400, 1600, 1800, 2000, 2200, 2400, 2600, 2800};

struct Scenario {
    const char *name;
    std::span<const int> targets; // in turn; none: a random walk
    guint period_ms;              // 0: no moves
};

constexpr Scenario SCENARIOS[] = {
    {"sweep", SWEEP, 3000},
    {"steps", STEPS, 3000},
    {"random", {}, 1500},
    {"stop", {}, 0},
};

const Scenario *scenario_named(const char *name)
{
    for (const auto &s : SCENARIOS)
        if (g_strcmp0(name, s.name) == 0)
            return &s;
    return nullptr;
}

gboolean scenario_tick(gpointer data)
{
    auto *cam = static_cast<Vcam *>(data);
    std::string name = vcam_scenario(cam);
    const Scenario *s = scenario_named(name.c_str());
    if (s == nullptr)
        return G_SOURCE_CONTINUE;
    size_t step = cam->scenario_step++;
    int target;
    if (!s->targets.empty()) {
        target = s->targets[step % s->targets.size()];
    } else { // random walk around the middle of the usual window
        int now = vcam_zoom_target(cam, 1);
        target = std::clamp(now + g_random_int_range(-700, 701), 400, 3600);
    }
    vcam_move_zoom(cam, 1, target);
    return G_SOURCE_CONTINUE;
}

} // namespace

void vcam_scenario_stop_timer(Vcam *cam)
{
    if (cam->scenario_timer == nullptr)
        return;
    g_source_destroy(cam->scenario_timer);
    g_clear_pointer(&cam->scenario_timer, g_source_unref);
}

bool vcam_scenario_start(Vcam *cam, const char *name)
{
    const Scenario *s = scenario_named(name);
    if (s == nullptr)
        return false;
    {
        VcamLocked l(cam);
        cam->scenario = s->name;
    }
    vcam_on_server_thread(cam, [cam, s] {
        vcam_scenario_stop_timer(cam);
        cam->scenario_step = 0;
        if (s->period_ms == 0)
            return;
        scenario_tick(cam); // the first move at once, then one every few seconds
        cam->scenario_timer = g_timeout_source_new(s->period_ms);
        g_source_set_callback(cam->scenario_timer, scenario_tick, cam, nullptr);
        g_source_attach(cam->scenario_timer, cam->context);
    });
    return true;
}

std::string vcam_scenario(Vcam *cam)
{
    VcamLocked l(cam);
    return cam->scenario;
}
