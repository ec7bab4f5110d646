/* The calibration run (see calibrate.h).
 *
 * The run measures the ratio of the two fields of view from a pair of snapshots; at a visual zoom
 * it moves the thermal lens until the ratio is 1 (a secant on the ratio's logarithm, kept inside
 * the bracket found so far). It first finds the ends of the range where the thermal lens can
 * match: the visual zoom that the thermal lens's widest view matches, and the one its narrowest
 * view matches (the visual lens moves, the thermal one stands at its end). Between them it takes
 * a few points spread evenly, then checks the proposed curve half-way between each two points: a
 * check off by more than CHECK_TOLERANCE becomes a point of its own, and its two halves are
 * checked in turn, until every check holds, the curve has its most points or the time is spent.
 * So the points gather where the views drift apart fastest, wherever that is on this camera's
 * lenses, and every check is a measured figure of the curve between its points.
 *
 * A lens is settled when two readings 150 ms apart agree and it reached its command (or has not
 * moved for four readings: a lens may stop a step short). The snapshot path is the camera's; the
 * pictures are asked for with the PTZ account, on the same connection.
 */
#include "calibrate.h"

#include "ptz.h"
#include "ptz_client.h"
#include "ptz_status.h"
#include "scale.h"

#include "camera/camera_text.h"

#include <glib.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <optional>

namespace
{

constexpr int ZOOM_MIN = 1, ZOOM_MAX = 9999;
constexpr int FIRST_POINTS = 5;           // between the ends, before any check
constexpr double MATCH_TOLERANCE = 0.002; // |ln ratio|: a point is found within 0.2 %
constexpr double CHECK_TOLERANCE = 0.008; // a check off by more than 0.8 % becomes a point
constexpr double USABLE_MISMATCH = 0.02;  // a point that ends further off is skipped
constexpr int MOVES_PER_POINT = 6;
constexpr size_t MIN_GOOD_POINTS = 3;
constexpr gint64 RUN_BUDGET_US = 150 * G_USEC_PER_SEC; // no new check after it
constexpr gint64 SETTLE_STEP_US = 150000;
constexpr gint64 SETTLE_LIMIT_US = 20 * G_USEC_PER_SEC;
constexpr int STILL_READS = 4; // a lens that stands this many reads short of its command stopped
constexpr int SHORT_OF_COMMAND = 100; // 1 % of the range: further off, the lens does not move
constexpr int DECODE_WIDTH = 640;
// Before any measured slope: a thermal lens of 5x over its range, a visual one of 30x.
constexpr double THERMAL_SLOPE = -1.6 / (ZOOM_MAX - ZOOM_MIN);
constexpr double VISUAL_SLOPE = 3.4 / (ZOOM_MAX - ZOOM_MIN);
constexpr size_t MAX_PATH = 200;

/* One measurement at a pair of zooms. */
struct Measured {
    bool ok = false;
    bool stop = false;           // cancelled or the stop: the run ends
    int visual = 0, thermal = 0; // where the lenses stood
    double log_ratio = 0;
    std::string why; // when !ok
};

/* A search's outcome: where it ended and what it measured there. */
struct Found {
    bool ok = false;
    bool stop = false;
    int visual = 0, thermal = 0;
    double log_ratio = 0;
    int moves = 0;
    bool at_range_end = false; // the moving lens reached its end before the views matched
    std::string why;
};

std::string percent_text(double log_ratio)
{
    char text[32];
    g_snprintf(text, sizeof text, "%+.1f %%", (std::exp(log_ratio) - 1) * 100);
    return text;
}

} // namespace

/* ---- Requests from the main thread: atomics ---- */

static std::atomic<bool> run_asked{false};
static std::atomic<bool> cancel_asked{false};

/* ---- Guarded by report_lock ---- */

static GMutex report_lock;
static CalibrateReport report;
static std::string pictures[2];
static int pictures_step = 0;
static gint64 report_began = 0; // monotonic: the run's start, 0 before it began
static std::string snapshot_path = CALIBRATE_DEFAULT_SNAPSHOT_PATH;

/* ---- The poll thread's own, for one run ---- */

struct Run {
    gint64 began = 0;
    int visual = -1, thermal = -1;        // the last readings
    int commanded[2] = {0, 0};            // the last command to each channel, 0 before any
    double thermal_slope = THERMAL_SLOPE; // d ln(ratio) / d thermal zoom, learnt as it goes
    double visual_slope = VISUAL_SLOPE;
    std::string path; // the snapshot path, copied at the start
};
static Run run;

/* ---- The main thread's side ---- */

bool calibrate_request_run(std::string *why)
{
    g_mutex_lock(&report_lock);
    bool running = report.state == CALIBRATE_RUNNING;
    g_mutex_unlock(&report_lock);
    if (running) {
        *why = "A calibration runs already";
        return false;
    }
    PtzStatus st;
    ptz_get_status(&st);
    if (st.state == PTZ_LINK_FAILING || st.state == PTZ_LINK_STARTING) {
        *why = st.state == PTZ_LINK_STARTING ? "The PTZ interface has not been read yet"
                                             : std::string("The PTZ interface fails (") + st.cause +
                                                   "): calibrate once it answers";
        return false;
    }
    g_mutex_lock(&report_lock);
    report = CalibrateReport{};
    report.state = CALIBRATE_RUNNING;
    pictures[0].clear();
    pictures[1].clear();
    pictures_step = 0;
    report_began = 0;
    g_mutex_unlock(&report_lock);
    cancel_asked.store(false);
    run_asked.store(true);
    camera_log(LOG_INFO, "Calibration asked for: following stops while both zooms are measured");
    return true;
}

bool calibrate_request_cancel(void)
{
    g_mutex_lock(&report_lock);
    bool running = report.state == CALIBRATE_RUNNING;
    g_mutex_unlock(&report_lock);
    if (!running)
        return false;
    cancel_asked.store(true);
    return true;
}

bool calibrate_discard(void)
{
    g_mutex_lock(&report_lock);
    bool running = report.state == CALIBRATE_RUNNING;
    if (!running)
        report = CalibrateReport{};
    g_mutex_unlock(&report_lock);
    return !running;
}

void calibrate_note_accepted(void)
{
    g_mutex_lock(&report_lock);
    report.accepted = true;
    g_mutex_unlock(&report_lock);
}

void calibrate_get_report(CalibrateReport *out)
{
    g_mutex_lock(&report_lock);
    *out = report;
    gint64 began = report_began;
    g_mutex_unlock(&report_lock);
    if (out->state == CALIBRATE_RUNNING && began > 0)
        out->seconds = static_cast<double>(g_get_monotonic_time() - began) / G_USEC_PER_SEC;
}

bool calibrate_picture(int channel, std::string *jpeg, int *step)
{
    if (channel != 1 && channel != 2)
        return false;
    g_mutex_lock(&report_lock);
    *jpeg = pictures[channel - 1];
    *step = pictures_step;
    g_mutex_unlock(&report_lock);
    return !jpeg->empty();
}

bool calibrate_snapshot_path_valid(const char *path, std::string *why)
{
    std::string_view p = path != nullptr ? path : "";
    if (p.empty() || p[0] != '/') {
        *why = "a path on the camera's own server starts with /";
        return false;
    }
    if (p.size() > MAX_PATH) {
        *why = "at most " + std::to_string(MAX_PATH) + " characters";
        return false;
    }
    for (char c : p) {
        if (c <= ' ' || c >= 0x7f) {
            *why = "printable characters only, no spaces";
            return false;
        }
    }
    if (p.find("{camera}") == std::string_view::npos) {
        *why = "{camera} stands for the channel";
        return false;
    }
    return true;
}

bool calibrate_set_snapshot_path(const char *path)
{
    std::string why;
    const char *p = path != nullptr && *path != '\0' ? path : CALIBRATE_DEFAULT_SNAPSHOT_PATH;
    if (!calibrate_snapshot_path_valid(p, &why)) {
        camera_log(LOG_ERR, "SnapshotPath \"%s\" is no snapshot path (%s): the path in force stays",
                   camera_text_escape(p).c_str(), why.c_str());
        return false;
    }
    g_mutex_lock(&report_lock);
    snapshot_path = p;
    g_mutex_unlock(&report_lock);
    camera_log(LOG_INFO, "Got new snapshot path %s", camera_text_escape(p).c_str());
    return true;
}

std::string calibrate_snapshot_path(void)
{
    g_mutex_lock(&report_lock);
    std::string p = snapshot_path;
    g_mutex_unlock(&report_lock);
    return p;
}

/* ---- The run: poll thread ---- */

bool calibrate_pending(void)
{
    return run_asked.load();
}

static bool calibrate_stopping(void)
{
    return cancel_asked.load() || ptz_client_abandoning();
}

static void calibrate_publish(const std::vector<CalibratePoint> &points, int step, int steps)
{
    g_mutex_lock(&report_lock);
    report.points = points;
    report.step = step;
    report.steps = steps;
    g_mutex_unlock(&report_lock);
    ptz_status_note_calibrating(step, steps);
}

/* Commands the lenses to (visual, thermal) and waits until both stand. */
static Measured calibrate_settle(int visual, int thermal)
{
    Measured m;
    const int target[2] = {std::clamp(visual, ZOOM_MIN, ZOOM_MAX),
                           std::clamp(thermal, ZOOM_MIN, ZOOM_MAX)};
    for (int ch = 0; ch < 2; ch++) {
        int reading = ch == 0 ? run.visual : run.thermal;
        if (run.commanded[ch] == target[ch] && reading == target[ch])
            continue;
        if (!ptz_calib_command(ch + 1, target[ch])) {
            m.stop = calibrate_stopping();
            m.why = ch == 0 ? "the visual zoom command was refused"
                            : "the thermal zoom command was refused";
            return m;
        }
        run.commanded[ch] = target[ch];
    }
    gint64 limit = g_get_monotonic_time() + SETTLE_LIMIT_US;
    int last[2] = {-2, -2};
    int still[2] = {0, 0};
    for (;;) {
        ptz_client_pause(SETTLE_STEP_US);
        if (calibrate_stopping()) {
            m.stop = true;
            return m;
        }
        int now[2] = {-1, -1};
        if (!ptz_calib_read(&now[0], &now[1])) {
            m.stop = true;
            return m;
        }
        if (now[0] > 0)
            run.visual = now[0];
        if (now[1] > 0)
            run.thermal = now[1];
        bool settled = now[0] > 0 && now[1] > 0;
        for (int ch = 0; ch < 2; ch++) {
            still[ch] = now[ch] == last[ch] ? still[ch] + 1 : 0;
            last[ch] = now[ch];
            settled =
                settled && still[ch] >= 1 && (now[ch] == target[ch] || still[ch] >= STILL_READS);
        }
        if (settled)
            break;
        if (g_get_monotonic_time() > limit) {
            m.why = now[0] <= 0 || now[1] <= 0            ? "the zooms could not be read"
                    : still[0] < 1 || now[0] != target[0] ? "the visual lens does not settle"
                                                          : "the thermal lens does not settle";
            return m;
        }
    }
    // A lens may stop a step short of its command; one that stands far from it does not move.
    for (int ch = 0; ch < 2; ch++) {
        int reading = ch == 0 ? run.visual : run.thermal;
        if (std::abs(reading - target[ch]) > SHORT_OF_COMMAND) {
            m.why = std::string(ch == 0 ? "the visual" : "the thermal") + " lens stands at " +
                    std::to_string(reading) + ", short of its command " +
                    std::to_string(target[ch]);
            return m;
        }
    }
    m.ok = true;
    m.visual = run.visual;
    m.thermal = run.thermal;
    return m;
}

/* One snapshot of a channel, decoded; false with a reason. */
static bool calibrate_snapshot(int channel, std::string *jpeg, ScalePicture *picture,
                               std::string *why)
{
    std::string path = run.path;
    size_t at = path.find("{camera}");
    path.replace(at, 8, std::to_string(channel));
    PtzFetch f = ptz_calib_fetch(path);
    if (!f.ok) {
        *why = std::string(channel == 1 ? "the visual" : "the thermal") +
               " snapshot was refused (" + f.why + ")";
        return false;
    }
    std::string decode_why;
    const auto *bytes = reinterpret_cast<const unsigned char *>(f.body.data());
    if (!scale_decode_jpeg({bytes, f.body.size()}, DECODE_WIDTH, *picture, &decode_why)) {
        *why = std::string(channel == 1 ? "the visual" : "the thermal") +
               " snapshot is no picture (" + decode_why + ")";
        return false;
    }
    *jpeg = std::move(f.body);
    return true;
}

/* The lenses to (visual, thermal), both pictures, their ratio. */
static Measured calibrate_measure(int visual, int thermal, int step)
{
    Measured m = calibrate_settle(visual, thermal);
    if (!m.ok)
        return m;
    // A camera's snapshot may show the frame before the last one: one more reading's wait.
    ptz_client_pause(SETTLE_STEP_US);
    std::string jpeg[2];
    ScalePicture picture[2];
    for (int ch = 0; ch < 2; ch++) {
        if (calibrate_stopping()) {
            m.ok = false;
            m.stop = true;
            return m;
        }
        if (!calibrate_snapshot(ch + 1, &jpeg[ch], &picture[ch], &m.why)) {
            m.ok = false;
            m.stop = calibrate_stopping();
            return m;
        }
    }
    g_mutex_lock(&report_lock);
    pictures[0] = std::move(jpeg[0]);
    pictures[1] = std::move(jpeg[1]);
    pictures_step = step;
    g_mutex_unlock(&report_lock);
    ScaleResult r = scale_measure(picture[0], picture[1]);
    if (!r.ok || !(r.ratio > 0)) {
        m.ok = false;
        m.why = r.why.empty() ? "the pictures do not match" : r.why;
        return m;
    }
    m.log_ratio = std::log(r.ratio);
    return m;
}

/* Moves one lens (the other stands at `fixed`) until the views match. `thermal_moves` says which
 * lens moves; `first`, when given, is a measurement taken already at `start`. The ratio falls as
 * the thermal zoom rises and rises with the visual zoom. */
static Found calibrate_search(bool thermal_moves, int fixed, int start, int step,
                              const Measured *first)
{
    Found f;
    double &slope = thermal_moves ? run.thermal_slope : run.visual_slope;
    int at = std::clamp(start, ZOOM_MIN, ZOOM_MAX);
    // The bracket: where the ratio was found above 1 and where below.
    std::optional<int> above, below;
    std::optional<std::pair<int, double>> previous;
    std::optional<Measured> best; // the measurement nearest a match
    for (int move = 0; move < MOVES_PER_POINT; move++) {
        Measured m = move == 0 && first != nullptr
                         ? *first
                         : (thermal_moves ? calibrate_measure(fixed, at, step)
                                          : calibrate_measure(at, fixed, step));
        f.moves++;
        if (m.stop) {
            f.stop = true;
            return f;
        }
        if (!m.ok) {
            f.why = m.why;
            f.visual = thermal_moves ? fixed : at;
            f.thermal = thermal_moves ? at : fixed;
            break;
        }
        int pos = thermal_moves ? m.thermal : m.visual;
        if (!best || std::fabs(m.log_ratio) < std::fabs(best->log_ratio))
            best = m;
        if (std::fabs(m.log_ratio) < MATCH_TOLERANCE)
            break;
        // A ratio above 1 (the thermal view wider) asks for more thermal zoom or less visual.
        bool up = (m.log_ratio > 0) == thermal_moves;
        (up ? below : above) = pos; // the answer lies beyond pos in that direction
        if (previous && previous->first != pos) {
            double s = (m.log_ratio - previous->second) / (pos - previous->first);
            if (std::isfinite(s) && (thermal_moves ? s < 0 : s > 0))
                slope = s;
        }
        previous = {pos, m.log_ratio};
        int next = static_cast<int>(std::lround(pos - m.log_ratio / slope));
        int lo = below.value_or(ZOOM_MIN - 1), hi = above.value_or(ZOOM_MAX + 1);
        if (below && above && (next <= lo || next >= hi))
            next = (lo + hi) / 2;
        next = std::clamp(next, ZOOM_MIN, ZOOM_MAX);
        if (next == pos) {
            // At the lens's end, or the bracket closed on one step: nothing nearer to try.
            f.at_range_end = pos == ZOOM_MIN || pos == ZOOM_MAX;
            break;
        }
        at = next;
    }
    if (best) {
        f.ok = true;
        f.visual = best->visual;
        f.thermal = best->thermal;
        f.log_ratio = best->log_ratio;
    }
    return f;
}

/* Records a search's end as a point (or a check) of the report. */
static CalibratePoint calibrate_point(const Found &f, bool check)
{
    CalibratePoint p;
    p.check = check;
    p.visual = f.visual;
    p.thermal = f.thermal;
    p.moves = f.moves;
    if (!f.ok) {
        p.skipped = f.why.empty() ? "the pictures do not match" : f.why;
        return p;
    }
    p.has_after = true;
    p.after = (std::exp(f.log_ratio) - 1) * 100;
    if (!check && std::fabs(f.log_ratio) > USABLE_MISMATCH)
        p.skipped = "the views stay " + percent_text(f.log_ratio) + " apart";
    return p;
}

/* A point of the proposed curve: measured as a match, not a check. */
static bool calibrate_in_curve(const CalibratePoint &p)
{
    return !p.check && p.skipped.empty();
}

/* The curve of the points used, visual rising, thermal never falling. */
static std::vector<CurvePoint> calibrate_curve(const std::vector<CalibratePoint> &points)
{
    std::map<int, int> by_visual;
    for (const CalibratePoint &p : points)
        if (calibrate_in_curve(p))
            by_visual[p.visual] = p.thermal;
    std::vector<CurvePoint> curve;
    for (auto [v, t] : by_visual) {
        if (!curve.empty())
            t = std::max(t, curve.back().thermal);
        curve.push_back({v, std::clamp(t, ZOOM_MIN, ZOOM_MAX)});
    }
    return curve;
}

/* The most common reason of the points skipped. */
static std::string calibrate_main_reason(const std::vector<CalibratePoint> &points)
{
    std::map<std::string, int> count;
    for (const CalibratePoint &p : points)
        if (!p.skipped.empty())
            count[p.skipped]++;
    std::string reason;
    int most = 0;
    for (const auto &[why, n] : count)
        if (n > most) {
            most = n;
            reason = why;
        }
    return reason;
}

/* The end of the range where the thermal lens at `thermal_end` matches: the visual lens moves;
 * where it reaches its own end first, the thermal lens moves there instead. */
static Found calibrate_find_end(int thermal_end, int visual_start, int step)
{
    Found f = calibrate_search(false, thermal_end, visual_start, step, nullptr);
    if (f.stop || !f.ok || !f.at_range_end || std::fabs(f.log_ratio) < MATCH_TOLERANCE)
        return f;
    int moves = f.moves;
    Found g = calibrate_search(true, f.visual, thermal_end, step, nullptr);
    g.moves += moves;
    return g;
}

/* The view's mismatch at the mapping in force, measured; for the before and after plot. */
static void calibrate_measure_before(CalibratePoint &p, int step)
{
    if (!p.skipped.empty())
        return;
    int t = ptz_calib_target(p.visual);
    if (t == p.thermal) {
        p.has_before = true;
        p.before = p.after;
        return;
    }
    Measured m = calibrate_measure(p.visual, t, step);
    p.moves++;
    if (m.ok) {
        p.has_before = true;
        p.before = (std::exp(m.log_ratio) - 1) * 100;
    }
}

/* Linear between two points, as curve_map does. */
static int calibrate_between(const CalibratePoint &a, const CalibratePoint &b, int v)
{
    CurvePoint pts[2] = {{a.visual, a.thermal}, {b.visual, b.thermal}};
    return curve_map(pts, v);
}

/* The run's body; returns the reason of a failure, "" when a curve is proposed, or nothing when it
 * was cancelled or stopped. */
static std::optional<std::string> calibrate_body(std::vector<CalibratePoint> &points)
{
    int first = 0, last = 0;
    ptz_calib_mapping_ends(&first, &last);
    int steps = 2 + FIRST_POINTS + FIRST_POINTS + 1;
    int step = 1;
    calibrate_publish(points, step, steps);

    // The ends of the range where the thermal lens can match.
    Found low = calibrate_find_end(ZOOM_MIN, first, step);
    if (low.stop)
        return std::nullopt;
    points.push_back(calibrate_point(low, false));
    calibrate_measure_before(points.back(), step);
    if (calibrate_stopping())
        return std::nullopt;
    calibrate_publish(points, ++step, steps);
    Found high = calibrate_find_end(ZOOM_MAX, std::max(last, low.visual + 1), step);
    if (high.stop)
        return std::nullopt;
    points.push_back(calibrate_point(high, false));
    calibrate_measure_before(points.back(), step);
    if (calibrate_stopping())
        return std::nullopt;
    for (int end = 0; end < 2; end++)
        if (!points[end].skipped.empty())
            return "the end of the range where the thermal lens " +
                   std::string(end == 0 ? "is widest" : "is narrowest") +
                   " could not be measured: " + points[end].skipped;
    if (high.visual - low.visual < 2 * (FIRST_POINTS + 1))
        return "the two ends of the range were found at visual zooms " +
               std::to_string(low.visual) + " and " + std::to_string(high.visual) +
               ": the thermal lens matches nowhere between them";

    // Points spread evenly between the ends, each found from the mapping in force (the first
    // measurement there is the before).
    for (int i = 1; i <= FIRST_POINTS; i++) {
        calibrate_publish(points, ++step, steps);
        int v = low.visual + (high.visual - low.visual) * i / (FIRST_POINTS + 1);
        int t = ptz_calib_target(v);
        Measured m = calibrate_measure(v, t, step);
        if (m.stop)
            return std::nullopt;
        Found f = calibrate_search(true, v, t, step, &m);
        if (f.stop)
            return std::nullopt;
        CalibratePoint p = calibrate_point(f, false);
        if (m.ok) {
            p.has_before = true;
            p.before = (std::exp(m.log_ratio) - 1) * 100;
        }
        points.push_back(p);
    }

    // Checks half-way between neighbouring points; one that is off becomes a point.
    auto curve_points = [&] {
        std::vector<const CalibratePoint *> used;
        for (const CalibratePoint &p : points)
            if (calibrate_in_curve(p))
                used.push_back(&p);
        std::sort(used.begin(), used.end(),
                  [](const auto *a, const auto *b) { return a->visual < b->visual; });
        return used;
    };
    std::vector<std::pair<int, int>> queue; // visual zooms of a segment's two points
    {
        auto used = curve_points();
        for (size_t i = 0; i + 1 < used.size(); i++)
            queue.emplace_back(used[i]->visual, used[i + 1]->visual);
    }
    steps = step + static_cast<int>(queue.size());
    for (size_t q = 0; q < queue.size(); q++) {
        if (g_get_monotonic_time() - run.began > RUN_BUDGET_US)
            break;
        auto [va, vb] = queue[q];
        if (vb - va < 4)
            continue;
        const CalibratePoint *a = nullptr, *b = nullptr;
        for (const CalibratePoint *p : curve_points()) {
            if (p->visual == va)
                a = p;
            if (p->visual == vb)
                b = p;
        }
        if (a == nullptr || b == nullptr)
            continue;
        calibrate_publish(points, ++step, steps);
        int v = (va + vb) / 2;
        int t = calibrate_between(*a, *b, v);
        Measured m = calibrate_measure(v, t, step);
        if (m.stop)
            return std::nullopt;
        Found check;
        check.ok = m.ok;
        check.visual = m.ok ? m.visual : v;
        check.thermal = m.ok ? m.thermal : t;
        check.log_ratio = m.log_ratio;
        check.moves = 1;
        check.why = m.why;
        CalibratePoint c = calibrate_point(check, true);
        bool off = m.ok && std::fabs(m.log_ratio) > CHECK_TOLERANCE;
        if (!off || curve_points().size() >= CURVE_MAX_POINTS) {
            points.push_back(c);
            continue;
        }
        Found f = calibrate_search(true, v, t, step, &m);
        if (f.stop)
            return std::nullopt;
        // No before here: the check measured the curve so far, not the mapping in force.
        CalibratePoint p = calibrate_point(f, false);
        points.push_back(p);
        if (p.skipped.empty()) {
            queue.emplace_back(va, p.visual);
            queue.emplace_back(p.visual, vb);
            steps += 2;
        }
        steps = std::max(steps, step);
    }
    steps = step;

    std::vector<CurvePoint> curve = calibrate_curve(points);
    size_t used = curve.size();
    size_t measured = 0;
    for (const CalibratePoint &p : points)
        if (!p.check)
            measured++;
    if (used < MIN_GOOD_POINTS)
        return "the pictures could tell only " + std::to_string(used) + " of " +
               std::to_string(measured) + " points: " + calibrate_main_reason(points);
    g_mutex_lock(&report_lock);
    report.proposed = curve;
    g_mutex_unlock(&report_lock);
    calibrate_publish(points, step, steps);
    return "";
}

void calibrate_run(void)
{
    run_asked.store(false);
    run = Run{};
    run.began = g_get_monotonic_time();
    run.path = calibrate_snapshot_path();
    g_mutex_lock(&report_lock);
    report_began = run.began;
    g_mutex_unlock(&report_lock);
    // Where the zooms stand now: they go back there at the end.
    int v0 = -1, t0 = -1;
    if (!ptz_calib_read(&v0, &t0))
        return;
    run.visual = v0;
    run.thermal = t0;
    camera_log(LOG_INFO, "Calibration begins: visual zoom %d, thermal zoom %d", v0, t0);

    std::vector<CalibratePoint> points;
    std::optional<std::string> failure;
    if (v0 <= 0 || t0 <= 0)
        failure = "the zooms could not be read";
    else
        failure = calibrate_body(points);
    if (ptz_client_abandoning())
        return; // the program stops: nothing more is sent

    // Back where the visual zoom was; the thermal zoom too, which following then takes over.
    if (v0 > 0) {
        ptz_calib_command(1, v0);
        if (t0 > 0)
            ptz_calib_command(2, t0);
    }
    ptz_calib_done();
    double seconds = static_cast<double>(g_get_monotonic_time() - run.began) / G_USEC_PER_SEC;
    // Before the report says the run is over: a run asked for once it says so starts afresh.
    cancel_asked.store(false);
    ptz_status_note_calibrating(0, 0);

    g_mutex_lock(&report_lock);
    report.points = points;
    report.seconds = seconds;
    if (!failure) {
        report.state = CALIBRATE_IDLE;
        report.reason = "cancelled";
        report.proposed.clear();
    } else if (failure->empty()) {
        report.state = CALIBRATE_DONE;
    } else {
        report.state = CALIBRATE_FAILED;
        report.reason = *failure;
        report.proposed.clear();
    }
    std::vector<CurvePoint> proposed = report.proposed;
    g_mutex_unlock(&report_lock);

    if (!failure)
        camera_log(LOG_INFO, "Calibration cancelled after %.0f s: the visual zoom goes back to %d",
                   seconds, v0);
    else if (failure->empty())
        camera_log(LOG_INFO, "Calibration done in %.0f s: proposed curve %s", seconds,
                   curve_format(proposed).c_str());
    else
        camera_log(LOG_WARNING, "Calibration failed after %.0f s: %s", seconds,
                   camera_text_escapeControls(failure->c_str()).c_str());
}
