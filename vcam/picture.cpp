/* The virtual camera's scene and its pictures (picture.h says what they show). The scene is a
 * list of things in the visual camera's tangent plane, each at a distance, the nearest hit first,
 * over a background of sky, hills and ground computed per row and column. Everything is a cheap
 * function of the point (hashes for texture, no trigonometry per pixel outside the small Siemens
 * star), so that a 1280 x 720 picture takes some ten milliseconds. Any thread.
 */
#include "picture.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <numbers>

namespace
{

constexpr double CAMERA_HEIGHT = 6;    // m above the ground
constexpr double CHART_DISTANCE = 120; // m
constexpr double HILLS_DISTANCE = 4000;
constexpr double SPAN_LOW = -10, SPAN_HIGH = 50; // degC from black to white

/* The chart's marks: tangents growing by 1.6 from 0.008 to 0.55, so that the outermost pair
 * inside any picture from 2.4 to 64 degrees across is at least 60 % of its half-width out, and
 * each mark 6 % of its tangent wide: tens of pixels wherever it is the outermost. */
constexpr int MARKS = 10;
constexpr std::array<VcamChartMark, MARKS> make_marks()
{
    // Colours and temperatures far from each other and from the Siemens star's (dark, cold).
    constexpr guint8 rgb[MARKS][3] = {
        {215, 30, 35},  {25, 150, 55},  {35, 65, 215},  {200, 40, 195}, {20, 170, 190},
        {240, 135, 15}, {230, 205, 20}, {115, 45, 165}, {130, 80, 30},  {0, 100, 100}};
    std::array<VcamChartMark, MARKS> m{};
    double t = 0.008;
    for (int k = 0; k < MARKS; k++) {
        m[k] = {t, 0.06 * t, {rgb[k][0], rgb[k][1], rgb[k][2]}, 20 + 2.5 * k};
        t *= 1.6;
    }
    return m;
}
constexpr std::array<VcamChartMark, MARKS> CHART_MARKS = make_marks();
constexpr guint8 BOARD_RGB[3] = {238, 238, 232};
constexpr double BOARD_CELSIUS = 8;
constexpr double BOARD_REACH = 0.62; // tangent: the board's ends left and right
constexpr double STAR_RADIUS = 0.005;

struct Sample {
    guint8 r, g, b;
    float celsius;
};

enum class Kind { MARK, STAR, BOARD, BUILDING, TREE, PERSON, CAR, HEDGE, LAMP, BIRD };

struct Thing {
    Kind kind;
    double distance;       // m
    double x0, x1, y0, y1; // its box in the visual camera's tangent plane
    double cx = 0, cy = 0; // a shape's centre (tangent)
    double r = 0;          // a shape's radius (tangent)
    int style = 0;         // mark number, colour choice, seed
};

guint32 hash3(int a, int b, int c)
{
    guint32 h = static_cast<guint32>(a) * 0x8da6b343u ^ static_cast<guint32>(b) * 0xd8163841u ^
                static_cast<guint32>(c) * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h;
}

/* A hash's low bits as -1..1. */
double jitter(guint32 h)
{
    return static_cast<double>(h & 0xffff) / 32767.5 - 1;
}

int cell(double v, double size)
{
    return static_cast<int>(std::floor(v / size));
}

guint8 to_byte(double v)
{
    return static_cast<guint8>(std::clamp(v, 0.0, 255.0));
}

Sample shade(const guint8 *rgb, double brighten, double celsius)
{
    return {to_byte(rgb[0] + brighten), to_byte(rgb[1] + brighten), to_byte(rgb[2] + brighten),
            static_cast<float>(celsius)};
}

/* A box of a thing `width` by `height` metres whose foot stands `lateral` metres right of the
 * axis at `distance`, `above` metres over the ground. */
Thing standing(Kind kind, double lateral, double distance, double width, double height,
               double above = 0)
{
    double base = (above - CAMERA_HEIGHT) / distance;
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

std::vector<Thing> build_scene()
{
    std::vector<Thing> s;
    for (int k = 0; k < MARKS; k++) {
        const VcamChartMark &m = CHART_MARKS[k];
        double h = 0.12 * m.tangent;
        for (double side : {-1.0, 1.0}) {
            double c = side * m.tangent;
            s.push_back(
                {Kind::MARK, CHART_DISTANCE, c - m.width / 2, c + m.width / 2, -h, h, 0, 0, 0, k});
        }
    }
    s.push_back({Kind::STAR, CHART_DISTANCE, -STAR_RADIUS, STAR_RADIUS, -STAR_RADIUS, STAR_RADIUS,
                 0, 0, STAR_RADIUS, 0});
    double edge = 0.15 * BOARD_REACH + 0.003;
    s.push_back({Kind::BOARD, CHART_DISTANCE, -BOARD_REACH, BOARD_REACH, -edge, edge, 0, 0, 0, 0});
    // The town behind the chart: lateral m, distance m, width m, height m.
    const double town[][4] = {{0, 600, 30, 60},     {-140, 700, 40, 25}, {-60, 500, 25, 35},
                              {90, 450, 35, 20},    {180, 800, 50, 30},  {-260, 900, 60, 18},
                              {300, 750, 40, 45},   {-400, 650, 30, 22}, {-50, 200, 12, 8},
                              {45, 260, 14, 10},    {140, 330, 20, 14},  {-230, 380, 26, 16},
                              {-120, 1100, 70, 40}, {60, 1300, 45, 70}};
    int n = 0;
    for (const auto &b : town) {
        Thing t = standing(Kind::BUILDING, b[0], b[1], b[2], b[3]);
        t.style = n++;
        s.push_back(t);
    }
    // Trees beyond the chart, so that none hides a mark: lateral, distance, crown radius m.
    const double trees[][3] = {{-30, 180, 4},  {-12, 210, 5}, {25, 170, 4.5},
                               {55, 240, 5},   {-75, 230, 6}, {95, 190, 4},
                               {-110, 260, 5}, {8, 300, 4},   {130, 280, 5.5}};
    for (const auto &t : trees) {
        double top = 8 + t[2];
        Thing th = standing(Kind::TREE, t[0], t[1], 2 * t[2], top);
        th.r = t[2] / t[1];
        th.cx = t[0] / t[1];
        th.cy = (8 - CAMERA_HEIGHT) / t[1];
        th.style = n++;
        s.push_back(th);
    }
    // People below the chart (warm): lateral, distance.
    const double people[][2] = {{-8, 28}, {3, 32}, {9, 25}, {-2, 60}, {20, 45}, {-15, 38}};
    for (const auto &p : people) {
        Thing t = standing(Kind::PERSON, p[0], p[1], 0.55, 1.8);
        t.style = n++;
        s.push_back(t);
    }
    s.push_back(standing(Kind::CAR, -4, 40, 4.2, 1.5));
    s.push_back(standing(Kind::HEDGE, 20, 35, 20, 1.5));
    s.push_back(standing(Kind::HEDGE, -24, 50, 16, 1.2));
    // A street lamp's arm reaching into the view from above, 6 m away: the nearest thing, which
    // shifts most between the two pictures.
    Thing lamp = standing(Kind::LAMP, 0.6, 6, 0.12, 20, 6.9);
    lamp.cx = 0.6 / 6;
    lamp.cy = 0.9 / 6;
    lamp.r = 0.25 / 6;
    lamp.x0 = lamp.cx - lamp.r;
    lamp.x1 = lamp.cx + lamp.r;
    lamp.y0 = lamp.cy - lamp.r * 0.6;
    s.push_back(lamp);
    // A bird 20 m off, above the chart.
    Thing bird{Kind::BIRD, 20, 0, 0, 0, 0, -1.2 / 20, 1.2 / 20, 0.22 / 20, 0};
    bird.x0 = bird.cx - bird.r * 1.6;
    bird.x1 = bird.cx + bird.r * 1.6;
    bird.y0 = bird.cy - bird.r;
    bird.y1 = bird.cy + bird.r;
    s.push_back(bird);
    std::stable_sort(s.begin(), s.end(),
                     [](const Thing &a, const Thing &b) { return a.distance < b.distance; });
    return s;
}

const std::vector<Thing> &scene()
{
    static const std::vector<Thing> things = build_scene();
    return things;
}

bool hit_building(const Thing &t, double x, double y, Sample &out)
{
    const double d = t.distance;
    double lx = (x - t.x0) * d, ly = (y - t.y0) * d, height = (t.y1 - t.y0) * d;
    static const guint8 walls[][3] = {
        {200, 196, 186}, {176, 160, 140}, {150, 156, 166}, {214, 200, 170}, {168, 120, 100}};
    const guint8 *wall = walls[t.style % 5];
    if (ly > height - 0.6) { // the parapet
        static const guint8 top[3] = {110, 110, 115};
        out = shade(top, 0, 9);
        return true;
    }
    int col = cell(lx, 2.8), row = cell(ly, 3.2);
    double fx = lx / 2.8 - col, fy = ly / 3.2 - row;
    if (fx > 0.2 && fx < 0.8 && fy > 0.28 && fy < 0.78 && row > 0) {
        if (std::fabs(fx - 0.5) < 0.02 || std::fabs(fy - 0.53) < 0.015) {
            static const guint8 frame[3] = {185, 185, 180};
            out = shade(frame, 0, 10.5);
            return true;
        }
        guint32 h = hash3(col, row, t.style);
        static const guint8 lit[3] = {250, 222, 140}, dark[3] = {62, 78, 98};
        // Glass mirrors the cold sky to a thermal camera; a lit room shows through a little.
        out =
            (h & 3) == 0 ? shade(lit, jitter(h >> 8) * 8, 6) : shade(dark, jitter(h >> 8) * 12, 2);
        return true;
    }
    // Bricks: 0.25 x 0.1 m, only seen at the long end.
    int bx = cell(lx + (cell(ly, 0.1) & 1) * 0.125, 0.25), by = cell(ly, 0.1);
    guint32 h = hash3(bx, by, t.style + 77);
    out = shade(wall, jitter(h) * 7, 11 + 0.4 * jitter(h >> 16) + 0.03 * ly);
    return true;
}

bool hit_tree(const Thing &t, double x, double y, Sample &out)
{
    double dx = x - t.cx, dy = y - t.cy;
    if (dx * dx + dy * dy * 1.2 <= t.r * t.r) {
        double lx = x * t.distance, ly = y * t.distance;
        guint32 h = hash3(cell(lx, 0.35), cell(ly, 0.35), t.style);
        if (h % 9 == 0)
            return false; // a gap between leaves
        static const guint8 leaf[3] = {52, 104, 48};
        out = shade(leaf, jitter(h >> 4) * 22 - 30 * dy / t.r, 7 + 0.5 * jitter(h >> 20));
        return true;
    }
    double trunk = 0.25 / t.distance;
    if (std::fabs(x - t.cx) < trunk && y < t.cy) {
        static const guint8 bark[3] = {96, 72, 48};
        out = shade(bark, 0, 9);
        return true;
    }
    return false;
}

bool hit_person(const Thing &t, double x, double y, Sample &out)
{
    double d = t.distance, lx = (x - t.x0) * d - 0.275, ly = (y - t.y0) * d;
    static const guint8 skin[3] = {224, 184, 150}, legs[3] = {50, 55, 75};
    static const guint8 shirts[][3] = {{200, 40, 40}, {40, 90, 190}, {230, 200, 60}, {60, 140, 80}};
    if (ly > 1.48) {
        double hx = lx, hy = ly - 1.62;
        if (hx * hx + hy * hy > 0.12 * 0.12)
            return false;
        out = shade(skin, 0, 34);
        return true;
    }
    if (ly > 0.85) {
        if (std::fabs(lx) > 0.26)
            return false;
        out = shade(shirts[t.style % 4], 0, 29);
        return true;
    }
    if (std::fabs(lx) > 0.2 || std::fabs(lx) < 0.03)
        return false;
    out = shade(legs, 0, 27);
    return true;
}

bool hit_car(const Thing &t, double x, double y, Sample &out)
{
    double d = t.distance, lx = (x - t.x0) * d, ly = (y - t.y0) * d;
    static const guint8 body[3] = {180, 28, 36}, glass[3] = {70, 90, 110}, tyre[3] = {25, 25, 25};
    if (ly < 0.35) {
        double w = std::min(std::fabs(lx - 0.9), std::fabs(lx - 3.3));
        if (w > 0.35)
            return false;
        out = shade(tyre, 0, 24);
        return true;
    }
    if (ly > 1.0) {
        if (lx < 1.2 || lx > 3.6)
            return false;
        out = shade(glass, 0, 4);
        return true;
    }
    out = shade(body, 0, lx < 1.1 ? 42 : 13); // the engine at the front
    return true;
}

bool hit_thing(const Thing &t, double x, double y, Sample &out)
{
    switch (t.kind) {
    case Kind::MARK: {
        const VcamChartMark &m = CHART_MARKS[t.style];
        out = {m.rgb[0], m.rgb[1], m.rgb[2], static_cast<float>(m.celsius)};
        return true;
    }
    case Kind::STAR: {
        double r2 = x * x + y * y;
        if (r2 > t.r * t.r)
            return false;
        // Its spokes are cooled: the star shows in both pictures.
        static const guint8 spoke[3] = {30, 30, 30}, middle[3] = {128, 128, 128};
        if (r2 < 0.0016 * t.r * t.r) {
            out = shade(middle, 0, 14);
            return true;
        }
        double a = std::atan2(y, x) + std::numbers::pi;
        int sector = static_cast<int>(a / (2 * std::numbers::pi) * 48);
        out = sector % 2 == 0 ? shade(spoke, 0, 0) : shade(BOARD_RGB, 0, BOARD_CELSIUS);
        return true;
    }
    case Kind::BOARD:
        if (std::fabs(y) > 0.15 * std::fabs(x) + 0.003)
            return false;
        out = shade(BOARD_RGB, 0, BOARD_CELSIUS);
        return true;
    case Kind::BUILDING:
        return hit_building(t, x, y, out);
    case Kind::TREE:
        return hit_tree(t, x, y, out);
    case Kind::PERSON:
        return hit_person(t, x, y, out);
    case Kind::CAR:
        return hit_car(t, x, y, out);
    case Kind::HEDGE: {
        guint32 h = hash3(cell(x * t.distance, 0.2), cell(y * t.distance, 0.2), 5);
        static const guint8 green[3] = {60, 110, 50};
        out = shade(green, jitter(h) * 18, 9 + 0.4 * jitter(h >> 16));
        return true;
    }
    case Kind::LAMP: {
        double dx = (x - t.cx) / t.r, dy = (y - t.cy) / t.r;
        static const guint8 metal[3] = {90, 95, 100}, light[3] = {255, 245, 200};
        if (dy > 0.25 && std::fabs(dx) < 0.12) {
            out = shade(metal, 0, 6); // the arm
            return true;
        }
        if (dy < -0.6 || dy > 0.25 || std::fabs(dx) > 1 - 0.4 * (dy + 0.6))
            return false;
        out = dy < -0.3 ? shade(light, 0, 60) : shade(metal, 0, 20);
        return true;
    }
    case Kind::BIRD: {
        double dx = (x - t.cx) / t.r, dy = (y - t.cy) / t.r;
        static const guint8 feathers[3] = {70, 64, 60};
        bool body = dx * dx / 2.2 + dy * dy * 4 <= 1;
        bool wing = std::fabs(dy - 0.6 * std::fabs(dx) + 0.1) < 0.18 && std::fabs(dx) < 1.6;
        if (!body && !wing)
            return false;
        out = shade(feathers, 0, body ? 36 : 22);
        return true;
    }
    }
    return false;
}

/* The hills' top above the horizon at tangent x. */
double hills_top(double x)
{
    return 0.006 + 0.012 * (0.55 + 0.45 * std::sin(7 * x + 0.5)) * (0.7 + 0.3 * std::sin(19 * x));
}

/* Flat ground at a distance, `lateral` m right of the visual camera's axis. */
Sample ground(double lateral, double distance)
{
    static const guint8 fields[][3] = {
        {104, 150, 76}, {128, 160, 82}, {150, 140, 90}, {88, 130, 70}, {170, 160, 100}};
    static const guint8 road[3] = {92, 92, 98}, paint[3] = {235, 235, 225},
                        lake[3] = {70, 110, 150};
    if (std::fabs(lateral) < 3.5) {
        if (std::fabs(lateral) < 0.08 && std::fmod(distance, 6) < 3)
            return shade(paint, 0, 12);
        guint32 h = hash3(cell(lateral, 0.05), cell(distance, 0.05), 11);
        return shade(road, jitter(h) * 6, 13.5);
    }
    if (distance > 300 && distance < 420 && lateral > -190 && lateral < -60) {
        double ex = (lateral + 125) / 65, ey = (distance - 360) / 60;
        if (ex * ex + ey * ey < 1)
            return shade(lake, 0, 8);
    }
    int fx = cell(lateral, 40), fz = cell(distance, 25);
    guint32 field = hash3(fx, fz, 3);
    guint32 grain = hash3(cell(lateral, 0.7), cell(distance, 0.7), 4);
    guint32 fine = hash3(cell(lateral, 0.12), cell(distance, 0.12), 5);
    return shade(fields[field % 5], jitter(grain) * 9 + jitter(fine) * 5,
                 10 + 1.5 * jitter(field >> 8) + 0.3 * jitter(grain >> 16));
}

Sample sky(double y)
{
    double k = std::clamp(y / 0.4, 0.0, 1.0);
    return {to_byte(176 - 90 * k), to_byte(208 - 72 * k), to_byte(242 - 30 * k),
            static_cast<float>(-8 - 2 * k)};
}

Sample hills(double y, double top)
{
    double k = std::clamp(y / top, 0.0, 1.0);
    return {to_byte(118 + 30 * k), to_byte(148 + 30 * k), to_byte(136 + 50 * k),
            static_cast<float>(4 - 2 * k)};
}

/* Every pixel's sample, row by row. */
template <typename Put>
void render_samples(int width, int height, double tan_h, double tan_v, bool thermal, Put put)
{
    const std::vector<Thing> &things = scene();
    const double base = thermal ? VCAM_BASELINE_M : 0;
    std::vector<double> xs(width), tops(width);
    for (int i = 0; i < width; i++) {
        xs[i] = ((i + 0.5) * 2 / width - 1) * tan_h;
        tops[i] = hills_top(xs[i] + base / HILLS_DISTANCE);
    }
    struct Near {
        const Thing *t;
        double shift; // x in the thing's plane = picture x + shift
    };
    std::vector<Near> row_things;
    row_things.reserve(things.size());
    for (int j = 0; j < height; j++) {
        double y = (1 - (j + 0.5) * 2 / height) * tan_v;
        row_things.clear();
        for (const Thing &t : things)
            if (y >= t.y0 && y <= t.y1)
                row_things.push_back({&t, base / t.distance});
        Sample above = sky(y);
        double distance = y < 0 ? std::min(CAMERA_HEIGHT / -y, 1e5) : 0;
        for (int i = 0; i < width; i++) {
            double x = xs[i];
            Sample s{};
            bool found = false;
            for (const Near &n : row_things) {
                double tx = x + n.shift;
                if (tx >= n.t->x0 && tx <= n.t->x1 && hit_thing(*n.t, tx, y, s)) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                if (y >= tops[i])
                    s = above;
                else if (y >= 0 || distance > HILLS_DISTANCE)
                    s = hills(y, tops[i]);
                else
                    s = ground(x * distance + base, distance);
            }
            put(i, j, s);
        }
    }
}

struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void on_jpeg_error(j_common_ptr info)
{
    longjmp(reinterpret_cast<JpegError *>(info->err)->jump, 1);
}

} // namespace

void vcam_picture_render(const VcamLensProfile *profile, int channel, double position,
                         guint32 frame, VcamPicture &out)
{
    const VcamLensModel *m = vcam_profile_model(profile, channel);
    if (m == nullptr) {
        out = {};
        return;
    }
    double focal = vcam_profile_focal(profile, channel, position);
    double tan_h = m->sensor_width / (2 * focal), tan_v = m->sensor_height / (2 * focal);
    int w = m->pixels_wide, h = m->pixels_high;
    out.width = w;
    out.height = h;
    if (channel == 1) {
        out.components = 3;
        out.pixels.resize(static_cast<size_t>(w) * h * 3);
        guint8 *p = out.pixels.data();
        render_samples(w, h, tan_h, tan_v, false, [p, w](int i, int j, const Sample &s) {
            guint8 *px = p + (static_cast<size_t>(j) * w + i) * 3;
            px[0] = s.r;
            px[1] = s.g;
            px[2] = s.b;
        });
        return;
    }
    // Thermal: temperatures, the optics' blur ([1 2 1] both ways), the sensor's noise, the span.
    std::vector<float> t(static_cast<size_t>(w) * h), blurred(t.size());
    render_samples(w, h, tan_h, tan_v, true, [&t, w](int i, int j, const Sample &s) {
        t[static_cast<size_t>(j) * w + i] = s.celsius;
    });
    for (int j = 0; j < h; j++) {
        const float *row = &t[static_cast<size_t>(j) * w];
        float *o = &blurred[static_cast<size_t>(j) * w];
        for (int i = 0; i < w; i++)
            o[i] = (row[std::max(i - 1, 0)] + 2 * row[i] + row[std::min(i + 1, w - 1)]) / 4;
    }
    out.components = 1;
    out.pixels.resize(t.size());
    for (int j = 0; j < h; j++) {
        const float *up = &blurred[static_cast<size_t>(std::max(j - 1, 0)) * w];
        const float *mid = &blurred[static_cast<size_t>(j) * w];
        const float *down = &blurred[static_cast<size_t>(std::min(j + 1, h - 1)) * w];
        guint8 *o = &out.pixels[static_cast<size_t>(j) * w];
        for (int i = 0; i < w; i++) {
            double c = (up[i] + 2 * mid[i] + down[i]) / 4;
            guint32 n = hash3(i, j, static_cast<int>(frame));
            // About 0.1 degC of noise, a sum of two for a rounder spread.
            c += 0.07 * (jitter(n) + jitter(n >> 16));
            o[i] = vcam_thermal_grey(c);
        }
    }
}

std::string vcam_picture_jpeg(const VcamPicture &picture, int quality)
{
    jpeg_compress_struct info{};
    JpegError err{};
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_jpeg_error;
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump) != 0) { // only on running out of memory: our own pixels are valid
        jpeg_destroy_compress(&info);
        free(buffer);
        return {};
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(picture.width);
    info.image_height = static_cast<JDIMENSION>(picture.height);
    info.input_components = picture.components;
    info.in_color_space = picture.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    info.dct_method = JDCT_IFAST;
    jpeg_start_compress(&info, TRUE);
    const size_t stride = static_cast<size_t>(picture.width) * picture.components;
    while (info.next_scanline < info.image_height) {
        auto *row = const_cast<JSAMPLE *>(&picture.pixels[info.next_scanline * stride]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<const char *>(buffer), size);
    free(buffer);
    return out;
}

bool vcam_picture_from_jpeg(const std::string &jpeg, VcamPicture &out)
{
    jpeg_decompress_struct info{};
    JpegError err{};
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_jpeg_error;
    err.mgr.output_message = [](j_common_ptr) {}; // warnings of a damaged file: not ours to print
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(jpeg.data()),
                 static_cast<unsigned long>(jpeg.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_start_decompress(&info);
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.components = info.output_components;
    const size_t stride = static_cast<size_t>(out.width) * out.components;
    out.pixels.resize(stride * out.height);
    while (info.output_scanline < info.output_height) {
        JSAMPLE *row = &out.pixels[info.output_scanline * stride];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

std::span<const VcamChartMark> vcam_chart_marks()
{
    return CHART_MARKS;
}

double vcam_chart_distance()
{
    return CHART_DISTANCE;
}

const guint8 *vcam_chart_board_rgb()
{
    return BOARD_RGB;
}

double vcam_chart_board_celsius()
{
    return BOARD_CELSIUS;
}

guint8 vcam_thermal_grey(double celsius)
{
    return to_byte(std::lround((celsius - SPAN_LOW) / (SPAN_HIGH - SPAN_LOW) * 255));
}
