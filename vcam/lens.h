/* The optics of the virtual camera's two lenses: what each zoom position shows, as a field of
 * view, so that the camera page and the figures can say how well the thermal frame matches the
 * visual one. Zoom position p runs 1..9999 on both channels; u = (p - 1) / 9998 is the share of
 * the travel. Horizontal field of view = 2 atan(w / 2f), vertical the same with the height.
 *
 * A camera has one lens pair, its profile, chosen when it starts (vcam start --lenses NAME); no
 * figure should hang on one guess of how real lenses move. The profiles:
 *
 * "standard" (the default, and every figure of the README's):
 *   Visual (channel 1): a 30x zoom block, focal length 4.3 to 129 mm on a 1/2.8" sensor of
 *   5.4 x 3.04 mm (16:9). Its focal length rises fast at first and then ever more slowly, as a
 *   zoom block's cam does: most of the travel goes to the long end.
 *       f(u) = 4.3 mm * 30 ^ (1 - (1 - u)^4)
 *   Horizontal field of view 64.25 deg at 1, 24.85 deg at 880, 5.69 deg at 2900, 2.40 deg at 9999.
 *   Thermal (channel 2): a 16 to 80 mm continuous zoom on a 640 x 512 sensor of 12 um pixels,
 *   7.68 x 6.144 mm (5:4). Its focal length follows the position in a straight line, so its field
 *   of view falls fast at first and slowly at the long end, along another curve than the visual's.
 *       f(u) = 16 mm + 64 mm * u
 *   Horizontal field of view 26.99 deg at 1, 5.50 deg at 9999.
 *
 * "linear": the same glass, both focal lengths a straight line in the position
 *   (f = 4.3 mm + 124.7 mm * u and f = 16 mm + 64 mm * u): the case where a zoom window alone can
 *   match the two views.
 *
 * "long-thermal": the standard zoom block with another thermal lens, 25 to 150 mm on the same
 *   sensor, its focal length geometric in the position (f = 25 mm * 6 ^ u, as a lens whose cam
 *   keeps the zoom's steps even): 17.46 deg at 1, 2.93 deg at 9999.
 *
 * The pictures (picture.h) are as many pixels as each model's sensor says: 1280 x 720 visual,
 * 640 x 512 thermal.
 *
 * Plain functions of constant tables; any thread.
 */
#ifndef VCAM_LENS_H
#define VCAM_LENS_H

#include <span>

/* How a lens's focal length follows its travel u (0..1). */
enum VcamFocalLaw {
    VCAM_FOCAL_ZOOM_BLOCK, // wide * (tele/wide) ^ (1 - (1 - u)^4)
    VCAM_FOCAL_LINEAR,     // wide + (tele - wide) * u
    VCAM_FOCAL_GEOMETRIC,  // wide * (tele/wide) ^ u
};

struct VcamLensModel {
    const char *name;     // "visual" or "thermal"
    double sensor_width;  // mm
    double sensor_height; // mm
    double focal_wide;    // mm, at position 1
    double focal_tele;    // mm, at position 9999
    const char *formula;  // the focal length's, as /vcam/lenses and bench_lenses give it
    VcamFocalLaw law = VCAM_FOCAL_LINEAR;
    int pixels_wide = 0; // the picture's size
    int pixels_high = 0;
};

struct VcamLensProfile {
    const char *name;    // as vcam start --lenses and /vcam/lenses spell it
    const char *meaning; // one line, for people
    VcamLensModel visual;
    VcamLensModel thermal;
};

/* Every profile, the default ("standard") first. */
std::span<const VcamLensProfile> vcam_lens_profiles();
/* The profile of that name, the default for NULL or "", NULL for an unknown name. */
const VcamLensProfile *vcam_lens_profile(const char *name);
/* The names, comma-separated, for messages. */
const char *vcam_lens_profile_names();

/* A profile's model of channel 1 or 2; NULL for another. */
const VcamLensModel *vcam_profile_model(const VcamLensProfile *profile, int channel);
/* Focal length (mm) and fields of view (degrees) of a channel's lens at a zoom position, held
 * at 1..9999; 0 for a channel without a lens. Positions between whole ones are allowed. */
double vcam_profile_focal(const VcamLensProfile *profile, int channel, double position);
double vcam_profile_hfov(const VcamLensProfile *profile, int channel, double position);
double vcam_profile_vfov(const VcamLensProfile *profile, int channel, double position);

/* The same for the default profile. */
const VcamLensModel *vcam_lens_model(int channel);
double vcam_lens_focal(int channel, double position);
double vcam_lens_hfov(int channel, double position);
double vcam_lens_vfov(int channel, double position);

/* The thermal lens's horizontal field of view over the visual lens's, in percent: 100 when both
 * show the same, below 100 when the thermal camera sees less (default profile). */
double vcam_lens_mismatch(int visual_position, int thermal_position);

#endif
