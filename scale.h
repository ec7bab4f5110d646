/* The picture scale measurement: how much more (or less) of the scene the thermal picture shows
 * than the visual one, from one snapshot of each, so that calibration can move the thermal lens
 * until both show the same field of view. The two pictures do not look alike (colour against
 * temperatures, sharp against blurred and noisy, taken 6 cm apart), so what is compared is their
 * structure: gradient magnitudes, resampled onto one grid in the visual picture's normalized
 * coordinates, over a sweep of scales, each scale's shift found by FFT correlation.
 *
 * Pure functions; no state kept between calls; any thread. Nothing runs unless called.
 */
#ifndef SCALE_H
#define SCALE_H

#include <span>
#include <string>
#include <vector>

/* A picture reduced to grey for measuring: luminance, rows top to bottom. */
struct ScalePicture {
    int width = 0;
    int height = 0;
    std::vector<float> grey; // width * height values, 0..255
};

/* The largest picture scale_decode_jpeg takes, either way. */
inline constexpr int SCALE_MAX_PICTURE_SIDE = 8192;

/* A JPEG file (colour or grey) decoded to grey, reduced by the decoder's own DCT scaling (1/2,
 * 1/4, 1/8) to the widest picture not wider than max_width (never enlarged). False, with a
 * short reason in *why, for anything that is not a JPEG the library decodes, or a picture
 * larger than 8192 x 8192. A file the library decodes only with warnings (cut short, corrupt
 * data) is refused too: a half picture would measure wrong. */
bool scale_decode_jpeg(std::span<const unsigned char> jpeg, int max_width, ScalePicture &out,
                       std::string *why);

/* The range of ratios searched; a true ratio outside it is refused ("the pictures do not
 * match"). Measured (scale_test): within 0.07 % over 0.5..2 on synthetic pairs; on the virtual
 * camera's renderings of its three scenes within 0.36 % over 0.9..1.1 and 0.38 % over 0.6..1.6.
 * Pictures whose thermal structure repeats with scale alone (a row of marks running to the
 * vanishing point on flat ground) are refused ("too little thermal contrast"). */
inline constexpr double SCALE_RATIO_MIN = 0.36;
inline constexpr double SCALE_RATIO_MAX = 2.8;

/* Below this confidence a result is refused (ok = false): every ok result has at least this. A
 * caller that settles a calibration point may ask for more; see the figures in scale_test. */
inline constexpr double SCALE_MIN_CONFIDENCE = 0.25;

struct ScaleResult {
    bool ok = false;
    // The thermal picture's field of view over the visual one's, horizontally, as the tangents
    // of their half-widths: 1 when both show the same field of view, below 1 when the thermal
    // picture shows less (it is zoomed in further), above 1 when it shows more.
    double ratio = 0;
    double confidence = 0; // 0..1: how clearly the structure matched at that ratio
    // The thermal picture's centre in the visual one, in visual half-widths (parallax).
    double dx = 0, dy = 0;
    std::string why; // when !ok, for people: "too little thermal contrast" (also where it has
                     // structure in too little of what both show to tell one ratio), "too
                     // little visual contrast", "the pictures do not match"
    double correlation = 0;  // the normalized correlation of the structure at the ratio, -1..1
    double distinctness = 0; // 0..1: how far the best ratio's correlation stands above any other's
};

/* Pure function; any thread. Square pixels are assumed in both pictures; their sizes and aspect
 * ratios may differ. Either picture smaller than 32 x 32 is refused ("a picture is too small"). */
ScaleResult scale_measure(const ScalePicture &visual, const ScalePicture &thermal);

#endif
