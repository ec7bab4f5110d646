/* The virtual camera's lens models (lens.h says which and why). Constant tables and pure
 * functions; any thread.
 */
#include "lens.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{

constexpr VcamLensModel MODELS[] = {
    {"visual", 5.4, 5.4 * 9 / 16, 4.3, 129, "f = 4.3 mm * 30^(1 - (1 - u)^4)"},
    {"thermal", 7.68, 6.144, 16, 80, "f = 16 mm + 64 mm * u"},
};

double travel(double position)
{
    return (std::clamp(position, 1.0, 9999.0) - 1) / 9998;
}

double degrees_across(double size, double focal)
{
    return 2 * std::atan(size / (2 * focal)) * 180 / std::numbers::pi;
}

} // namespace

const VcamLensModel *vcam_lens_model(int channel)
{
    return channel == 1 || channel == 2 ? &MODELS[channel - 1] : nullptr;
}

double vcam_lens_focal(int channel, double position)
{
    const VcamLensModel *m = vcam_lens_model(channel);
    if (m == nullptr)
        return 0;
    double u = travel(position);
    if (channel == 1)
        return m->focal_wide * std::pow(m->focal_tele / m->focal_wide, 1 - std::pow(1 - u, 4));
    return m->focal_wide + (m->focal_tele - m->focal_wide) * u;
}

double vcam_lens_hfov(int channel, double position)
{
    const VcamLensModel *m = vcam_lens_model(channel);
    return m != nullptr ? degrees_across(m->sensor_width, vcam_lens_focal(channel, position)) : 0;
}

double vcam_lens_vfov(int channel, double position)
{
    const VcamLensModel *m = vcam_lens_model(channel);
    return m != nullptr ? degrees_across(m->sensor_height, vcam_lens_focal(channel, position)) : 0;
}

double vcam_lens_mismatch(int visual_position, int thermal_position)
{
    return 100 * vcam_lens_hfov(2, thermal_position) / vcam_lens_hfov(1, visual_position);
}
