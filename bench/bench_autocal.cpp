/* What the automatic calibration achieves on the virtual camera: for each lens pair and each
 * scene, a whole run of the real program (calibration/run) against the camera in this process,
 * its lenses travelling at the demo camera's speed and both pictures noisy as always; then the
 * proposed curve held against the lens models' own fields of view: the largest mismatch over
 * the visual range where the thermal lens can match, the points used and skipped, and the run's
 * time, lens travel included. Beside it the same figure for the default window and for five
 * points matched by eye (evenly spaced, each 2.5 % off, alternately wide and narrow, as an
 * operator's eye matches two unlike pictures). Prints the table; --svg writes the plot of the
 * standard lenses; --lenses and --scene pick one pair or one scene. Run through vcam/netns-run.
 */
#include "common.h"
#include "options.h"

#include "curve.h"
#include "harness/files.h"
#include "harness/program.h"
#include "harness/replies.h"
#include "lens.h"
#include "picture.h"
#include "ptz_private.h"

#include <curl/curl.h>
#include <glib.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace
{

// Runs the program's automatic calibration once for each lens pair and scene against a virtual
// camera in this process, and scores each proposed curve against the lens models. run_one starts
// the camera and the program, then waits for the thermal lens to follow a visual move. It then
// starts calibration/run over the program's Unix socket through api and polls calibration/get
// until the run leaves the running state. matchable bounds the visual positions that are scored,
// and worst scans mismatch over them: for the proposed curve, and in main for the default window
// and by_eye's five-point curve. write_svg plots the same mismatches for the standard lenses.
constexpr int ZOOM_MAX = 9999;
// Passed to the camera as cfg.speed, so the run's reported time includes lens travel at this rate.
constexpr double DEMO_SPEED = 3000; // zoom units per second, as vcam start moves its lenses
// Relative error of each by-eye point: the thermal field of view is made 2.5 % wider or narrower
// than the visual one.
constexpr double EYE_ERROR = 0.025;
// Upper bound on polling calibration/get; a run still going when it expires is reported with its
// state running.
constexpr auto RUN_LIMIT = std::chrono::minutes(10);

using Mapping = std::function<int(int)>;

// Inclusive span of visual positions; first stays 0 when no position qualifies.
struct Range {
    int first = 0, last = 0;
};

Range matchable(const VcamLensProfile *lenses)
{
    // Lens 2 is the thermal lens: its fields of view at zoom 1 and at ZOOM_MAX bound what it can
    // show.
    double widest = vcam_profile_hfov(lenses, 2, 1),
           narrowest = vcam_profile_hfov(lenses, 2, ZOOM_MAX);
    Range r;
    // Keeps the first and last visual position whose field of view lies inside the thermal bounds;
    // positions between them are not rechecked, so the span also covers any gap.
    for (int v = 1; v <= ZOOM_MAX; v++) {
        double h = vcam_profile_hfov(lenses, 1, v);
        if (h <= widest && h >= narrowest) {
            if (r.first == 0)
                r.first = v;
            r.last = v;
        }
    }
    return r;
}

/* Thermal over visual field of view at v, less 1, in per cent. */
double mismatch(const VcamLensProfile *lenses, const Mapping &map, int v)
{
    // Example: a thermal field of 10.5 against a visual 10 gives +5; a negative value means the
    // thermal picture is narrower.
    return 100 * (vcam_profile_hfov(lenses, 2, map(v)) / vcam_profile_hfov(lenses, 1, v) - 1);
}

double worst(const VcamLensProfile *lenses, const Mapping &map, Range range, int *where)
{
    double w = 0;
    for (int v = range.first; v <= range.last; v++) {
        double m = mismatch(lenses, map, v);
        // Keeps the signed value of largest magnitude; the strict comparison leaves where at the
        // first such position on ties, and untouched when every mismatch is 0.
        if (std::fabs(m) > std::fabs(w)) {
            w = m;
            *where = v;
        }
    }
    return w;
}

/* The thermal zoom whose field of view is `factor` times the visual one's at v. */
int thermal_for(const VcamLensProfile *lenses, int v, double factor)
{
    double want = vcam_profile_hfov(lenses, 1, v) * factor;
    int best = 1;
    // Searches every thermal position for the nearest field of view; ties keep the lower position.
    for (int t = 2; t <= ZOOM_MAX; t++)
        if (std::fabs(vcam_profile_hfov(lenses, 2, t) - want) <
            std::fabs(vcam_profile_hfov(lenses, 2, best) - want))
            best = t;
    return best;
}

std::vector<CurvePoint> by_eye(const VcamLensProfile *lenses, Range range)
{
    std::vector<CurvePoint> curve;
    for (int i = 0; i < 5; i++) {
        // Five evenly spaced positions by integer division: a range of 100..4100 gives 100, 1100,
        // 2100, 3100, 4100.
        int v = range.first + (range.last - range.first) * i / 4;
        // Even points get 1 + EYE_ERROR (too wide), odd points 1 - EYE_ERROR (too narrow).
        int t = thermal_for(lenses, v, i % 2 == 0 ? 1 + EYE_ERROR : 1 - EYE_ERROR);
        if (!curve.empty())
            t = std::max(t, curve.back().thermal);
        curve.push_back({v, t});
    }
    return curve;
}

size_t collect(char *data, size_t size, size_t count, void *user)
{
    static_cast<std::string *>(user)->append(data, size * count);
    // Returning the full byte count tells libcurl every byte was taken; a smaller count aborts the
    // transfer.
    return size * count;
}

std::string api(const std::string &dir, const std::string &path)
{
    std::string body;
    CURL *c = curl_easy_init();
    // The program's HTTP interface is reached through its Unix socket in the state folder; libcurl
    // does not connect to the URL's host.
    std::string socket = dir + "/http/tandemlens.sock";
    std::string url = "http://localhost/local/tandemlens/" + path;
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    // The outcome is not checked: on failure or time-out the body is empty or partial, and callers
    // see a missing attribute or marker.
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    return body;
}

struct Result {
    std::string lenses, scene;
    // Set only when the run ended in state done and its proposed curve parsed; otherwise reason
    // says why.
    bool ok = false;
    std::string reason;
    std::vector<CurvePoint> curve;
    size_t points = 0, skipped = 0, checks = 0;
    double seconds = 0;
    double worst = 0;
    int where = 0;
};

Result run_one(const VcamLensProfile *lenses, const VcamScene *scene)
{
    Result r;
    r.lenses = lenses->name;
    r.scene = scene->name;
    VcamConfig cfg;
    cfg.accounts.push_back({BENCH_PROGRAM_USER, BENCH_PASSWORD, false});
    cfg.lenses = lenses->name;
    cfg.scene = scene->name;
    cfg.speed = DEMO_SPEED;
    g_autoptr(GError) error = nullptr;
    VcamPtr cam = vcam_start(cfg, &error);
    if (!cam) {
        r.reason = error->message;
        return r;
    }
    TempDir dir("bench-autocal");
    if (!bench_store_write(dir.path, &error)) {
        r.reason = error->message;
        return r;
    }
    ProgramOptions opts;
    opts.dir = dir.path;
    ChildPtr app = program_start(opts, &error);
    if (!app) {
        r.reason = error->message;
        return r;
    }
    // The status poll below waits up to 400 × 50 ms = 20 s for the thermal zoom to reach the
    // default window's mapping of 1500, and goes on either way.
    vcam_set_zoom(cam.get(), 1, 1500);
    // The thermal zoom follows the move before the run, as on a camera in use.
    std::string followed = "thermal='" + std::to_string(ptz_map_zoom(1500, 880, 2900)) + "'";
    for (int i = 0; i < 400 && api(dir.path, "status").find(followed) == std::string::npos; i++)
        g_usleep(50000);
    if (api(dir.path, "calibration/run").find("<success/>") == std::string::npos) {
        r.reason = "calibration/run refused";
        return r;
    }
    auto limit = std::chrono::steady_clock::now() + RUN_LIMIT;
    std::string body;
    while (std::chrono::steady_clock::now() < limit) {
        g_usleep(250000);
        body = api(dir.path, "calibration/get");
        // Polls every 250 ms; any state other than running, an empty reply included, ends the
        // loop.
        if (reply_attr(body, "run", "state") != "running")
            break;
    }
    // The program is stopped before the reply is read, so every figure below comes from the last
    // calibration/get body.
    child_signal(app.get(), SIGTERM);
    child_wait_exit(app.get(), std::chrono::seconds(30));
    r.seconds = g_ascii_strtod(reply_attr(body, "run", "seconds").c_str(), nullptr);
    r.points = reply_count(body, "<point ");
    r.skipped = reply_count(body, "skipped='");
    r.checks = reply_count(body, "<check ");
    // A run cut off by RUN_LIMIT still reads running here, and gets the reason "state running"
    // when the reply gives none.
    if (reply_attr(body, "run", "state") != "done") {
        r.reason = reply_attr(body, "run", "reason");
        if (r.reason.empty())
            r.reason = "state " + reply_attr(body, "run", "state");
        return r;
    }
    std::string why;
    if (!curve_parse(reply_attr(body, "proposed", "value").c_str(), &r.curve, &why)) {
        r.reason = "the proposed curve is none: " + why;
        return r;
    }
    r.ok = true;
    auto map = [&](int v) { return curve_map(r.curve, v); };
    r.worst = worst(lenses, map, matchable(lenses), &r.where);
    return r;
}

const char *COLOURS[] = {"#98a2b3", "#ea580c", "#2563eb", "#16a34a", "#7c3aed"};

bool write_svg(const std::string &path, const VcamLensProfile *lenses,
               const std::vector<std::pair<std::string, Mapping>> &rows)
{
    Range range = matchable(lenses);
    const double W = 760, H = 420, left = 56, right = W - 16, top = 36, bottom = H - 90;
    // The x axis reaches 250 positions past the matchable range on each side, clamped to
    // 1..ZOOM_MAX.
    int x_lo = std::max(1, range.first - 250), x_hi = std::min(ZOOM_MAX, range.last + 250);
    double y_lo = -15, y_hi = 15;
    auto X = [&](double v) { return left + (right - left) * (v - x_lo) / (x_hi - x_lo); };
    // Mismatches beyond ±15 % are drawn at the plot's edge instead of leaving it.
    auto Y = [&](double m) {
        return bottom - (bottom - top) * (std::clamp(m, y_lo, y_hi) - y_lo) / (y_hi - y_lo);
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
    add("<text x='%.0f' y='20' font-size='14'>Field-of-view mismatch over the visual zoom, %s "
        "lenses</text>\n",
        left, lenses->name);
    // Shaded band from -2 % to +2 %; Y(-2) is larger than Y(2) because the y axis grows downward.
    add("<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='#16a34a' opacity='.12'/>\n", left,
        Y(2), right - left, Y(-2) - Y(2));
    for (int m = -15; m <= 15; m += 5) {
        add("<line x1='%.1f' x2='%.1f' y1='%.1f' y2='%.1f' stroke='%s'/>\n", left, right, Y(m),
            Y(m), m == 0 ? "#667085" : "#e3e6ea");
        add("<text x='%.1f' y='%.1f' text-anchor='end'>%+d %%</text>\n", left - 6, Y(m) + 4, m);
    }
    // The first tick is the smallest multiple of 500 at or above x_lo: an x_lo of 630 gives 1000.
    for (int v = (x_lo + 499) / 500 * 500; v <= x_hi; v += 500)
        add("<text x='%.1f' y='%.1f' text-anchor='middle'>%d</text>\n", X(v), bottom + 16, v);
    add("<text x='%.1f' y='%.1f' text-anchor='middle'>visual zoom position</text>\n",
        (left + right) / 2, bottom + 32);
    for (int v : {range.first, range.last})
        add("<line x1='%.1f' x2='%.1f' y1='%.1f' y2='%.1f' stroke='#667085' "
            "stroke-dasharray='4 4'/>\n",
            X(v), X(v), top, bottom);
    for (size_t i = 0; i < rows.size(); i++) {
        int where = 0;
        double w = worst(lenses, rows[i].second, range, &where);
        svg += "<polyline fill='none' stroke-width='1.6' stroke='";
        svg += COLOURS[i % std::size(COLOURS)];
        svg += "' points='";
        // Sampled at every second visual position, which halves the polyline's points.
        for (int v = range.first; v <= range.last; v += 2)
            add("%.1f,%.1f ", X(v), Y(mismatch(lenses, rows[i].second, v)));
        svg += "'/>\n";
        // Legend entries go three to a row, 230 px apart, with each later row 16 px lower.
        double lx = left + 8 + static_cast<double>(i % 3) * 230, ly = H - 34 + (i / 3) * 16.0;
        add("<line x1='%.1f' x2='%.1f' y1='%.1f' y2='%.1f' stroke-width='2' stroke='%s'/>\n", lx,
            lx + 18, ly - 4, ly - 4, COLOURS[i % std::size(COLOURS)]);
        // The legend shows the magnitude of the series' largest mismatch.
        add("<text x='%.1f' y='%.1f'>%s (%.1f %%)</text>\n", lx + 24, ly, rows[i].first.c_str(),
            std::fabs(w));
    }
    add("<text x='%.1f' y='%.1f' fill='#667085'>matchable range %d..%d between the dashed "
        "lines; shaded: within 2 %%</text>\n",
        left + 8, top + 14, range.first, range.last);
    svg += "</svg>\n";
    return bench_write(path, svg);
}

} // namespace

int main(int argc, char **argv)
{
    std::string svg_path, only_lenses, only_scene;
    const BenchOption options[] = {{"--svg", "FILE", BENCH_OPTION_TEXT, &svg_path},
                                   {"--lenses", "NAME", BENCH_OPTION_TEXT, &only_lenses},
                                   {"--scene", "NAME", BENCH_OPTION_TEXT, &only_scene}};
    if (!bench_options_parse(&argc, argv, options))
        return 2;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    printf("%-13s %-8s %9s %8s %7s %6s %9s %10s %9s  %s\n", "lenses", "scene", "window", "by eye",
           "points", "skip", "checks", "largest", "run", "at visual / why not");
    std::vector<Result> standard;
    bool all_ok = true;
    for (const VcamLensProfile &lenses : vcam_lens_profiles()) {
        if (!only_lenses.empty() && only_lenses != lenses.name)
            continue;
        Range range = matchable(&lenses);
        int where = 0;
        // The default window and the by-eye curve depend only on the lenses, so they are scored
        // once per pair and repeated on each scene's row; where is overwritten here and not
        // printed.
        double window = worst(
            &lenses, [](int v) { return ptz_map_zoom(v, 880, 2900); }, range, &where);
        std::vector<CurvePoint> eye = by_eye(&lenses, range);
        double eyed = worst(
            &lenses, [&](int v) { return curve_map(eye, v); }, range, &where);
        for (const VcamScene &scene : vcam_scenes()) {
            if (!only_scene.empty() && only_scene != scene.name)
                continue;
            Result r = run_one(&lenses, &scene);
            // Any failed run makes the exit status 1, while the table still lists every selected
            // pair and scene.
            all_ok = all_ok && r.ok;
            if (r.ok)
                printf("%-13s %-8s %7.1f %% %6.1f %% %7zu %6zu %9zu %8.2f %% %7.0f s  %d\n",
                       r.lenses.c_str(), r.scene.c_str(), std::fabs(window), std::fabs(eyed),
                       r.curve.size(), r.skipped, r.checks, std::fabs(r.worst), r.seconds, r.where);
            else
                printf("%-13s %-8s %7.1f %% %6.1f %% %7s %6zu %9zu %10s %7.0f s  %s\n",
                       r.lenses.c_str(), r.scene.c_str(), std::fabs(window), std::fabs(eyed), "-",
                       r.skipped, r.checks, "failed", r.seconds, r.reason.c_str());
            fflush(stdout);
            // Comparing against a std::string compares text; standard-lens results feed the plot.
            if (lenses.name == std::string("standard"))
                standard.push_back(r);
        }
    }
    printf("\nlargest: the proposed curve's largest field-of-view mismatch over the visual range "
           "where the thermal lens can match, by the lens models; run: the run's time, lens "
           "travel at %.0f units/s included.\n",
           DEMO_SPEED);
    // The plot is written only when some standard-lens run was made, and it gets automatic rows
    // only for the runs that succeeded.
    if (!svg_path.empty() && !standard.empty()) {
        const VcamLensProfile *lenses = vcam_lens_profile("standard");
        Range range = matchable(lenses);
        std::vector<CurvePoint> eye = by_eye(lenses, range);
        std::vector<std::pair<std::string, Mapping>> rows = {
            {"default window", [](int v) { return ptz_map_zoom(v, 880, 2900); }},
            {"5 points by eye", [eye](int v) { return curve_map(eye, v); }}};
        for (const Result &r : standard)
            if (r.ok)
                rows.push_back(
                    {"automatic, " + r.scene, [c = r.curve](int v) { return curve_map(c, v); }});
        if (!write_svg(svg_path, lenses, rows))
            return 1;
        printf("plot: %s\n", svg_path.c_str());
    }
    return all_ok ? 0 : 1;
}
