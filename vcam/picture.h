/* What each of the virtual camera's lenses sees: a synthetic scene, fixed and procedural, one of
 * the scene table's (vcam_scenes), rendered through a lens model at a zoom position, and its JPEG.
 * The visual channel in colour, the thermal channel in grey from the same scene's temperatures
 * (white hot, a fixed span of -10 to 50 degC, a little blur and sensor noise). The thermal camera
 * sits VCAM_BASELINE_M to the right of the visual one, its axis parallel: a near object shifts
 * between the pictures by baseline / distance, a far one not visibly.
 *
 * A scene lies in the tangent plane of the visual camera (x = tan of the angle right of its axis,
 * y = tan of the angle above it; the camera 6 m above flat ground or water, looking level). The
 * default, "town": sky, hills, a town with windows at every scale, trees, a road, a lake, people
 * and a car (warm). Every scene has on the line of sight the same test chart: a Siemens star at
 * the centre, and along the centre row marks at known tangents either side (vcam_chart_marks),
 * each in a colour and at a temperature of its own, so that a picture's field of view can be
 * measured on it at any zoom: the outermost pair of marks inside a picture is 2 * tangent apart.
 * In the town, sky, lake and the chart's board are places with little thermal contrast.
 *
 * Rendering is a pure function of its arguments; any thread.
 */
#ifndef VCAM_PICTURE_H
#define VCAM_PICTURE_H

#include "lens.h"

#include <glib.h>

#include <span>
#include <string>
#include <vector>

constexpr double VCAM_BASELINE_M = 0.06;

struct VcamPicture {
    int width = 0;
    int height = 0;
    int components = 0;         // 3: RGB (visual), 1: grey (thermal)
    std::vector<guint8> pixels; // rows top to bottom, components interleaved
};

struct VcamSceneWorld; // what a scene is made of (scene.h)

/* One row of the scene table: everything that names or describes a scene (vcam start --help,
 * /vcam/scenes, the camera page, the docs) reads it. */
struct VcamScene {
    const char *name;                 // as vcam start --scene, the API and the page spell it
    const char *meaning;              // one line, for people: what it shows
    const VcamSceneWorld &(*world)(); // its builder: the scene, made once on first use
};

/* Every scene, the default ("town") first. */
std::span<const VcamScene> vcam_scenes();
/* The scene of that name, the default for NULL or "", NULL for an unknown name. */
const VcamScene *vcam_scene(const char *name);
/* The names, comma-separated, for messages. */
const char *vcam_scene_names();

/* The picture of channel 1 or 2 of the profile with its lens at `position`, of the scene;
 * `frame` changes both sensors' noise from one picture to the next. */
void vcam_picture_render_scene(const VcamScene *scene, const VcamLensProfile *profile, int channel,
                               double position, guint32 frame, VcamPicture &out);
/* The same of the default scene. */
void vcam_picture_render(const VcamLensProfile *profile, int channel, double position,
                         guint32 frame, VcamPicture &out);

/* As a JFIF file. */
std::string vcam_picture_jpeg(const VcamPicture &picture, int quality);
/* A JPEG file's pixels (RGB or grey as it holds them); false for anything that is not one. */
bool vcam_picture_from_jpeg(const std::string &jpeg, VcamPicture &out);

/* One mark of the test chart's row, mirrored left and right of the axis. */
struct VcamChartMark {
    double tangent; // its centre's distance from the axis, in tangent units
    double width;   // in tangent units
    guint8 rgb[3];  // in the visual picture
    double celsius; // in the thermal picture
};
std::span<const VcamChartMark> vcam_chart_marks();
/* How far the chart stands, in metres (its parallax in the thermal picture). */
double vcam_chart_distance();
/* The chart's board between the marks: its colour and temperature. */
const guint8 *vcam_chart_board_rgb();
double vcam_chart_board_celsius();

/* The thermal picture's grey level of a temperature. */
guint8 vcam_thermal_grey(double celsius);

#endif
