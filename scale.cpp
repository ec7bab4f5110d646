/* The picture scale measurement (scale.h says what it measures). Three sweeps over the ratio,
 * each finer and narrower than the one before: every candidate ratio resamples both pictures onto
 * one grid in the visual picture's normalized coordinates (the thermal one through the ratio),
 * takes gradient magnitudes there, and finds the parallax shift and the normalized correlation at
 * it by FFT correlation (KISS FFT, real transforms, plans made per call: they are cheap at these
 * sizes and need no lock). The ratio is the last sweep's best, refined by a parabola.
 *
 * Why a sweep rather than a log-polar spectrum (Fourier-Mellin): rotation is fixed and the range
 * of ratios known, and at the ends of that range one picture shows a small part of the other; a
 * magnitude spectrum mixes in all that the other does not show, a sweep compares only the part
 * both show. Pure functions; any thread.
 */
#include "scale.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <jpeglib.h>

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <string_view>
#include <utility>

namespace
{

/* ---- JPEG ---- */

struct ScaleJpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void scale_on_jpeg_error(j_common_ptr info)
{
    auto *err = reinterpret_cast<ScaleJpegError *>(info->err);
    info->err->format_message(info, err->message);
    longjmp(err->jump, 1);
}

/* Warnings (a file cut short, corrupt data) are counted by the library; the first one's text is
 * kept for the reason, nothing is printed. */
void scale_on_jpeg_message(j_common_ptr info)
{
    auto *err = reinterpret_cast<ScaleJpegError *>(info->err);
    if (err->message[0] == '\0')
        info->err->format_message(info, err->message);
}

/* ---- Pictures on a grid ---- */

/* An edge of the thermal picture counts where it is this many times the median edge. */
constexpr float SCALE_NOISE_TIMES = 3;
/* Nor below this, in grey levels per grid step: a JPEG of a flat picture has a median of 0. */
constexpr float SCALE_EDGE_FLOOR = 2;

/* A Gaussian pyramid: level k is level 0 blurred and halved k times. */
using ScalePyramid = std::vector<ScalePicture>;

ScalePicture scale_halve(const ScalePicture &in)
{
    // [1 4 6 4 1] both ways, then the mean of each 2 x 2 block: level k's pixel i is centred
    // on level 0's (i + 0.5) * 2^k - 0.5, which scale_sample relies on.
    const int w = in.width, h = in.height;
    std::vector<float> rows(in.grey.size()), both(in.grey.size());
    for (int j = 0; j < h; j++) {
        const float *r = &in.grey[static_cast<size_t>(j) * w];
        float *o = &rows[static_cast<size_t>(j) * w];
        for (int i = 0; i < w; i++) {
            auto at = [&](int k) { return r[std::clamp(k, 0, w - 1)]; };
            o[i] = (at(i - 2) + 4 * at(i - 1) + 6 * r[i] + 4 * at(i + 1) + at(i + 2)) / 16;
        }
    }
    for (int j = 0; j < h; j++) {
        auto row = [&](int k) { return &rows[static_cast<size_t>(std::clamp(k, 0, h - 1)) * w]; };
        const float *a = row(j - 2), *b = row(j - 1), *c = row(j), *d = row(j + 1), *e = row(j + 2);
        float *o = &both[static_cast<size_t>(j) * w];
        for (int i = 0; i < w; i++)
            o[i] = (a[i] + 4 * b[i] + 6 * c[i] + 4 * d[i] + e[i]) / 16;
    }
    ScalePicture out;
    out.width = w / 2;
    out.height = h / 2;
    out.grey.resize(static_cast<size_t>(out.width) * out.height);
    for (int j = 0; j < out.height; j++) {
        const float *a = &both[static_cast<size_t>(2 * j) * w];
        const float *b = a + w;
        float *o = &out.grey[static_cast<size_t>(j) * out.width];
        for (int i = 0; i < out.width; i++)
            o[i] = (a[2 * i] + a[2 * i + 1] + b[2 * i] + b[2 * i + 1]) / 4;
    }
    return out;
}

ScalePyramid scale_pyramid(const ScalePicture &picture)
{
    ScalePyramid p{picture};
    while (p.back().width >= 32 && p.back().height >= 32)
        p.push_back(scale_halve(p.back()));
    return p;
}

/* The grid both pictures are sampled on: n x m points spaced h apart in the visual picture's
 * normalized coordinates (u = (x - cx) / (width / 2), v likewise), centred on its centre. */
struct ScaleGrid {
    int n = 0, m = 0;
    double h = 0;
};

/* The smallest even size at least `want` that KISS FFT factors into 2, 3 and 5 only. */
int scale_fast_size(int want)
{
    for (int n = std::max(want, 8);; n++) {
        if (n % 2 != 0)
            continue;
        int k = n;
        for (int f : {2, 3, 5})
            while (k % f == 0)
                k /= f;
        if (k == 1)
            return n;
    }
}

/* A grid of about `across` points over half-widths a by b. */
ScaleGrid scale_grid(double a, double b, int across)
{
    ScaleGrid g;
    g.n = scale_fast_size(across);
    g.h = 2 * a / g.n;
    g.m = scale_fast_size(static_cast<int>(std::lround(2 * b / g.h)));
    return g;
}

/* The picture resampled on the grid through u_picture = (u - ox) / s, from the pyramid level
 * whose pixels are nearest the grid's spacing without being wider. */
void scale_sample(const ScalePyramid &pyr, const ScaleGrid &g, double s, double ox, double oy,
                  std::vector<float> &out)
{
    const double half = pyr[0].width / 2.0;
    const double spacing = g.h / s * half; // level 0 pixels per grid step
    int level = spacing > 1 ? static_cast<int>(std::floor(std::log2(spacing))) : 0;
    level = std::clamp(level, 0, static_cast<int>(pyr.size()) - 1);
    const ScalePicture &p = pyr[static_cast<size_t>(level)];
    const double k = std::ldexp(1.0, -level);
    out.resize(static_cast<size_t>(g.n) * g.m);
    std::vector<int> x0(static_cast<size_t>(g.n));
    std::vector<float> fx(static_cast<size_t>(g.n));
    for (int i = 0; i < g.n; i++) {
        double u = (-g.n / 2.0 + i + 0.5) * g.h;
        double x = (pyr[0].width / 2.0 + (u - ox) / s * half) * k - 0.5;
        x = std::clamp(x, 0.0, p.width - 1.001);
        x0[static_cast<size_t>(i)] = static_cast<int>(x);
        fx[static_cast<size_t>(i)] = static_cast<float>(x - std::floor(x));
    }
    for (int j = 0; j < g.m; j++) {
        double v = (-g.m / 2.0 + j + 0.5) * g.h;
        double y = (pyr[0].height / 2.0 + (v - oy) / s * half) * k - 0.5;
        y = std::clamp(y, 0.0, p.height - 1.001);
        int y0 = static_cast<int>(y);
        float fy = static_cast<float>(y - y0);
        const float *r0 = &p.grey[static_cast<size_t>(y0) * p.width];
        const float *r1 = r0 + p.width;
        float *o = &out[static_cast<size_t>(j) * g.n];
        for (int i = 0; i < g.n; i++) {
            int xi = x0[static_cast<size_t>(i)];
            float f = fx[static_cast<size_t>(i)];
            float top = r0[xi] + f * (r0[xi + 1] - r0[xi]);
            float bottom = r1[xi] + f * (r1[xi + 1] - r1[xi]);
            o[i] = top + fy * (bottom - top);
        }
    }
}

/* The radial gradient magnitudes of the grid, lightly smoothed first (the thermal picture is
 * blurred, the visual one sharp); the border row and column stay 0. */
void scale_edges(std::vector<float> &grid, const ScaleGrid &g, std::vector<float> &out)
{
    const int n = g.n, m = g.m;
    std::vector<float> s(grid.size());
    for (int j = 0; j < m; j++) {
        const float *r = &grid[static_cast<size_t>(j) * n];
        float *o = &s[static_cast<size_t>(j) * n];
        for (int i = 0; i < n; i++)
            o[i] = (r[std::max(i - 1, 0)] + 2 * r[i] + r[std::min(i + 1, n - 1)]) / 4;
    }
    for (int j = 0; j < m; j++) {
        const float *a = &s[static_cast<size_t>(std::max(j - 1, 0)) * n];
        const float *b = &s[static_cast<size_t>(j) * n];
        const float *c = &s[static_cast<size_t>(std::min(j + 1, m - 1)) * n];
        float *o = &grid[static_cast<size_t>(j) * n];
        for (int i = 0; i < n; i++)
            o[i] = (a[i] + 2 * b[i] + c[i]) / 4;
    }
    out.assign(grid.size(), 0.0f);
    for (int j = 1; j < m - 1; j++) {
        const float *a = &grid[static_cast<size_t>(j - 1) * n];
        const float *b = &grid[static_cast<size_t>(j) * n];
        const float *c = &grid[static_cast<size_t>(j + 1) * n];
        float *o = &out[static_cast<size_t>(j) * n];
        const float py = j + 0.5f - m / 2.0f;
        for (int i = 1; i < n - 1; i++) {
            float gx = b[i + 1] - b[i - 1], gy = c[i] - a[i];
            // An edge through the centre looks the same at every scale (the horizon, a road
            // to the vanishing point): only the part of a gradient along the radius tells.
            float px = i + 0.5f - n / 2.0f;
            o[i] = std::fabs(gx * px + gy * py) / (std::sqrt(px * px + py * py) + 0.5f);
        }
    }
}

/* Where the thermal picture has structure, from its edges on the grid: 1 within `reach` grid
 * steps of an edge clearly above the picture's noise, else 0. A thermal picture of open water
 * or sky is mostly its sensor's noise; the visual picture shows waves and glints there with
 * nothing under them in the thermal one, so both are compared only where the thermal one has
 * something to compare. The noise is the median edge: where most of the picture is flat that
 * is the noise, where little is the mask covers nearly all. Returns the share covered. */
double scale_support(const std::vector<float> &edges, const ScaleGrid &g, int reach,
                     std::vector<float> &mask)
{
    const int n = g.n, m = g.m;
    std::vector<float> sorted;
    sorted.reserve(edges.size());
    for (int j = 1; j < m - 1; j++)
        for (int i = 1; i < n - 1; i++)
            sorted.push_back(edges[static_cast<size_t>(j) * n + i]);
    auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), mid, sorted.end());
    const float floor = std::max(SCALE_NOISE_TIMES * *mid, SCALE_EDGE_FLOOR);
    // A square neighbourhood's maximum, rows then columns, by running counts of edges.
    std::vector<unsigned char> rows(edges.size(), 0);
    for (int j = 1; j < m - 1; j++) {
        const float *e = &edges[static_cast<size_t>(j) * n];
        unsigned char *o = &rows[static_cast<size_t>(j) * n];
        int last = -1000000;
        for (int i = 0; i < n; i++) {
            if (e[i] > floor)
                last = i;
            o[i] = i - last <= reach;
        }
        last = 1000000;
        for (int i = n - 1; i >= 0; i--) {
            if (e[i] > floor)
                last = i;
            o[i] |= last - i <= reach;
        }
    }
    mask.assign(edges.size(), 0.0f);
    std::vector<int> last(static_cast<size_t>(n), -1000000);
    for (int j = 0; j < m; j++)
        for (int i = 0; i < n; i++) {
            if (rows[static_cast<size_t>(j) * n + i])
                last[static_cast<size_t>(i)] = j;
            mask[static_cast<size_t>(j) * n + i] = j - last[static_cast<size_t>(i)] <= reach;
        }
    std::fill(last.begin(), last.end(), 1000000);
    double covered = 0;
    for (int j = m - 1; j >= 0; j--)
        for (int i = 0; i < n; i++) {
            if (rows[static_cast<size_t>(j) * n + i])
                last[static_cast<size_t>(i)] = j;
            float &k = mask[static_cast<size_t>(j) * n + i];
            if (last[static_cast<size_t>(i)] - j <= reach)
                k = 1;
            covered += k;
        }
    return covered / (static_cast<double>(n) * m);
}

/* A window of n points, 1 but for a cosine taper over `taper` points at either end: the FFT's
 * correlation wraps around, and only the shifts up to the reach are looked at, so a taper as wide
 * as the reach hides the wrap-around while the picture's borders (where a harbour's boats and a
 * pier are) still count fully. */
std::vector<float> scale_window(int n, int taper)
{
    std::vector<float> w(static_cast<size_t>(n), 1.0f);
    taper = std::clamp(taper, 1, n / 2);
    for (int i = 0; i < taper; i++) {
        float k = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * (i + 0.5) / taper));
        w[static_cast<size_t>(i)] = k;
        w[static_cast<size_t>(n - 1 - i)] = k;
    }
    return w;
}

/* What is compared: the edges where the mask is, each saturated past the mean there, without
 * their weighted mean, under a window that hides the FFT's wrap-around. Returns the sum of
 * squares. */
double scale_structure(const std::vector<float> &edges, const std::vector<float> &mask,
                       const ScaleGrid &g, int taper, std::vector<float> &out)
{
    const int n = g.n, m = g.m;
    const std::vector<float> wx = scale_window(n, taper), wy = scale_window(m, taper);
    double total = 0, count = 0;
    for (int j = 1; j < m - 1; j++)
        for (int i = 1; i < n - 1; i++) {
            size_t k = static_cast<size_t>(j) * n + i;
            total += mask[k] * edges[k];
            count += mask[k];
        }
    // Where an edge is counts, not how strong: the two pictures give the same edge contrasts
    // of their own (colour against temperature), so each magnitude saturates past the mean.
    const float knee = static_cast<float>(total / std::max(count, 1.0)) + 1e-3f;
    out.assign(edges.size(), 0.0f);
    double sum = 0, weight = 0;
    for (int j = 1; j < m - 1; j++)
        for (int i = 1; i < n - 1; i++) {
            size_t k = static_cast<size_t>(j) * n + i;
            out[k] = edges[k] / (edges[k] + knee);
            double w = mask[k] * wx[static_cast<size_t>(i)] * wy[static_cast<size_t>(j)];
            sum += w * out[k];
            weight += w;
        }
    const float mean = weight > 0 ? static_cast<float>(sum / weight) : 0.0f;
    double energy = 0;
    for (int j = 0; j < m; j++) {
        float *o = &out[static_cast<size_t>(j) * n];
        const float *k = &mask[static_cast<size_t>(j) * n];
        for (int i = 0; i < n; i++) {
            bool inside = i > 0 && i < n - 1 && j > 0 && j < m - 1;
            o[i] = inside ? k[i] * (o[i] - mean) * wx[static_cast<size_t>(i)] *
                                wy[static_cast<size_t>(j)]
                          : 0.0f;
            energy += static_cast<double>(o[i]) * o[i];
        }
    }
    return energy;
}

/* ---- FFT correlation ---- */

/* Debian 12's kiss_fftndr_alloc returns NULL for every size, so the 2-D real transform is made
 * here from its 1-D parts: real transforms along the rows, complex ones down the columns. */
struct ScaleFftFree {
    void operator()(void *p) const { KISS_FFT_FREE(p); }
};
using ScaleRowPlan = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, ScaleFftFree>;
using ScaleColumnPlan = std::unique_ptr<std::remove_pointer_t<kiss_fft_cfg>, ScaleFftFree>;

struct ScaleFft {
    int n = 0, m = 0; // columns (even) and rows
    ScaleRowPlan rows, rows_inverse;
    ScaleColumnPlan columns, columns_inverse;
    std::vector<kiss_fft_cpx> column; // one column's values, for the strided transforms

    int half() const { return n / 2 + 1; }
    size_t spectrum_size() const { return static_cast<size_t>(m) * half(); }

    /* The m x n real picture's spectrum, m x (n/2 + 1), rows first. */
    void forward(const float *in, kiss_fft_cpx *out)
    {
        for (int j = 0; j < m; j++)
            kiss_fftr(rows.get(), in + static_cast<size_t>(j) * n,
                      out + static_cast<size_t>(j) * half());
        down_columns(columns.get(), out);
    }

    /* The inverse, scaled by n * m. */
    void inverse(kiss_fft_cpx *spectrum, float *out)
    {
        down_columns(columns_inverse.get(), spectrum);
        for (int j = 0; j < m; j++)
            kiss_fftri(rows_inverse.get(), spectrum + static_cast<size_t>(j) * half(),
                       out + static_cast<size_t>(j) * n);
    }

    void down_columns(kiss_fft_cfg plan, kiss_fft_cpx *data)
    {
        column.resize(static_cast<size_t>(m));
        for (int k = 0; k < half(); k++) {
            kiss_fft_stride(plan, data + k, column.data(), half());
            for (int j = 0; j < m; j++)
                data[static_cast<size_t>(j) * half() + k] = column[static_cast<size_t>(j)];
        }
    }
};

/* The transforms of each grid size a measurement uses, made as it needs them. */
struct ScalePlans {
    std::map<std::pair<int, int>, ScaleFft> sizes;

    ScaleFft &of(const ScaleGrid &g)
    {
        auto [at, fresh] = sizes.try_emplace({g.m, g.n});
        ScaleFft &f = at->second;
        if (fresh) {
            f.n = g.n;
            f.m = g.m;
            f.rows.reset(kiss_fftr_alloc(g.n, 0, nullptr, nullptr));
            f.rows_inverse.reset(kiss_fftr_alloc(g.n, 1, nullptr, nullptr));
            f.columns.reset(kiss_fft_alloc(g.m, 0, nullptr, nullptr));
            f.columns_inverse.reset(kiss_fft_alloc(g.m, 1, nullptr, nullptr));
        }
        return f;
    }
};

/* One picture's structure on a grid and its spectrum. */
struct ScaleSide {
    std::vector<float> edges; // scale_edges of the picture on the grid
    std::vector<float> structure;
    std::vector<kiss_fft_cpx> spectrum;
    double energy = 0;
};

void scale_side_edges(const ScalePyramid &pyr, const ScaleGrid &g, double s, double ox, double oy,
                      ScaleSide &out)
{
    std::vector<float> grid;
    scale_sample(pyr, g, s, ox, oy, grid);
    scale_edges(grid, g, out.edges);
}

void scale_side_spectrum(ScalePlans &plans, const ScaleGrid &g, const std::vector<float> &mask,
                         int taper, ScaleSide &out)
{
    out.energy = scale_structure(out.edges, mask, g, taper, out.structure);
    ScaleFft &fft = plans.of(g);
    out.spectrum.resize(fft.spectrum_size());
    fft.forward(out.structure.data(), out.spectrum.data());
}

struct ScaleMatch {
    double correlation = -1; // normalized, at the best shift
    double sx = 0, sy = 0;   // the shift, in grid steps: thermal's point p shows visual's p + s
};

/* The offset of a parabola's top through (-1, a), (0, b), (1, c), within half a step. */
double scale_parabola(double a, double b, double c)
{
    double d = a - 2 * b + c;
    return d < 0 ? std::clamp(0.5 * (a - c) / d, -0.5, 0.5) : 0.0;
}

/* The correlation of the visual side with the thermal one over shifts up to `reach` grid steps
 * either way. */
ScaleMatch scale_correlate(ScalePlans &plans, const ScaleGrid &g, const ScaleSide &visual,
                           const ScaleSide &thermal, double reach)
{
    ScaleMatch best;
    if (visual.energy <= 0 || thermal.energy <= 0)
        return best;
    std::vector<kiss_fft_cpx> product(visual.spectrum.size());
    for (size_t k = 0; k < product.size(); k++) {
        const kiss_fft_cpx a = visual.spectrum[k], b = thermal.spectrum[k];
        product[k].r = a.r * b.r + a.i * b.i;
        product[k].i = a.i * b.r - a.r * b.i;
    }
    std::vector<float> c(static_cast<size_t>(g.n) * g.m);
    plans.of(g).inverse(product.data(), c.data());
    auto at = [&](int x, int y) {
        x = ((x % g.n) + g.n) % g.n;
        y = ((y % g.m) + g.m) % g.m;
        return static_cast<double>(c[static_cast<size_t>(y) * g.n + x]);
    };
    const int rx = std::min(static_cast<int>(reach), g.n / 2 - 1);
    const int ry = std::min(static_cast<int>(reach), g.m / 2 - 1);
    double peak = -HUGE_VAL;
    int px = 0, py = 0;
    for (int y = -ry; y <= ry; y++)
        for (int x = -rx; x <= rx; x++)
            if (at(x, y) > peak) {
                peak = at(x, y);
                px = x;
                py = y;
            }
    const double scale = static_cast<double>(g.n) * g.m; // the inverse transform's gain
    best.correlation = peak / scale / std::sqrt(visual.energy * thermal.energy);
    best.sx = px + scale_parabola(at(px - 1, py), peak, at(px + 1, py));
    best.sy = py + scale_parabola(at(px, py - 1), peak, at(px, py + 1));
    return best;
}

/* ---- The measurement ---- */

struct ScaleInput {
    ScalePyramid pyr;
    double aspect; // height over width
};

/* How much structure a picture has: the RMS of its gradients at about 160 pixels across, in
 * grey levels per pixel of that size, where a camera's noise has mostly averaged out. */
double scale_contrast(const ScalePyramid &pyr)
{
    size_t k = 0;
    while (k + 1 < pyr.size() && pyr[k].width > 200)
        k++;
    const ScalePicture &p = pyr[k];
    double sum = 0;
    long count = 0;
    for (int j = 1; j + 1 < p.height; j++)
        for (int i = 1; i + 1 < p.width; i++) {
            auto at = [&](int x, int y) { return p.grey[static_cast<size_t>(y) * p.width + x]; };
            double gx = (at(i + 1, j) - at(i - 1, j)) / 2, gy = (at(i, j + 1) - at(i, j - 1)) / 2;
            sum += gx * gx + gy * gy;
            count++;
        }
    return count ? std::sqrt(sum / count) : 0;
}

/* Below this a picture is too plain to measure: a board or the sky with a camera's noise. */
constexpr double SCALE_MIN_CONTRAST = 0.8;
/* Below this share of the common part under thermal structure (scale_support), pictures that do
 * not tell are refused for their thermal contrast. */
constexpr double SCALE_MIN_SUPPORT = 0.5;
/* How far the parallax shift is looked for, in visual half-widths either way. */
constexpr double SCALE_REACH = 0.08;
/* The share of the pictures' common part that the grid covers, leaving room for the shift. */
constexpr double SCALE_COVER = 0.9;
/* Grid points across for each sweep: 128 is the least that finds the virtual camera's ratios
 * (64 loses them among its radial edges), 400 keeps the last within about 0.1 %. */
constexpr int SCALE_COARSE_ACROSS = 128;
constexpr int SCALE_MIDDLE_ACROSS = 256;
constexpr int SCALE_FINE_ACROSS = 400;

/* The half-widths (in visual normalized units) of what both pictures show at ratio r. */
std::pair<double, double> scale_common(const ScaleInput &visual, const ScaleInput &thermal,
                                       double r)
{
    return {SCALE_COVER * std::min(1.0, r),
            SCALE_COVER * std::min(visual.aspect, r * thermal.aspect)};
}

struct ScaleSweep {
    std::vector<double> ratios;
    std::vector<ScaleMatch> matches;
    std::vector<double> covered; // each ratio's share of the grid under the thermal support
    size_t best = 0;
};

/* Every ratio of the list compared on a grid of `across` points; when `fixed_r` is given the
 * grid is the common part at that ratio for all, else each ratio's own. The thermal side is
 * offset by (ox, oy). */
ScaleSweep scale_sweep(ScalePlans &plans, const ScaleInput &visual, const ScaleInput &thermal,
                       std::vector<double> ratios, int across, double fixed_r, double ox, double oy)
{
    ScaleSweep sweep;
    sweep.ratios = std::move(ratios);
    ScaleSide v, t;
    ScaleGrid grid;
    std::vector<float> mask;
    double covered = 0;
    for (double r : sweep.ratios) {
        double at = fixed_r > 0 ? fixed_r : r;
        const bool fresh = fixed_r <= 0 || grid.n == 0;
        if (fresh) {
            auto [a, b] = scale_common(visual, thermal, at);
            grid = scale_grid(a, b, across);
            scale_side_edges(visual.pyr, grid, 1, 0, 0, v);
        }
        const int reach = static_cast<int>(std::ceil(SCALE_REACH / grid.h)) + 1;
        if (fresh && fixed_r > 0) {
            // A narrow sweep's ratios differ by a few per cent at most: the thermal support at
            // its centre serves them all, and the visual side is transformed once.
            scale_side_edges(thermal.pyr, grid, fixed_r, ox, oy, t);
            covered = scale_support(t.edges, grid, reach, mask);
            scale_side_spectrum(plans, grid, mask, 2 * reach, v);
        }
        scale_side_edges(thermal.pyr, grid, r, ox, oy, t);
        if (fixed_r <= 0) {
            covered = scale_support(t.edges, grid, reach, mask);
            scale_side_spectrum(plans, grid, mask, 2 * reach, v);
        }
        sweep.covered.push_back(covered);
        scale_side_spectrum(plans, grid, mask, 2 * reach, t);
        ScaleMatch m = scale_correlate(plans, grid, v, t, SCALE_REACH / grid.h);
        m.sx *= grid.h; // from grid steps to visual half-widths
        m.sy *= grid.h;
        sweep.matches.push_back(m);
        if (m.correlation > sweep.matches[sweep.best].correlation)
            sweep.best = sweep.matches.size() - 1;
    }
    return sweep;
}

std::vector<double> scale_ratios(double centre, double step, int each_side)
{
    std::vector<double> r;
    for (int k = -each_side; k <= each_side; k++)
        r.push_back(centre * std::pow(step, k));
    return r;
}

/* The best ratio of a sweep of geometric steps, between its neighbours by a parabola in log r. */
double scale_refined(const ScaleSweep &s, double step)
{
    size_t b = s.best;
    if (b == 0 || b + 1 >= s.ratios.size())
        return s.ratios[b];
    double t = scale_parabola(s.matches[b - 1].correlation, s.matches[b].correlation,
                              s.matches[b + 1].correlation);
    return s.ratios[b] * std::pow(step, t);
}

ScaleResult scale_refuse(const char *why)
{
    ScaleResult r;
    r.why = why;
    return r;
}

bool scale_usable(const ScalePicture &p)
{
    return p.width >= 32 && p.height >= 32 &&
           p.grey.size() == static_cast<size_t>(p.width) * p.height;
}

} // namespace

/* The decode itself. libjpeg reports errors by longjmp back here, so this frame holds no object
 * with a destructor: the buffers belong to the caller and are reached through pointers, and the
 * decoder is destroyed on every path. A message for *why, or nullptr on success. */
static const char *scale_decode_rows(std::span<const unsigned char> jpeg, int max_width,
                                     std::vector<float> *grey, std::vector<JSAMPLE> *row,
                                     int *width, int *height, ScaleJpegError *err)
{
    jpeg_decompress_struct info{};
    info.err = jpeg_std_error(&err->mgr);
    err->mgr.error_exit = scale_on_jpeg_error;
    err->mgr.output_message = scale_on_jpeg_message;
    if (setjmp(err->jump) != 0) {
        jpeg_destroy_decompress(&info);
        return "not a JPEG: ";
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE); // an error long-jumps; a file without a picture is an error
    if (info.image_width > SCALE_MAX_PICTURE_SIDE || info.image_height > SCALE_MAX_PICTURE_SIDE) {
        jpeg_destroy_decompress(&info);
        return "the picture is larger than 8192 x 8192";
    }
    info.out_color_space = JCS_GRAYSCALE;
    info.scale_num = 1;
    info.scale_denom = 1;
    while (info.scale_denom < 8 && (info.image_width + info.scale_denom - 1) / info.scale_denom >
                                       static_cast<JDIMENSION>(max_width))
        info.scale_denom *= 2;
    jpeg_start_decompress(&info);
    if (info.output_width > static_cast<JDIMENSION>(max_width)) {
        jpeg_destroy_decompress(&info);
        return "the picture is wider than 8 times the width asked for";
    }
    *width = static_cast<int>(info.output_width);
    *height = static_cast<int>(info.output_height);
    grey->resize(static_cast<size_t>(*width) * *height);
    row->resize(static_cast<size_t>(*width));
    while (info.output_scanline < info.output_height) {
        JSAMPLE *rows[1] = {row->data()};
        const size_t y = info.output_scanline;
        jpeg_read_scanlines(&info, rows, 1);
        std::copy(row->begin(), row->end(),
                  grey->begin() + static_cast<std::ptrdiff_t>(y * static_cast<size_t>(*width)));
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return nullptr;
}

bool scale_decode_jpeg(std::span<const unsigned char> jpeg, int max_width, ScalePicture &out,
                       std::string *why)
{
    if (max_width < 1) {
        *why = "no width to decode to";
        return false;
    }
    ScaleJpegError err{};
    std::vector<float> grey;
    std::vector<JSAMPLE> row;
    int w = 0, h = 0;
    const char *failed = scale_decode_rows(jpeg, max_width, &grey, &row, &w, &h, &err);
    if (failed != nullptr) {
        // The library's own words follow a failure of its own.
        std::string_view said(failed);
        *why = std::string(said) + (said.ends_with(": ") ? err.message : "");
        return false;
    }
    if (err.mgr.num_warnings > 0) {
        *why = std::string("a damaged JPEG: ") + err.message;
        return false;
    }
    out.width = w;
    out.height = h;
    out.grey = std::move(grey);
    return true;
}

ScaleResult scale_measure(const ScalePicture &visual, const ScalePicture &thermal)
{
    if (!scale_usable(visual) || !scale_usable(thermal))
        return scale_refuse("a picture is too small");
    ScaleInput v{scale_pyramid(visual), static_cast<double>(visual.height) / visual.width};
    ScaleInput t{scale_pyramid(thermal), static_cast<double>(thermal.height) / thermal.width};
    if (scale_contrast(t.pyr) < SCALE_MIN_CONTRAST)
        return scale_refuse("too little thermal contrast");
    if (scale_contrast(v.pyr) < SCALE_MIN_CONTRAST)
        return scale_refuse("too little visual contrast");

    ScalePlans plans;
    // Coarse: the whole range in steps of 6 %, each ratio on the part both pictures show there.
    constexpr double COARSE_STEP = 1.06;
    std::vector<double> all;
    for (double r = SCALE_RATIO_MIN; r <= SCALE_RATIO_MAX * 1.0001; r *= COARSE_STEP)
        all.push_back(r);
    ScaleSweep coarse = scale_sweep(plans, v, t, all, SCALE_COARSE_ACROSS, 0, 0, 0);
    // How far the best stands above the best ratio elsewhere (more than 15 % away).
    double best = coarse.matches[coarse.best].correlation, other = -1;
    for (size_t k = 0; k < all.size(); k++)
        if (std::fabs(std::log(all[k] / all[coarse.best])) > 0.15)
            other = std::max(other, coarse.matches[k].correlation);
    if (coarse.best == 0 || coarse.best + 1 == all.size() || best <= 0)
        return scale_refuse("the pictures do not match");
    double r = scale_refined(coarse, COARSE_STEP);
    const ScaleMatch &cm = coarse.matches[coarse.best];

    // Middle and fine: a fixed grid each, the shift of the sweep before taken as the start.
    constexpr double MIDDLE_STEP = 1.01;
    ScaleSweep middle = scale_sweep(plans, v, t, scale_ratios(r, MIDDLE_STEP, 2),
                                    SCALE_MIDDLE_ACROSS, r, cm.sx, cm.sy);
    r = scale_refined(middle, MIDDLE_STEP);
    const ScaleMatch &mm = middle.matches[middle.best];
    double ox = cm.sx + mm.sx, oy = cm.sy + mm.sy;
    constexpr double FINE_STEP = 1.003;
    ScaleSweep fine =
        scale_sweep(plans, v, t, scale_ratios(r, FINE_STEP, 2), SCALE_FINE_ACROSS, r, ox, oy);
    const ScaleMatch &fm = fine.matches[fine.best];

    ScaleResult out;
    out.ratio = scale_refined(fine, FINE_STEP);
    out.dx = ox + fm.sx;
    out.dy = oy + fm.sy;
    out.correlation = fm.correlation;
    out.distinctness = other > 0 ? std::clamp((best - other) / best, 0.0, 1.0) : 1.0;
    out.confidence =
        std::clamp(2 * out.distinctness, 0.0, 1.0) * std::clamp(fm.correlation / 0.4, 0.0, 1.0);
    out.ok = out.confidence >= SCALE_MIN_CONFIDENCE;
    // Pictures that match well but not at one ratio alone, the thermal one having structure in
    // only a small part of what both show (open water and sky around a chart), say so: another
    // view may tell. Pictures that match nowhere well are another scene.
    if (!out.ok)
        out.why = coarse.covered[coarse.best] < SCALE_MIN_SUPPORT && fm.correlation >= 0.4
                      ? "too little thermal contrast"
                      : "the pictures do not match";
    return out;
}
