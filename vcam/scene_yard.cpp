/* "yard" (picture.h): a container yard seen from a mast 6 m up, behind a palisade fence, with a
 * forest's edge on rising ground behind it. Fine, repeating texture everywhere: the fence's bars
 * a few pixels apart in the wide pictures, the containers' ribs, the trunks; a pattern that
 * repeats looks the same at more than one shift and scale. Warm and cold things all over the
 * picture: sunlit containers and asphalt, trucks' engines, people, the lamps of light masts,
 * refrigerated containers with their warm compressors, puddles that mirror the cold sky. The
 * test chart on the line of sight, whole.
 */
#include "scene.h"

namespace
{

constexpr double FOREST_DISTANCE = 500;

enum { KIND_FENCE = SCENE_OWN, KIND_STACK, KIND_TRUCK, KIND_PERSON, KIND_MAST, KIND_GANTRY };

/* A palisade: bars 4 cm wide every 10 cm, posts every 3 m, a rail at the top. Between the bars,
 * whatever is behind. */
bool hit_fence(const SceneThing &t, double x, double y, SceneSample &out)
{
    const double d = t.distance;
    double lx = x * d + 1000, ly = (y - t.y0) * d;
    static const guint8 metal[3] = {150, 160, 155}, post[3] = {95, 105, 100};
    if (std::fmod(lx, 3.0) < 0.08) {
        out = scene_shade(post, 0, 13);
        return true;
    }
    if (ly > 2.25 || std::fmod(lx, 0.1) < 0.04) {
        out = scene_shade(metal, -20 * (ly / 2.4), 12);
        return true;
    }
    return false;
}

/* A block of container stacks: 12.2 x 2.6 m each, up to the block's height, side by side with a
 * gap; each its own colour and temperature, its ribs every 28 cm. A refrigerated one (white) is
 * cold, its compressor at one end warm. */
bool hit_stack(const SceneThing &t, double x, double y, SceneSample &out)
{
    const double d = t.distance, height = (t.y1 - t.y0) * d;
    double lx = (x - t.x0) * d, ly = (y - t.y0) * d;
    int col = scene_cell(lx, 12.4), tier = scene_cell(ly, 2.6);
    double fx = lx - col * 12.4, fy = ly - tier * 2.6;
    int tiers = 1 + static_cast<int>(scene_hash3(col, 0, t.style) %
                                     static_cast<guint32>(height / 2.6 + 0.5));
    if (fx > 12.2 || tier >= tiers)
        return false;
    static const guint8 colours[][3] = {{170, 50, 40},  {40, 80, 150},   {40, 120, 70},
                                        {200, 120, 30}, {120, 120, 125}, {235, 235, 235}};
    static const double celsius[] = {27, 29, 26, 24, 22, 1};
    guint32 h = scene_hash3(col, tier, t.style + 1);
    int c = static_cast<int>(h % 6);
    bool rib = std::fmod(fx, 0.28) < 0.1;
    if (fy < 0.08 || fy > 2.5) { // the frame between tiers
        out = scene_shade(colours[c], -60, celsius[c] - 3);
        return true;
    }
    if (c == 5 && fx < 1.2) {
        static const guint8 unit[3] = {90, 95, 100};
        out = scene_shade(unit, 0, 38);
        return true;
    }
    // A rib's flank faces away from the sun: darker, and a degree and a half cooler.
    out = scene_shade(colours[c], (rib ? -18 : 0) + scene_jitter(h >> 4) * 10,
                      celsius[c] + (rib ? -1.5 : 0) + 0.3 * scene_jitter(h >> 20));
    return true;
}

/* A tractor unit seen from the side: cab, engine below it (warm), wheels, a chassis behind. */
bool hit_truck(const SceneThing &t, double x, double y, SceneSample &out)
{
    const double d = t.distance;
    double lx = (x - t.x0) * d, ly = (y - t.y0) * d;
    static const guint8 cabs[][3] = {{30, 60, 160}, {200, 200, 195}, {180, 30, 30}};
    static const guint8 tyre[3] = {20, 20, 20}, glass[3] = {60, 80, 100}, frame[3] = {50, 50, 50};
    if (ly < 1.0) {
        double w = std::min({std::fabs(lx - 1.0), std::fabs(lx - 4.2), std::fabs(lx - 5.5)});
        if (w < 0.5) {
            out = scene_shade(tyre, 0, 30);
            return true;
        }
        if (ly > 0.7) {
            out = scene_shade(frame, 0, lx < 2.4 ? 48 : 20);
            return true;
        }
        return false;
    }
    if (lx > 2.4) {
        if (ly > 1.4)
            return false;
        out = scene_shade(frame, 0, 20);
        return true;
    }
    if (ly > 2.4 && lx > 0.3)
        out = scene_shade(glass, 0, 6);
    else
        out = scene_shade(cabs[t.style % 3], 0, ly < 2 ? 45 : 24); // the engine under the cab
    return true;
}

bool hit_person(const SceneThing &t, double x, double y, SceneSample &out)
{
    double d = t.distance, lx = (x - t.x0) * d - 0.275, ly = (y - t.y0) * d;
    static const guint8 vest[3] = {240, 200, 20}, skin[3] = {200, 160, 130}, legs[3] = {40, 45, 60};
    if (ly > 1.48) {
        double hy = ly - 1.62;
        if (lx * lx + hy * hy > 0.12 * 0.12)
            return false;
        out = scene_shade(skin, 0, 34);
        return true;
    }
    if (ly > 0.85) {
        if (std::fabs(lx) > 0.26)
            return false;
        out = scene_shade(vest, 0, 30);
        return true;
    }
    if (std::fabs(lx) > 0.2 || std::fabs(lx) < 0.03)
        return false;
    out = scene_shade(legs, 0, 27);
    return true;
}

/* A light mast: a pole, a crossbar of lamps at the top (hot). */
bool hit_mast(const SceneThing &t, double x, double y, SceneSample &out)
{
    const double d = t.distance, width = (t.x1 - t.x0) * d, height = (t.y1 - t.y0) * d;
    double lx = (x - t.x0) * d - width / 2, ly = (y - t.y0) * d;
    static const guint8 pole[3] = {130, 135, 140}, lamp[3] = {250, 245, 215};
    if (ly > height - 1.2) {
        bool on = std::fmod(lx + 10, 1.0) < 0.6;
        out = on ? scene_shade(lamp, 0, 55) : scene_shade(pole, 0, 12);
        return true;
    }
    if (std::fabs(lx) > 0.25)
        return false;
    out = scene_shade(pole, 0, 11);
    return true;
}

/* A gantry crane over the stacks: legs, and a box girder with its lattice. */
bool hit_gantry(const SceneThing &t, double x, double y, SceneSample &out)
{
    const double d = t.distance, width = (t.x1 - t.x0) * d, height = (t.y1 - t.y0) * d;
    double lx = (x - t.x0) * d, ly = (y - t.y0) * d;
    static const guint8 steel[3] = {225, 190, 40};
    double gy = ly - (height - 3);
    bool leg = lx < 1.5 || lx > width - 1.5;
    bool girder = gy > 0 && (gy < 0.4 || gy > 2.6 || std::fabs(std::fmod(lx, 2.5) - gy) < 0.25);
    if (!leg && !girder)
        return false;
    out = scene_shade(steel, 0, 16);
    return true;
}

bool hit_thing(const SceneThing &t, double x, double y, SceneSample &out)
{
    switch (t.kind) {
    case KIND_FENCE:
        return hit_fence(t, x, y, out);
    case KIND_STACK:
        return hit_stack(t, x, y, out);
    case KIND_TRUCK:
        return hit_truck(t, x, y, out);
    case KIND_PERSON:
        return hit_person(t, x, y, out);
    case KIND_MAST:
        return hit_mast(t, x, y, out);
    case KIND_GANTRY:
        return hit_gantry(t, x, y, out);
    }
    return false;
}

/* The forest's top: trees on ground that rises to the left, each crown its own height. */
double forest_top(double x)
{
    guint32 h = scene_hash3(scene_cell(x, 0.01), 0, 41);
    return 0.06 + 0.05 * (0.5 - 0.5 * std::sin(2.2 * x + 0.4)) + 0.008 * scene_jitter(h);
}

SceneSample sky(double y)
{
    double k = std::clamp(y / 0.4, 0.0, 1.0);
    return {scene_byte(150 - 70 * k), scene_byte(190 - 60 * k), scene_byte(240 - 20 * k),
            static_cast<float>(-11 - 3 * k)};
}

/* Crowns above, trunks below them down to the forest floor, dark between the trunks. */
SceneSample forest(double x, double y, double top)
{
    double lx = x * FOREST_DISTANCE, ly = y * FOREST_DISTANCE + SCENE_CAMERA_HEIGHT; // m
    double crowns = top * FOREST_DISTANCE + SCENE_CAMERA_HEIGHT - 9; // m above the ground
    static const guint8 leaf[3] = {45, 85, 40}, bark[3] = {95, 80, 60}, shade[3] = {22, 34, 22};
    if (ly > crowns) {
        // Crowns and the leaves in them: texture at two scales.
        guint32 h = scene_hash3(scene_cell(lx, 0.8), scene_cell(ly, 0.8), 42);
        guint32 leaves = scene_hash3(scene_cell(lx, 0.2), scene_cell(ly, 0.2), 47);
        return scene_shade(leaf, scene_jitter(h) * 24 + scene_jitter(leaves) * 12,
                           8 + 1.2 * scene_jitter(h >> 16) + 0.9 * scene_jitter(leaves >> 16));
    }
    int c = scene_cell(lx, 1.1);
    guint32 h = scene_hash3(c, 0, 43);
    double at = 0.2 + 0.5 * (h & 255) / 255.0, fx = lx / 1.1 - c;
    if (std::fabs(fx - at) < 0.16)
        return scene_shade(bark, scene_jitter(h >> 8) * 15, 9 + 0.8 * scene_jitter(h >> 20));
    return scene_shade(shade, 0, 4);
}

/* Asphalt in the sun, bay lines, puddles. */
SceneSample yard_ground(double lateral, double distance)
{
    static const guint8 asphalt[3] = {78, 78, 82}, paint[3] = {230, 230, 220},
                        puddle[3] = {120, 150, 180};
    if (std::fmod(lateral + 1000, 15) < 0.15 || std::fmod(distance, 30) < 0.15)
        return scene_shade(paint, 0, 15);
    guint32 p = scene_hash3(scene_cell(lateral, 7), scene_cell(distance, 5), 44);
    if ((p & 15) == 0) {
        double ex = (lateral - (scene_cell(lateral, 7) + 0.5) * 7) / 3,
               ez = (distance - (scene_cell(distance, 5) + 0.5) * 5) / 2;
        if (ex * ex + ez * ez < 1)
            return scene_shade(puddle, 0, -4); // it mirrors the cold sky
    }
    guint32 h = scene_hash3(scene_cell(lateral, 0.5), scene_cell(distance, 0.5), 45);
    guint32 fine = scene_hash3(scene_cell(lateral, 0.08), scene_cell(distance, 0.08), 46);
    return scene_shade(asphalt, scene_jitter(h) * 10 + scene_jitter(fine) * 8,
                       21 + 1.5 * scene_jitter(h >> 16) + 0.5 * scene_jitter(fine >> 16));
}

VcamSceneWorld build()
{
    std::vector<SceneThing> s;
    scene_add_chart(s);
    int n = 0;
    SceneThing fence = scene_standing(KIND_FENCE, 0, 30, 600, 2.4);
    s.push_back(fence);
    // Blocks of stacks: lateral of their middle m, distance m, width m, tiers. Those nearer than
    // the chart two tiers high (5.2 m), below the horizon, so that none hides a mark.
    const double stacks[][4] = {{-60, 70, 62, 2},  {50, 90, 75, 2},     {-20, 160, 100, 4},
                                {110, 200, 87, 3}, {-150, 240, 100, 4}, {30, 330, 125, 4},
                                {-70, 420, 150, 3}};
    for (const auto &b : stacks) {
        SceneThing t = scene_standing(KIND_STACK, b[0], b[1], b[2], 2.6 * b[3]);
        t.style = n++;
        s.push_back(t);
    }
    // Trucks: lateral, distance; people: lateral, distance.
    const double trucks[][2] = {{-14, 45}, {22, 60}, {-35, 120}, {75, 140}, {5, 250}};
    for (const auto &k : trucks) {
        SceneThing t = scene_standing(KIND_TRUCK, k[0] + 3, k[1], 6.5, 3.4);
        t.style = n++;
        s.push_back(t);
    }
    const double people[][2] = {{-6, 36}, {11, 42}, {30, 55}, {-24, 65}, {2, 100}, {-45, 130}};
    for (const auto &p : people)
        s.push_back(scene_standing(KIND_PERSON, p[0], p[1], 0.55, 1.8));
    // Light masts, 22 m, behind the chart: lateral, distance.
    const double masts[][2] = {{-40, 150}, {45, 190}, {-120, 280}, {150, 350}};
    for (const auto &m : masts)
        s.push_back(scene_standing(KIND_MAST, m[0], m[1], 4, 22));
    s.push_back(scene_standing(KIND_GANTRY, -5, 230, 70, 26));
    scene_sort(s);
    return {s, hit_thing, FOREST_DISTANCE, forest_top, sky, forest, yard_ground};
}

} // namespace

const VcamSceneWorld &scene_yard()
{
    static const VcamSceneWorld world = build();
    return world;
}
