/* "harbour" (picture.h): the camera on a quay, 6 m above the water, looking out over open water
 * to a far shore. Water and sky fill most of every picture and are nearly uniform to the thermal
 * camera (the water a degree or two warmer near the quay than at the horizon, its ripples a
 * tenth of a degree; the sky as in the town), while the visual picture shows waves and glints
 * there: a structure measurement finds the visual picture's texture with nothing under it in the
 * thermal one. A pier on the left with a shed and cranes, a few boats with warm engines, red
 * buoys (as cold as the water), and the test chart on the line of sight, whole. A crane at the
 * pier's head and two boats near the line of sight stand where the widest views see them: without
 * them those views show little but the chart, whose marks repeat at every zoom.
 */
#include "scene.h"

namespace
{

constexpr double SHORE_DISTANCE = 3000; // the far shore

enum { KIND_BOAT = SCENE_OWN, KIND_CRANE, KIND_SHED, KIND_BUOY };

/* A boat seen from the side: hull, cabin with windows, a mast, the engine at the stern. */
bool hit_boat(const SceneThing &t, double x, double y, SceneSample &out)
{
    const double d = t.distance, length = (t.x1 - t.x0) * d, height = (t.y1 - t.y0) * d;
    double lx = (x - t.x0) * d, ly = (y - t.y0) * d;
    bool stern_left = t.style % 2 == 0;
    double from_stern = stern_left ? lx : length - lx;
    static const guint8 hulls[][3] = {{235, 235, 230}, {30, 50, 90}, {150, 30, 30}, {40, 40, 40}};
    static const guint8 cabin[3] = {225, 225, 215}, window[3] = {40, 55, 70},
                        mast[3] = {180, 180, 175};
    const double hull_top = 0.35 * height;
    if (ly < hull_top) {
        // The bow rises: its lower corner cut away.
        if (length - from_stern < (hull_top - ly) * 1.5)
            return false;
        if (from_stern < 0.1 * length && ly < 0.6 * hull_top) {
            out = scene_shade(hulls[t.style % 4], -20, 41); // the engine's exhaust and cooling
            return true;
        }
        out = scene_shade(hulls[t.style % 4], 0, 7);
        return true;
    }
    if (from_stern > 0.15 * length && from_stern < 0.55 * length && ly < 0.7 * height) {
        double wy = (ly - hull_top) / (0.7 * height - hull_top);
        bool glass = wy > 0.45 && wy < 0.8 && scene_cell(from_stern, 1.2) % 2 == 0;
        out = glass ? scene_shade(window, 0, 3) : scene_shade(cabin, 0, 10);
        return true;
    }
    if (std::fabs(from_stern - 0.4 * length) < 0.12) {
        out = scene_shade(mast, 0, 6);
        return true;
    }
    return false;
}

/* A gantry crane on the pier: two legs, a beam across them, a boom out over the water, its cab
 * on the boom. Lattice between the beam's chords. */
bool hit_crane(const SceneThing &t, double x, double y, SceneSample &out)
{
    const double d = t.distance, width = (t.x1 - t.x0) * d, height = (t.y1 - t.y0) * d;
    double lx = (x - t.x0) * d, ly = (y - t.y0) * d;
    static const guint8 steel[3] = {200, 120, 40}, cab[3] = {230, 230, 220};
    const double legs = 0.45 * width; // the boom reaches beyond the legs
    bool leg = ly < height - 3 && (lx < 1.2 || std::fabs(lx - legs) < 0.6);
    double by = ly - (height - 3);
    bool beam =
        by >= 0 && (by < 0.5 || by > 2.5 || std::fabs(std::fmod(lx, 3.0) - by * 1.2) < 0.3 ||
                    std::fmod(lx, 3.0) < 0.3);
    if (lx > legs + 2 && lx < legs + 6 && by > -3 && by < 0) {
        out = scene_shade(cab, 0, 19);
        return true;
    }
    if (!leg && !beam)
        return false;
    out = scene_shade(steel, 0, 5);
    return true;
}

/* A long shed on the pier, its doors, its roof's edge. */
bool hit_shed(const SceneThing &t, double x, double y, SceneSample &out)
{
    const double d = t.distance, height = (t.y1 - t.y0) * d;
    double lx = (x - t.x0) * d, ly = (y - t.y0) * d;
    static const guint8 wall[3] = {170, 165, 150}, door[3] = {70, 90, 110},
                        roof[3] = {100, 100, 105};
    if (ly > height - 0.8) {
        out = scene_shade(roof, 0, 6);
        return true;
    }
    double fx = std::fmod(lx, 9.0);
    if (fx > 2 && fx < 6 && ly < 4.5) {
        out = scene_shade(door, 0, 11.5);
        return true;
    }
    guint32 h = scene_hash3(scene_cell(lx, 0.6), 0, t.style);
    out = scene_shade(wall, scene_jitter(h) * 6, 9 + 0.2 * scene_jitter(h >> 16));
    return true;
}

bool hit_thing(const SceneThing &t, double x, double y, SceneSample &out)
{
    switch (t.kind) {
    case KIND_BOAT:
        return hit_boat(t, x, y, out);
    case KIND_CRANE:
        return hit_crane(t, x, y, out);
    case KIND_SHED:
        return hit_shed(t, x, y, out);
    case KIND_BUOY: {
        double dx = (x - t.cx) / t.r, dy = (y - t.cy) / t.r;
        if (dx * dx + dy * dy > 1)
            return false;
        static const guint8 red[3] = {210, 40, 35};
        out = scene_shade(red, -30 * dy, 5.5); // as cold as the water it floats in
        return true;
    }
    }
    return false;
}

/* The far shore's top above the horizon: low hills, and the blocks of a far town on them. */
double shore_top(double x)
{
    double hills = 0.0025 + 0.0015 * (0.5 + 0.5 * std::sin(9 * x + 1.3));
    guint32 h = scene_hash3(scene_cell(x, 0.004), 0, 31);
    return hills + ((h & 7) < 3 ? 0.0008 + 0.0006 * scene_jitter(h >> 8) : 0);
}

SceneSample sky(double y)
{
    // Hazier than the town's: paler at the horizon.
    double k = std::clamp(y / 0.4, 0.0, 1.0);
    return {scene_byte(196 - 80 * k), scene_byte(214 - 64 * k), scene_byte(232 - 22 * k),
            static_cast<float>(-8 - 2 * k)};
}

SceneSample shore(double x, double y, double top)
{
    guint32 h = scene_hash3(scene_cell(x, 0.0007), scene_cell(y, 0.0005), 32);
    double k = std::clamp(y / top, 0.0, 1.0);
    static const guint8 haze[3] = {128, 142, 150};
    return scene_shade(haze, scene_jitter(h) * 8 + 12 * k, 3.5 + 0.3 * scene_jitter(h >> 16));
}

/* Open water, the pier on the left and the quay at the camera's feet. */
SceneSample surface(double lateral, double distance)
{
    static const guint8 concrete[3] = {165, 162, 155}, edge[3] = {230, 200, 30},
                        water[3] = {62, 92, 112}, glint[3] = {215, 225, 230};
    bool pier = lateral < -30 && distance < 650;
    if (distance < 18 || pier) {
        if ((distance > 17.6 && distance < 18) || (pier && lateral > -30.4))
            return scene_shade(edge, 0, 8);
        // Slabs: a joint between each.
        bool joint = std::fmod(std::fabs(lateral), 6) < 0.08 || std::fmod(distance, 6) < 0.08;
        guint32 h = scene_hash3(scene_cell(lateral, 6), scene_cell(distance, 6), 33);
        return scene_shade(concrete, joint ? -45 : scene_jitter(h) * 10,
                           7.5 + 0.25 * scene_jitter(h >> 16));
    }
    // Waves: crests across the view, longer the further they are; a glint on some.
    guint32 h = scene_hash3(scene_cell(lateral, 2.5), scene_cell(distance, 0.8), 34);
    double grazing = std::min(1.0, SCENE_CAMERA_HEIGHT / distance / 0.2);
    if ((h & 63) == 0)
        return scene_shade(glint, 0, 5 + 1.5 * grazing);
    // Warmer near the quay, where the water shows itself; toward the horizon it mirrors the
    // cold sky. Either way a degree or two over the whole picture, a tenth in its ripples.
    return scene_shade(water, scene_jitter(h) * 16 + 20 * (1 - grazing),
                       4.5 + 1.5 * grazing + 0.08 * scene_jitter(h >> 16));
}

VcamSceneWorld build()
{
    std::vector<SceneThing> s;
    scene_add_chart(s);
    int n = 0;
    // Boats: lateral m, distance m, length m, height m. Those nearer than the chart are under
    // 6 m high, below the horizon, so that none hides a mark.
    // Two lie near the line of sight, so that the narrower views hold a warm engine too.
    const double boats[][4] = {{-16, 70, 9, 3.5}, {24, 95, 12, 4.5},  {62, 310, 32, 10},
                               {-30, 460, 22, 8}, {140, 700, 60, 16}, {-50, 1500, 18, 6},
                               {75, 180, 10, 4},  {-7, 55, 8, 3},     {9, 120, 11, 4}};
    for (const auto &b : boats) {
        SceneThing t = scene_standing(KIND_BOAT, b[0], b[1], b[2], b[3]);
        t.style = n++;
        s.push_back(t);
    }
    // Cranes on the pier, behind the chart: the left of their legs m, distance m, span m, height m.
    // The nearest stands at the pier's head, its boom over the water in the widest views.
    const double cranes[][4] = {
        {-150, 220, 60, 38}, {-230, 380, 70, 45}, {-200, 560, 60, 40}, {-62, 270, 40, 52}};
    for (const auto &c : cranes) {
        SceneThing t = scene_standing(KIND_CRANE, c[0] + c[2] / 2, c[1], c[2], c[3]);
        t.style = n++;
        s.push_back(t);
    }
    SceneThing shed = scene_standing(KIND_SHED, -110, 300, 90, 11);
    shed.style = n++;
    s.push_back(shed);
    // Buoys: lateral, distance, radius m.
    const double buoys[][3] = {{8, 45, 0.5}, {-28, 150, 0.6}, {40, 230, 0.7}};
    for (const auto &b : buoys) {
        SceneThing t = scene_standing(KIND_BUOY, b[0], b[1], 2 * b[2], 2 * b[2]);
        t.cx = b[0] / b[1];
        t.cy = (b[2] - SCENE_CAMERA_HEIGHT) / b[1];
        t.r = b[2] / b[1];
        s.push_back(t);
    }
    scene_sort(s);
    return {s, hit_thing, SHORE_DISTANCE, shore_top, sky, shore, surface};
}

} // namespace

const VcamSceneWorld &scene_harbour()
{
    static const VcamSceneWorld world = build();
    return world;
}
