/* How well the thermal frame matches the visual one on the virtual camera's lens models
 * (vcam/lens.h), for the mappings the program offers: the largest field-of-view mismatch over
 * the visual range with the default window, with the best linear window, and with calibration
 * curves of 3, 5 and 8 points. The targets come from the program's own mapping code
 * (ptz_map_zoom, curve_map). Prints the table and writes the plot as SVG (--svg). No network;
 * single-threaded.
 *
 * The mismatch at a visual zoom v is the thermal lens's horizontal field of view at the target
 * the mapping gives for v, over the visual lens's at v, in percent (100 % = the frames match).
 * It is taken over the visual range in which the thermal lens can match at all: the whole
 * visual positions whose field of view lies between the thermal lens's narrowest and widest.
 */
#include "curve.h"
#include "ptz_private.h"

#include "lens.h"
#include "options.h"

#include <glib.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace
{

constexpr int ZOOM_MAX = 9999;

// Fields of view of every whole position, by position (index 0 unused).
std::vector<double> visual_hfov, thermal_hfov;

struct Range {
    int first = 0, last = 0;
};

struct Worst {
    double deviation = 0; // |ratio - 100 %|, largest over the range
    int visual = 0;       // where
    double ratio = 100;   // the ratio there, in percent
};

using Mapping = std::function<int(int)>; // visual zoom -> thermal target

double ratio_at(const Mapping &map, int v)
{
    return 100 * thermal_hfov[map(v)] / visual_hfov[v];
}

Worst worst_over(const Mapping &map, Range range)
{
    Worst w;
    for (int v = range.first; v <= range.last; v++) {
        double r = ratio_at(map, v);
        if (std::fabs(r - 100) > w.deviation)
            w = {std::fabs(r - 100), v, r};
    }
    return w;
}

/* Visual positions the thermal lens can match: between its narrowest and widest view. */
Range matchable_range()
{
    double widest = thermal_hfov[1], narrowest = thermal_hfov[ZOOM_MAX];
    Range r;
    for (int v = 1; v <= ZOOM_MAX; v++) {
        if (visual_hfov[v] <= widest && visual_hfov[v] >= narrowest) {
            if (r.first == 0)
                r.first = v;
            r.last = v;
        }
    }
    return r;
}

Mapping window_mapping(int s, int e)
{
    return [s, e](int v) { return ptz_map_zoom(v, s, e); };
}

/* The window (start, end) with the smallest largest mismatch: a grid of 10 positions over a wide
 * field around the range's ends, then every position near the best of it. */
void best_window(Range range, int *start, int *end, Worst *worst)
{
    auto search = [&](int s_lo, int s_hi, int e_lo, int e_hi, int step) {
        for (int s = std::max(1, s_lo); s <= s_hi; s += step) {
            for (int e = std::max(s + 1, e_lo); e <= std::min(ZOOM_MAX, e_hi); e += step) {
                Worst w = worst_over(window_mapping(s, e), range);
                if (*start == 0 || w.deviation < worst->deviation) {
                    *start = s;
                    *end = e;
                    *worst = w;
                }
            }
        }
    };
    search(range.first - 600, range.first + 600, range.last - 1000, range.last + 1000, 10);
    int s = *start, e = *end;
    search(s - 10, s + 10, e - 10, e + 10, 1);
}

/* The curve the calibration mode takes with n points: the visual lens at evenly spaced whole
 * positions over the range, ends included, and at each the whole thermal position an operator
 * moving it by hand would settle on, where the frames match best. */
std::vector<CurvePoint> calibrated_curve(Range range, int n)
{
    std::vector<CurvePoint> points;
    for (int i = 0; i < n; i++) {
        int v = static_cast<int>(std::lround(
            range.first + static_cast<double>(i) * (range.last - range.first) / (n - 1)));
        int best = 1;
        for (int t = 2; t <= ZOOM_MAX; t++)
            if (std::fabs(thermal_hfov[t] / visual_hfov[v] - 1) <
                std::fabs(thermal_hfov[best] / visual_hfov[v] - 1))
                best = t;
        points.push_back({v, best});
    }
    return points;
}

struct Row {
    std::string name;
    Mapping map;
    std::string detail; // the window or the curve's text
    Worst worst;
};

const char *COLOURS[] = {"#98a2b3", "#2563eb", "#ea580c", "#16a34a", "#7c3aed"};

/* Every row's ratio over the range and a margin on each side; the band of +-5 % shaded. */
bool write_svg(const std::string &path, const std::vector<Row> &rows, Range range)
{
    const double W = 760, H = 440, left = 56, right = W - 16, top = 36, bottom = H - 90;
    int x_lo = std::max(1, range.first - 250), x_hi = std::min(ZOOM_MAX, range.last + 250);
    double y_lo = 70, y_hi = 130;
    auto X = [&](double v) { return left + (right - left) * (v - x_lo) / (x_hi - x_lo); };
    auto Y = [&](double r) {
        return bottom - (bottom - top) * (std::clamp(r, y_lo, y_hi) - y_lo) / (y_hi - y_lo);
    };
    std::string svg;
    auto add = [&svg](const char *format, auto... args) {
        g_autofree char *text = g_strdup_printf(format, args...);
        svg += text;
    };
    add("<svg xmlns='http://www.w3.org/2000/svg' width='%.0f' height='%.0f' viewBox='0 0 %.0f "
        "%.0f' font-family='sans-serif' font-size='12'>\n",
        W, H, W, H);
    add("<rect width='100%%' height='100%%' fill='#fff'/>\n");
    add("<text x='%.0f' y='20' font-size='14'>Thermal / visual horizontal field of view over the "
        "visual zoom</text>\n",
        left);
    add("<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='#16a34a' opacity='.10'/>\n", left,
        Y(105), right - left, Y(95) - Y(105));
    for (int r = 70; r <= 130; r += 10) {
        add("<line x1='%.1f' x2='%.1f' y1='%.1f' y2='%.1f' stroke='%s'/>\n", left, right, Y(r),
            Y(r), r == 100 ? "#667085" : "#e3e6ea");
        add("<text x='%.1f' y='%.1f' text-anchor='end'>%d %%</text>\n", left - 6, Y(r) + 4, r);
    }
    for (int v = (x_lo + 499) / 500 * 500; v <= x_hi; v += 500)
        add("<text x='%.1f' y='%.1f' text-anchor='middle'>%d</text>\n", X(v), bottom + 16, v);
    add("<text x='%.1f' y='%.1f' text-anchor='middle'>visual zoom position</text>\n",
        (left + right) / 2, bottom + 32);
    for (int v : {range.first, range.last})
        add("<line x1='%.1f' x2='%.1f' y1='%.1f' y2='%.1f' stroke='#667085' "
            "stroke-dasharray='4 4'/>\n",
            X(v), X(v), top, bottom);
    for (size_t i = 0; i < rows.size(); i++) {
        svg += "<polyline fill='none' stroke-width='1.6' stroke='";
        svg += COLOURS[i % std::size(COLOURS)];
        svg += "' points='";
        for (int v = x_lo; v <= x_hi; v += 2)
            add("%.1f,%.1f ", X(v), Y(ratio_at(rows[i].map, v)));
        svg += "'/>\n";
        double lx = left + 8 + static_cast<double>(i % 3) * 230, ly = H - 34 + (i / 3) * 16.0;
        add("<line x1='%.1f' x2='%.1f' y1='%.1f' y2='%.1f' stroke-width='2' stroke='%s'/>\n", lx,
            lx + 18, ly - 4, ly - 4, COLOURS[i % std::size(COLOURS)]);
        add("<text x='%.1f' y='%.1f'>%s (%.1f %%)</text>\n", lx + 24, ly, rows[i].name.c_str(),
            rows[i].worst.deviation);
    }
    add("<text x='%.1f' y='%.1f' fill='#667085'>matchable range %d..%d between the dashed "
        "lines; shaded: within 5 %%</text>\n",
        left + 8, top + 14, range.first, range.last);
    svg += "</svg>\n";
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents(path.c_str(), svg.c_str(), static_cast<gssize>(svg.size()), &error)) {
        fprintf(stderr, "bench_lenses: %s\n", error->message);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string svg_path;
    const BenchOption options[] = {{"--svg", "FILE", BENCH_OPTION_TEXT, &svg_path}};
    if (!bench_options_parse(&argc, argv, options))
        return 2;

    visual_hfov.assign(ZOOM_MAX + 1, 0);
    thermal_hfov.assign(ZOOM_MAX + 1, 0);
    for (int p = 1; p <= ZOOM_MAX; p++) {
        visual_hfov[p] = vcam_lens_hfov(1, p);
        thermal_hfov[p] = vcam_lens_hfov(2, p);
    }
    Range range = matchable_range();
    printf("lens models (horizontal field of view):\n");
    for (int ch = 1; ch <= 2; ch++) {
        const VcamLensModel *m = vcam_lens_model(ch);
        printf("  %-8s %s, %.2f x %.3f mm: %.2f deg at 1, %.2f deg at 9999\n", m->name, m->formula,
               m->sensor_width, m->sensor_height, vcam_lens_hfov(ch, 1),
               vcam_lens_hfov(ch, ZOOM_MAX));
    }
    printf("  visual at 880: %.2f deg, at 2900: %.2f deg\n", visual_hfov[880], visual_hfov[2900]);
    printf("matchable visual range: %d..%d (visual view between %.2f and %.2f deg)\n\n",
           range.first, range.last, thermal_hfov[ZOOM_MAX], thermal_hfov[1]);

    std::vector<Row> rows;
    rows.push_back({"default window", window_mapping(880, 2900), "880..2900", {}});
    int s = 0, e = 0;
    Worst ignored;
    best_window(range, &s, &e, &ignored);
    rows.push_back(
        {"best window", window_mapping(s, e), std::to_string(s) + ".." + std::to_string(e), {}});
    for (int n : {3, 5, 8}) {
        std::vector<CurvePoint> points = calibrated_curve(range, n);
        std::string text = curve_format(points), why;
        std::vector<CurvePoint> parsed;
        if (!curve_parse(text.c_str(), &parsed, &why)) {
            fprintf(stderr, "bench_lenses: the %d-point curve %s is no curve: %s\n", n,
                    text.c_str(), why.c_str());
            return 1;
        }
        rows.push_back({"curve, " + std::to_string(n) + " points",
                        [parsed](int v) { return curve_map(parsed, v); },
                        text,
                        {}});
    }

    printf("%-18s %17s %10s %12s  %s\n", "mapping", "largest mismatch", "at visual", "ratio there",
           "window or curve");
    for (Row &r : rows) {
        r.worst = worst_over(r.map, range);
        printf("%-18s %15.1f %% %10d %10.1f %%  %s\n", r.name.c_str(), r.worst.deviation,
               r.worst.visual, r.worst.ratio, r.detail.c_str());
    }
    const Row &five = rows[3];
    printf("\n5 points %s the mismatch within 5 %% over the whole range (largest %.1f %%).\n",
           five.worst.deviation <= 5 ? "hold" : "do not hold", five.worst.deviation);
    if (!svg_path.empty()) {
        if (!write_svg(svg_path, rows, range))
            return 1;
        printf("plot: %s\n", svg_path.c_str());
    }
    return 0;
}
