/* What a scene is made of, between the renderer (picture.cpp) and the scenes (scene_*.cpp):
 * things in the visual camera's tangent plane, each at a distance, over a backdrop of sky, a far
 * skyline and flat ground, computed per row and column. The test chart's things are shared
 * (picture.cpp draws them); every scene adds them with scene_add_chart. Private to vcam.
 *
 * The helpers are what every scene's texture is made of: hashes rather than trigonometry, so
 * that a pixel stays a cheap function of its point. Any thread.
 */
#ifndef VCAM_SCENE_H
#define VCAM_SCENE_H

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <vector>

constexpr double SCENE_CAMERA_HEIGHT = 6; // m above the ground (or the water)

struct SceneSample {
    guint8 r, g, b; // the visual picture's colour
    float celsius;  // the thermal picture's temperature
};

/* The chart's kinds, which the renderer draws itself; a scene numbers its own from SCENE_OWN. */
enum SceneKind { SCENE_MARK, SCENE_STAR, SCENE_BOARD, SCENE_OWN };

struct SceneThing {
    int kind;
    double distance;       // m
    double x0, x1, y0, y1; // its box in the visual camera's tangent plane
    double cx = 0, cy = 0; // a shape's centre (tangent)
    double r = 0;          // a shape's radius (tangent)
    int style = 0;         // mark number, colour choice, seed
};

struct VcamSceneWorld {
    std::vector<SceneThing> things; // nearest first
    // A scene's own kinds at a point inside their box; false where the thing is not (a gap).
    bool (*hit)(const SceneThing &t, double x, double y, SceneSample &out);
    double far_distance;         // m, the skyline's: its parallax, and where the ground ends
    double (*skyline)(double x); // the far things' top above the horizon at tangent x
    SceneSample (*sky)(double y);
    // Below the skyline: above the horizon, or below it beyond far_distance.
    SceneSample (*far)(double x, double y, double top);
    SceneSample (*ground)(double lateral, double distance); // m right of the axis, m away
};

/* The scenes the table in picture.cpp lists, each built once on first use. */
const VcamSceneWorld &scene_town();
const VcamSceneWorld &scene_harbour();
const VcamSceneWorld &scene_yard();

/* The test chart's marks, star and board at their distance, for a scene's list. */
void scene_add_chart(std::vector<SceneThing> &things);
/* A scene's things nearest first, as the renderer takes them (equal distances keep their order). */
void scene_sort(std::vector<SceneThing> &things);

inline guint32 scene_hash3(int a, int b, int c)
{
    guint32 h = static_cast<guint32>(a) * 0x8da6b343u ^ static_cast<guint32>(b) * 0xd8163841u ^
                static_cast<guint32>(c) * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h;
}

/* A hash's low bits as -1..1. */
inline double scene_jitter(guint32 h)
{
    return static_cast<double>(h & 0xffff) / 32767.5 - 1;
}

inline int scene_cell(double v, double size)
{
    return static_cast<int>(std::floor(v / size));
}

inline guint8 scene_byte(double v)
{
    return static_cast<guint8>(std::clamp(v, 0.0, 255.0));
}

inline SceneSample scene_shade(const guint8 *rgb, double brighten, double celsius)
{
    return {scene_byte(rgb[0] + brighten), scene_byte(rgb[1] + brighten),
            scene_byte(rgb[2] + brighten), static_cast<float>(celsius)};
}

/* A box of a thing `width` by `height` metres whose foot stands `lateral` metres right of the
 * axis at `distance`, `above` metres over the ground. */
inline SceneThing scene_standing(int kind, double lateral, double distance, double width,
                                 double height, double above = 0)
{
    double base = (above - SCENE_CAMERA_HEIGHT) / distance;
    return {kind,
            distance,
            (lateral - width / 2) / distance,
            (lateral + width / 2) / distance,
            base,
            base + height / distance,
            0,
            0,
            0,
            0};
}

#endif
