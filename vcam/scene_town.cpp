/* The default scene, "town" (picture.h): sky, hills, a town whose windows and bricks hold detail
 * down to the longest zoom, trees, a road, a lake, people and a car with a warm engine, a street
 * lamp 6 m away and a bird at 20 m. Every figure measured before there were other scenes was
 * measured on it: a change here changes them all.
 */
#include "scene.h"

namespace
{

constexpr double HILLS_DISTANCE = 4000;

enum {
    KIND_BUILDING = SCENE_OWN,
    KIND_TREE,
    KIND_PERSON,
    KIND_CAR,
    KIND_HEDGE,
    KIND_LAMP,
    KIND_BIRD
};

bool hit_building(const SceneThing &t, double x, double y, SceneSample &out)
{
    const double d = t.distance;
    // lx and ly are metres from the building's left and bottom edges: the tangent offset from x0
    // or y0 times the distance.
    double lx = (x - t.x0) * d, ly = (y - t.y0) * d, height = (t.y1 - t.y0) * d;
    static const guint8 walls[][3] = {
        {200, 196, 186}, {176, 160, 140}, {150, 156, 166}, {214, 200, 170}, {168, 120, 100}};
    // style is the build loop's running index, so neighbouring buildings cycle through the five
    // wall colours.
    const guint8 *wall = walls[t.style % 5];
    if (ly > height - 0.6) { // the parapet
        static const guint8 top[3] = {110, 110, 115};
        out = scene_shade(top, 0, 9);
        return true;
    }
    // Windows sit on a grid of cells 2.8 m wide and 3.2 m tall; fx and fy are the position inside
    // a cell as a fraction.
    int col = scene_cell(lx, 2.8), row = scene_cell(ly, 3.2);
    double fx = lx / 2.8 - col, fy = ly / 3.2 - row;
    // The pane spans fx 0.2 to 0.8 and fy 0.28 to 0.78, about 1.68 by 1.6 m. Row 0, the lowest
    // band, is skipped, so it has no windows.
    if (fx > 0.2 && fx < 0.8 && fy > 0.28 && fy < 0.78 && row > 0) {
        // A frame cross splits the pane: the vertical bar is 0.04 of 2.8 m, about 11 cm; the
        // horizontal bar is 0.03 of 3.2 m, about 10 cm.
        if (std::fabs(fx - 0.5) < 0.02 || std::fabs(fy - 0.53) < 0.015) {
            static const guint8 frame[3] = {185, 185, 180};
            out = scene_shade(frame, 0, 10.5);
            return true;
        }
        // The hash depends only on the window's cell and the building, so a window stays lit or
        // dark at every zoom. About one in four (h & 3 == 0) is lit.
        guint32 h = scene_hash3(col, row, t.style);
        static const guint8 lit[3] = {250, 222, 140}, dark[3] = {62, 78, 98};
        // Glass mirrors the cold sky to a thermal camera; a lit room shows through a little.
        out = (h & 3) == 0 ? scene_shade(lit, scene_jitter(h >> 8) * 8, 6)
                           : scene_shade(dark, scene_jitter(h >> 8) * 12, 2);
        return true;
    }
    // Bricks: 0.25 x 0.1 m, only seen at the long end.
    int bx = scene_cell(lx + (scene_cell(ly, 0.1) & 1) * 0.125, 0.25), by = scene_cell(ly, 0.1);
    guint32 h = scene_hash3(bx, by, t.style + 77);
    // The last term warms the wall with height: 30 m up it is 0.9 degrees warmer than at the foot.
    out = scene_shade(wall, scene_jitter(h) * 7, 11 + 0.4 * scene_jitter(h >> 16) + 0.03 * ly);
    return true;
}

bool hit_tree(const SceneThing &t, double x, double y, SceneSample &out)
{
    double dx = x - t.cx, dy = y - t.cy;
    // Weighting dy by 1.2 flattens the crown: its vertical half-height is r divided by the square
    // root of 1.2, about 0.91 r.
    if (dx * dx + dy * dy * 1.2 <= t.r * t.r) {
        // Leaf cells use absolute metres, not an offset from x0, so neighbouring trees share one
        // grid and keep their 0.35 m texture at any zoom.
        double lx = x * t.distance, ly = y * t.distance;
        guint32 h = scene_hash3(scene_cell(lx, 0.35), scene_cell(ly, 0.35), t.style);
        // One cell in nine is a gap; returning false lets whatever lies behind show through.
        if (h % 9 == 0)
            return false; // a gap between leaves
        static const guint8 leaf[3] = {52, 104, 48};
        // The -30 * dy / r term changes the shade by up to 30 each way from the crown's centre,
        // darker toward the top.
        out = scene_shade(leaf, scene_jitter(h >> 4) * 22 - 30 * dy / t.r,
                          7 + 0.5 * scene_jitter(h >> 20));
        return true;
    }
    // The trunk is 0.5 m wide in total, turned into a tangent half-width. It starts below the
    // crown's centre and is hidden inside the crown.
    double trunk = 0.25 / t.distance;
    if (std::fabs(x - t.cx) < trunk && y < t.cy) {
        static const guint8 bark[3] = {96, 72, 48};
        out = scene_shade(bark, 0, 9);
        return true;
    }
    return false;
}

bool hit_person(const SceneThing &t, double x, double y, SceneSample &out)
{
    // Subtracting 0.275, half the 0.55 m width, measures lx from the body's centre line.
    double d = t.distance, lx = (x - t.x0) * d - 0.275, ly = (y - t.y0) * d;
    static const guint8 skin[3] = {224, 184, 150}, legs[3] = {50, 55, 75};
    static const guint8 shirts[][3] = {{200, 40, 40}, {40, 90, 190}, {230, 200, 60}, {60, 140, 80}};
    // The head is a circle of radius 0.12 m centred at 1.62 m, so it reaches 1.74 m, inside the
    // 1.8 m height.
    if (ly > 1.48) {
        double hx = lx, hy = ly - 1.62;
        if (hx * hx + hy * hy > 0.12 * 0.12)
            return false;
        out = scene_shade(skin, 0, 34);
        return true;
    }
    if (ly > 0.85) {
        if (std::fabs(lx) > 0.26)
            return false;
        out = scene_shade(shirts[t.style % 4], 0, 29);
        return true;
    }
    // Legs are two strips from 0.03 to 0.2 m either side of the centre, with a 6 cm gap between
    // them.
    if (std::fabs(lx) > 0.2 || std::fabs(lx) < 0.03)
        return false;
    out = scene_shade(legs, 0, 27);
    return true;
}

bool hit_car(const SceneThing &t, double x, double y, SceneSample &out)
{
    double d = t.distance, lx = (x - t.x0) * d, ly = (y - t.y0) * d;
    static const guint8 body[3] = {180, 28, 36}, glass[3] = {70, 90, 110}, tyre[3] = {25, 25, 25};
    // Wheels are centred at 0.9 and 3.3 m, each a band 0.7 m wide below 0.35 m. Between them the
    // underside stays empty.
    if (ly < 0.35) {
        double w = std::min(std::fabs(lx - 0.9), std::fabs(lx - 3.3));
        if (w > 0.35)
            return false;
        out = scene_shade(tyre, 0, 24);
        return true;
    }
    // Above 1 m only the glass from 1.2 to 3.6 m is solid, which leaves a lower bonnet and boot at
    // both ends.
    if (ly > 1.0) {
        if (lx < 1.2 || lx > 3.6)
            return false;
        out = scene_shade(glass, 0, 4);
        return true;
    }
    // The front 1.1 m, where the engine sits, reads 42 against the body's 13.
    out = scene_shade(body, 0, lx < 1.1 ? 42 : 13); // the engine at the front
    return true;
}

bool hit_thing(const SceneThing &t, double x, double y, SceneSample &out)
{
    switch (t.kind) {
    case KIND_BUILDING:
        return hit_building(t, x, y, out);
    case KIND_TREE:
        return hit_tree(t, x, y, out);
    case KIND_PERSON:
        return hit_person(t, x, y, out);
    case KIND_CAR:
        return hit_car(t, x, y, out);
    case KIND_HEDGE: {
        // The hedge never returns false, so it fills its whole bounds with 0.2 m cells measured in
        // absolute metres.
        guint32 h =
            scene_hash3(scene_cell(x * t.distance, 0.2), scene_cell(y * t.distance, 0.2), 5);
        static const guint8 green[3] = {60, 110, 50};
        out = scene_shade(green, scene_jitter(h) * 18, 9 + 0.4 * scene_jitter(h >> 16));
        return true;
    }
    case KIND_LAMP: {
        // The lamp's coordinates are in units of r, 0.25 m at 6 m.
        double dx = (x - t.cx) / t.r, dy = (y - t.cy) / t.r;
        static const guint8 metal[3] = {90, 95, 100}, light[3] = {255, 245, 200};
        // The arm is a bar 0.24 r wide from dy 0.25 up to the thing's top bound; it has no upper
        // limit of its own.
        if (dy > 0.25 && std::fabs(dx) < 0.12) {
            out = scene_shade(metal, 0, 6); // the arm
            return true;
        }
        // The head is a trapezoid from dy -0.6 to 0.25. Its half-width is 1 at the bottom and
        // narrows to 0.66 at the top. The part below dy -0.3 is the bright, hot light.
        if (dy < -0.6 || dy > 0.25 || std::fabs(dx) > 1 - 0.4 * (dy + 0.6))
            return false;
        out = dy < -0.3 ? scene_shade(light, 0, 60) : scene_shade(metal, 0, 20);
        return true;
    }
    case KIND_BIRD: {
        double dx = (x - t.cx) / t.r, dy = (y - t.cy) / t.r;
        static const guint8 feathers[3] = {70, 64, 60};
        // The body is an ellipse about 1.48 r long and 0.5 r tall. The wings are a V-shaped band
        // of half-thickness 0.18 along dy = 0.6 |dx| - 0.1, out to 1.6 r.
        bool body = dx * dx / 2.2 + dy * dy * 4 <= 1;
        bool wing = std::fabs(dy - 0.6 * std::fabs(dx) + 0.1) < 0.18 && std::fabs(dx) < 1.6;
        if (!body && !wing)
            return false;
        out = scene_shade(feathers, 0, body ? 36 : 22);
        return true;
    }
    }
    return false;
}

/* The hills' top above the horizon at tangent x. */
double hills_top(double x)
{
    // The first sine factor ranges from 0.1 to 1 and the second from 0.4 to 1, so the top lies
    // between a tangent of about 0.0065 and 0.018.
    return 0.006 + 0.012 * (0.55 + 0.45 * std::sin(7 * x + 0.5)) * (0.7 + 0.3 * std::sin(19 * x));
}

/* Flat ground at a distance, `lateral` m right of the visual camera's axis. */
SceneSample ground(double lateral, double distance)
{
    static const guint8 fields[][3] = {
        {104, 150, 76}, {128, 160, 82}, {150, 140, 90}, {88, 130, 70}, {170, 160, 100}};
    static const guint8 road[3] = {92, 92, 98}, paint[3] = {235, 235, 225},
                        lake[3] = {70, 110, 150};
    // The road is 7 m wide on the axis. Its centre line is 16 cm wide and dashed, 3 m painted in
    // every 6 m.
    if (std::fabs(lateral) < 3.5) {
        if (std::fabs(lateral) < 0.08 && std::fmod(distance, 6) < 3)
            return scene_shade(paint, 0, 12);
        guint32 h = scene_hash3(scene_cell(lateral, 0.05), scene_cell(distance, 0.05), 11);
        return scene_shade(road, scene_jitter(h) * 6, 13.5);
    }
    // The box test is a cheap prefilter covering exactly the ellipse's extent: centre at lateral
    // -125 m and 360 m away, half-axes 65 and 60 m.
    if (distance > 300 && distance < 420 && lateral > -190 && lateral < -60) {
        double ex = (lateral + 125) / 65, ey = (distance - 360) / 60;
        if (ex * ex + ey * ey < 1)
            return scene_shade(lake, 0, 8);
    }
    // Each 40 by 25 m field takes one colour and a temperature offset of up to 1.5 degrees. Grain
    // at 0.7 m and fine texture at 0.12 m hold detail at closer zooms.
    int fx = scene_cell(lateral, 40), fz = scene_cell(distance, 25);
    guint32 field = scene_hash3(fx, fz, 3);
    guint32 grain = scene_hash3(scene_cell(lateral, 0.7), scene_cell(distance, 0.7), 4);
    guint32 fine = scene_hash3(scene_cell(lateral, 0.12), scene_cell(distance, 0.12), 5);
    return scene_shade(fields[field % 5], scene_jitter(grain) * 9 + scene_jitter(fine) * 5,
                       10 + 1.5 * scene_jitter(field >> 8) + 0.3 * scene_jitter(grain >> 16));
}

SceneSample sky(double y)
{
    // k rises from 0 at the horizon to 1 at a tangent of 0.4 and above; the sky reads -8 at the
    // horizon and -10 overhead.
    double k = std::clamp(y / 0.4, 0.0, 1.0);
    return {scene_byte(176 - 90 * k), scene_byte(208 - 72 * k), scene_byte(242 - 30 * k),
            static_cast<float>(-8 - 2 * k)};
}

SceneSample hills(double, double y, double top)
{
    // k goes from 0 at the horizon to 1 at the hills' top: brighter and two degrees cooler toward
    // the top.
    double k = std::clamp(y / top, 0.0, 1.0);
    return {scene_byte(118 + 30 * k), scene_byte(148 + 30 * k), scene_byte(136 + 50 * k),
            static_cast<float>(4 - 2 * k)};
}

VcamSceneWorld build()
{
    std::vector<SceneThing> s;
    scene_add_chart(s);
    // The town behind the chart: lateral m, distance m, width m, height m.
    const double town[][4] = {{0, 600, 30, 60},     {-140, 700, 40, 25}, {-60, 500, 25, 35},
                              {90, 450, 35, 20},    {180, 800, 50, 30},  {-260, 900, 60, 18},
                              {300, 750, 40, 45},   {-400, 650, 30, 22}, {-50, 200, 12, 8},
                              {45, 260, 14, 10},    {140, 330, 20, 14},  {-230, 380, 26, 16},
                              {-120, 1100, 70, 40}, {60, 1300, 45, 70}};
    // n keeps counting through buildings, trees and people, so every styled thing gets its own
    // hash seed.
    int n = 0;
    for (const auto &b : town) {
        SceneThing t = scene_standing(KIND_BUILDING, b[0], b[1], b[2], b[3]);
        t.style = n++;
        s.push_back(t);
    }
    // Trees beyond the chart, so that none hides a mark: lateral, distance, crown radius m.
    const double trees[][3] = {{-30, 180, 4},  {-12, 210, 5}, {25, 170, 4.5},
                               {55, 240, 5},   {-75, 230, 6}, {95, 190, 4},
                               {-110, 260, 5}, {8, 300, 4},   {130, 280, 5.5}};
    for (const auto &t : trees) {
        // Crown centres sit 8 m above the ground, so the bounds reach 8 + r.
        double top = 8 + t[2];
        SceneThing th = scene_standing(KIND_TREE, t[0], t[1], 2 * t[2], top);
        th.r = t[2] / t[1];
        th.cx = t[0] / t[1];
        // y is a tangent above the camera's eye, hence the camera height is subtracted.
        th.cy = (8 - SCENE_CAMERA_HEIGHT) / t[1];
        th.style = n++;
        s.push_back(th);
    }
    // People below the chart (warm): lateral, distance.
    const double people[][2] = {{-8, 28}, {3, 32}, {9, 25}, {-2, 60}, {20, 45}, {-15, 38}};
    for (const auto &p : people) {
        SceneThing t = scene_standing(KIND_PERSON, p[0], p[1], 0.55, 1.8);
        t.style = n++;
        s.push_back(t);
    }
    s.push_back(scene_standing(KIND_CAR, -4, 40, 4.2, 1.5));
    s.push_back(scene_standing(KIND_HEDGE, 20, 35, 20, 1.5));
    s.push_back(scene_standing(KIND_HEDGE, -24, 50, 16, 1.2));
    // A street lamp's arm reaching into the view from above, 6 m away: the nearest thing, which
    // shifts most between the two pictures.
    SceneThing lamp = scene_standing(KIND_LAMP, 0.6, 6, 0.12, 20, 6.9);
    // The centre and radius replace scene_standing's placement; the side and lower bounds are
    // rebuilt from them.
    lamp.cx = 0.6 / 6;
    lamp.cy = 0.9 / 6;
    lamp.r = 0.25 / 6;
    lamp.x0 = lamp.cx - lamp.r;
    lamp.x1 = lamp.cx + lamp.r;
    // The lower bound at 0.6 r below the centre matches the head's lowest edge at dy -0.6.
    lamp.y0 = lamp.cy - lamp.r * 0.6;
    s.push_back(lamp);
    // A bird 20 m off, above the chart.
    SceneThing bird{KIND_BIRD, 20, 0, 0, 0, 0, -1.2 / 20, 1.2 / 20, 0.22 / 20, 0};
    // The bounds match the wings' reach of 1.6 r sideways and r up and down.
    bird.x0 = bird.cx - bird.r * 1.6;
    bird.x1 = bird.cx + bird.r * 1.6;
    bird.y0 = bird.cy - bird.r;
    bird.y1 = bird.cy + bird.r;
    s.push_back(bird);
    scene_sort(s);
    return {s, hit_thing, HILLS_DISTANCE, hills_top, sky, hills, ground};
}

} // namespace

const VcamSceneWorld &scene_town()
{
    // The world is built on the first call and shared by every later one; C++ runs that
    // initialisation once, even with concurrent callers.
    static const VcamSceneWorld world = build();
    return world;
}
