/* The virtual camera's lens models (lens.h says which and why). Constant tables and pure
 * functions; any thread.
 */
#include "lens.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace
{

// Holds the lens profiles as constant tables and works out, for a channel and a zoom position, the
// focal length and the fields of view. The position is clamped and turned into the share of travel
// u, the model's law gives the focal length from u, and degrees_across turns a sensor side and
// that focal length into an angle. The vcam_lens_* functions are the same calls on the first
// profile.
constexpr VcamLensModel ZOOM_BLOCK = {
    "visual", 5.4, 5.4 * 9 / 16, 4.3, 129, "f = 4.3 mm * 30^(1 - (1 - u)^4)", VCAM_FOCAL_ZOOM_BLOCK,
    1280,     720};
constexpr VcamLensModel THERMAL_16_80 = {
    "thermal", 7.68, 6.144, 16, 80, "f = 16 mm + 64 mm * u", VCAM_FOCAL_LINEAR, 640, 512};

// The first row is the default, used for a null or empty name and for a null profile; "linear"
// keeps the zoom block's glass but uses the linear law.
constexpr VcamLensProfile PROFILES[] = {
    {"standard", "a 30x zoom block and a 16-80 mm thermal zoom (the default)", ZOOM_BLOCK,
     THERMAL_16_80},
    {"linear",
     "both focal lengths a straight line in the position",
     {"visual", 5.4, 5.4 * 9 / 16, 4.3, 129, "f = 4.3 mm + 124.7 mm * u", VCAM_FOCAL_LINEAR, 1280,
      720},
     THERMAL_16_80},
    {"long-thermal",
     "the zoom block with a 25-150 mm thermal zoom, geometric in the position",
     ZOOM_BLOCK,
     {"thermal", 7.68, 6.144, 25, 150, "f = 25 mm * 6^u", VCAM_FOCAL_GEOMETRIC, 640, 512}},
};

// Positions outside 1..9999 are clamped first, so 0 gives u = 0 and 20000 gives u = 1; 5000 gives
// 4999 / 9998 = 0.5.
double travel(double position)
{
    return (std::clamp(position, 1.0, 9999.0) - 1) / 9998;
}

// 2 atan(size / 2f), in degrees: 5.4 mm across at 4.3 mm gives about 64.25 degrees.
double degrees_across(double size, double focal)
{
    return 2 * std::atan(size / (2 * focal)) * 180 / std::numbers::pi;
}

} // namespace

std::span<const VcamLensProfile> vcam_lens_profiles()
{
    return PROFILES;
}

const VcamLensProfile *vcam_lens_profile(const char *name)
{
    if (name == nullptr || *name == '\0')
        return &PROFILES[0];
    for (const auto &p : PROFILES)
        if (strcmp(p.name, name) == 0)
            return &p;
    return nullptr;
}

const char *vcam_lens_profile_names()
{
    // A fixed string, so a profile added to PROFILES needs its name added here as well.
    return "standard, linear, long-thermal";
}

const VcamLensModel *vcam_profile_model(const VcamLensProfile *profile, int channel)
{
    if (profile == nullptr)
        profile = &PROFILES[0];
    // Channels other than 1 and 2 get null, which the focal and field of view functions turn into
    // 0.
    return channel == 1 ? &profile->visual : channel == 2 ? &profile->thermal : nullptr;
}

double vcam_profile_focal(const VcamLensProfile *profile, int channel, double position)
{
    const VcamLensModel *m = vcam_profile_model(profile, channel);
    if (m == nullptr)
        return 0;
    double u = travel(position);
    // The ratio is 30 for the zoom block (129 / 4.3) and 6 for the long thermal lens (150 / 25).
    double ratio = m->focal_tele / m->focal_wide;
    switch (m->law) {
    case VCAM_FOCAL_ZOOM_BLOCK:
        // At u = 0.5 the exponent is 1 - 0.5^4 = 0.9375, so f = 4.3 mm * 30^0.9375, about 104 mm:
        // most of the zoom is done by mid-travel.
        return m->focal_wide * std::pow(ratio, 1 - std::pow(1 - u, 4));
    case VCAM_FOCAL_GEOMETRIC:
        return m->focal_wide * std::pow(ratio, u);
    case VCAM_FOCAL_LINEAR:
        break;
    }
    // LINEAR ends up here: the 16-80 mm thermal lens at u = 0.5 gives 48 mm.
    return m->focal_wide + (m->focal_tele - m->focal_wide) * u;
}

double vcam_profile_hfov(const VcamLensProfile *profile, int channel, double position)
{
    const VcamLensModel *m = vcam_profile_model(profile, channel);
    return m != nullptr
               ? degrees_across(m->sensor_width, vcam_profile_focal(profile, channel, position))
               : 0;
}

double vcam_profile_vfov(const VcamLensProfile *profile, int channel, double position)
{
    const VcamLensModel *m = vcam_profile_model(profile, channel);
    return m != nullptr
               ? degrees_across(m->sensor_height, vcam_profile_focal(profile, channel, position))
               : 0;
}

const VcamLensModel *vcam_lens_model(int channel)
{
    return vcam_profile_model(&PROFILES[0], channel);
}

double vcam_lens_focal(int channel, double position)
{
    return vcam_profile_focal(&PROFILES[0], channel, position);
}

double vcam_lens_hfov(int channel, double position)
{
    return vcam_profile_hfov(&PROFILES[0], channel, position);
}

double vcam_lens_vfov(int channel, double position)
{
    return vcam_profile_vfov(&PROFILES[0], channel, position);
}

double vcam_lens_mismatch(int visual_position, int thermal_position)
{
    // At positions 1 and 1 this is 100 * 26.99 / 64.25, about 42: the thermal frame shows 42
    // percent of the visual frame's width.
    return 100 * vcam_lens_hfov(2, thermal_position) / vcam_lens_hfov(1, visual_position);
}
