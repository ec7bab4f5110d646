/* The virtual camera's pictures (picture.h says what they show): a scene (scene.h, the scene_*.cpp
 * files) rendered through a lens model, the test chart every scene shares, the scene table, and
 * the JPEGs. Everything is a cheap function of the point (hashes for texture, no trigonometry per
 * pixel outside the small Siemens star), so that a 1280 x 720 picture takes some ten
 * milliseconds. Any thread.
 */
#include "picture.h"
#include "scene.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>

namespace
{

constexpr double CHART_DISTANCE = 120;           // m
constexpr double SPAN_LOW = -10, SPAN_HIGH = 50; // degC from black to white
// The visual sensor's noise: a sum of two uniform draws this far either way, 1.5 grey levels rms,
// so that no two visual pictures are alike either and a measurement meets a sensor's grain.
constexpr double VISUAL_NOISE = 1.84;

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

/* The chart's own things (SCENE_MARK, SCENE_STAR, SCENE_BOARD) at a point inside their box. */
bool hit_chart(const SceneThing &t, double x, double y, SceneSample &out)
{
    if (t.kind == SCENE_MARK) {
        const VcamChartMark &m = CHART_MARKS[t.style];
        out = {m.rgb[0], m.rgb[1], m.rgb[2], static_cast<float>(m.celsius)};
        return true;
    }
    if (t.kind == SCENE_BOARD) {
        if (std::fabs(y) > 0.15 * std::fabs(x) + 0.003)
            return false;
        out = scene_shade(BOARD_RGB, 0, BOARD_CELSIUS);
        return true;
    }
    double r2 = x * x + y * y;
    if (r2 > t.r * t.r)
        return false;
    // Its spokes are cooled: the star shows in both pictures.
    static const guint8 spoke[3] = {30, 30, 30}, middle[3] = {128, 128, 128};
    if (r2 < 0.0016 * t.r * t.r) {
        out = scene_shade(middle, 0, 14);
        return true;
    }
    double a = std::atan2(y, x) + std::numbers::pi;
    int sector = static_cast<int>(a / (2 * std::numbers::pi) * 48);
    out = sector % 2 == 0 ? scene_shade(spoke, 0, 0) : scene_shade(BOARD_RGB, 0, BOARD_CELSIUS);
    return true;
}

/* Every pixel's sample, row by row. */
template <typename Put>
void render_samples(const VcamSceneWorld &world, int width, int height, double tan_h, double tan_v,
                    bool thermal, Put put)
{
    const std::vector<SceneThing> &things = world.things;
    const double base = thermal ? VCAM_BASELINE_M : 0;
    std::vector<double> xs(width), tops(width);
    for (int i = 0; i < width; i++) {
        xs[i] = ((i + 0.5) * 2 / width - 1) * tan_h;
        tops[i] = world.skyline(xs[i] + base / world.far_distance);
    }
    struct Near {
        const SceneThing *t;
        double shift; // x in the thing's plane = picture x + shift
    };
    std::vector<Near> row_things;
    row_things.reserve(things.size());
    for (int j = 0; j < height; j++) {
        double y = (1 - (j + 0.5) * 2 / height) * tan_v;
        row_things.clear();
        for (const SceneThing &t : things)
            if (y >= t.y0 && y <= t.y1)
                row_things.push_back({&t, base / t.distance});
        SceneSample above = world.sky(y);
        double distance = y < 0 ? std::min(SCENE_CAMERA_HEIGHT / -y, 1e5) : 0;
        for (int i = 0; i < width; i++) {
            double x = xs[i];
            SceneSample s{};
            bool found = false;
            for (const Near &n : row_things) {
                double tx = x + n.shift;
                if (tx >= n.t->x0 && tx <= n.t->x1 &&
                    (n.t->kind < SCENE_OWN ? hit_chart(*n.t, tx, y, s)
                                           : world.hit(*n.t, tx, y, s))) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                if (y >= tops[i])
                    s = above;
                else if (y >= 0 || distance > world.far_distance)
                    s = world.far(x + base / world.far_distance, y, tops[i]);
                else
                    s = world.ground(x * distance + base, distance);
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

/* The scene table: every name, meaning and builder the command line, the API, the camera page and
 * the docs know of. The default first. */
const VcamScene SCENES[] = {
    {"town",
     "sky, hills, a town with windows and bricks at every scale, trees, a road, a lake, people and "
     "a warm car (the default)",
     scene_town},
    {"harbour",
     "open water and sky, nearly uniform to the thermal camera, a far shore, a pier with cranes "
     "and a shed, boats with warm engines",
     scene_harbour},
    {"yard",
     "a container yard behind a palisade fence, a forest behind: fine repeating texture, warm "
     "and cold things all over",
     scene_yard},
};

} // namespace

void vcam_picture_render(const VcamLensProfile *profile, int channel, double position,
                         guint32 frame, VcamPicture &out)
{
    vcam_picture_render_scene(vcam_scene(nullptr), profile, channel, position, frame, out);
}

void vcam_picture_render_scene(const VcamScene *scene, const VcamLensProfile *profile, int channel,
                               double position, guint32 frame, VcamPicture &out)
{
    const VcamLensModel *m = vcam_profile_model(profile, channel);
    if (m == nullptr || scene == nullptr) {
        out = {};
        return;
    }
    const VcamSceneWorld &world = scene->world();
    double focal = vcam_profile_focal(profile, channel, position);
    double tan_h = m->sensor_width / (2 * focal), tan_v = m->sensor_height / (2 * focal);
    int w = m->pixels_wide, h = m->pixels_high;
    out.width = w;
    out.height = h;
    if (channel == 1) {
        out.components = 3;
        out.pixels.resize(static_cast<size_t>(w) * h * 3);
        guint8 *p = out.pixels.data();
        auto put = [p, w, frame](int i, int j, const SceneSample &s) {
            guint8 *px = p + (static_cast<size_t>(j) * w + i) * 3;
            // Another seed than the thermal sensor's, so that the two noises are not alike. The
            // same on the three colours: a camera's processing leaves little noise in colour.
            guint32 n = scene_hash3(i, j, static_cast<int>(frame * 2 + 1));
            double d = VISUAL_NOISE * (scene_jitter(n) + scene_jitter(n >> 16)) + 0.5;
            px[0] = scene_byte(s.r + d);
            px[1] = scene_byte(s.g + d);
            px[2] = scene_byte(s.b + d);
        };
        render_samples(world, w, h, tan_h, tan_v, false, put);
        return;
    }
    // Thermal: temperatures, the optics' blur ([1 2 1] both ways), the sensor's noise, the span.
    std::vector<float> t(static_cast<size_t>(w) * h), blurred(t.size());
    render_samples(world, w, h, tan_h, tan_v, true, [&t, w](int i, int j, const SceneSample &s) {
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
            guint32 n = scene_hash3(i, j, static_cast<int>(frame));
            // About 0.1 degC of noise, a sum of two for a rounder spread.
            c += 0.07 * (scene_jitter(n) + scene_jitter(n >> 16));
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
    return scene_byte(std::lround((celsius - SPAN_LOW) / (SPAN_HIGH - SPAN_LOW) * 255));
}
void scene_add_chart(std::vector<SceneThing> &s)
{
    for (int k = 0; k < MARKS; k++) {
        const VcamChartMark &m = CHART_MARKS[k];
        double h = 0.12 * m.tangent;
        for (double side : {-1.0, 1.0}) {
            double c = side * m.tangent;
            s.push_back(
                {SCENE_MARK, CHART_DISTANCE, c - m.width / 2, c + m.width / 2, -h, h, 0, 0, 0, k});
        }
    }
    s.push_back({SCENE_STAR, CHART_DISTANCE, -STAR_RADIUS, STAR_RADIUS, -STAR_RADIUS, STAR_RADIUS,
                 0, 0, STAR_RADIUS, 0});
    double edge = 0.15 * BOARD_REACH + 0.003;
    s.push_back({SCENE_BOARD, CHART_DISTANCE, -BOARD_REACH, BOARD_REACH, -edge, edge, 0, 0, 0, 0});
}

void scene_sort(std::vector<SceneThing> &s)
{
    std::stable_sort(s.begin(), s.end(), [](const SceneThing &a, const SceneThing &b) {
        return a.distance < b.distance;
    });
}

std::span<const VcamScene> vcam_scenes()
{
    return SCENES;
}

const VcamScene *vcam_scene(const char *name)
{
    if (name == nullptr || *name == '\0')
        return &SCENES[0];
    for (const VcamScene &s : SCENES)
        if (strcmp(s.name, name) == 0)
            return &s;
    return nullptr;
}

const char *vcam_scene_names()
{
    static const std::string names = [] {
        std::string n;
        for (const VcamScene &s : SCENES)
            n += (n.empty() ? "" : ", ") + std::string(s.name);
        return n;
    }();
    return names.c_str();
}
