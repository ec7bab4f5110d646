/* Zoom synchronisation: the window and the curve, the tick, the mapping and the reading of a
 * position reply. The PTZ client (ptz_client.cpp) sends the requests; the status (ptz_status.cpp)
 * judges what they say about the interface.
 *
 * Threads: the setters and getters run on the main thread; ptz_init and ptz_zoom_sync on the
 * poll thread, one after the other. The settings lock guards the window and the curve; the poll
 * thread holds it only while it copies them, never during a request. The pause is two atomics the
 * main thread writes and the tick reads. The readings cache is the poll thread's own and needs no
 * lock.
 *
 * Names: the module's functions are ptz_ and a verb in lower case, words joined by underscores;
 * the position query and the zoom command keep the names they are known by elsewhere,
 * get_zoom_position and set_thermal_zoom.
 */
#include "ptz.h"
#include "ptz_client.h"
#include "ptz_private.h"
#include "ptz_status.h"

#include "camera/camera_text.h"

#include <glib.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

constexpr const char *PTZ_URL = "http://127.0.0.1:80/vorda-cgi/com/ptz.cgi";
constexpr size_t MAX_BODY = 64 * 1024;   // position replies are a few hundred bytes
constexpr size_t MAX_OUTPUT = 64 * 1024; // of a zoom command's reply, written to standard output
constexpr int THERMAL_MAX = 9999;
constexpr int ZOOM_FIELD = 3; // the zoom's place in either reply: converted when this many are
constexpr gint64 COMMAND_PAUSE_US = 10000; // before each zoom command: fixed, not a tuning knob

/* A curve held by value: the tick copies it under the settings lock without allocating. */
struct CurveCopy {
    std::array<CurvePoint, CURVE_MAX_POINTS> points{};
    size_t count = 0; // 0: the window maps

    std::span<const CurvePoint> view() const { return {points.data(), count}; }
};

/* scanf-style matching of one reply; each step returns false where scanf would stop. */
/* White space as the C library's isspace has it in the C locale; GLib's leaves out \v. */
constexpr bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

struct Scanner {
    const std::string &text;
    size_t pos = 0;

    void skipSpace()
    {
        while (pos < text.size() && is_space(text[pos]))
            pos++;
    }
    bool literal(const char *lit)
    {
        for (; *lit != '\0'; lit++) {
            if (*lit == '\n') {
                skipSpace();
            } else if (pos < text.size() && text[pos] == *lit) {
                pos++;
            } else {
                return false;
            }
        }
        return true;
    }
    bool number()
    {
        skipSpace();
        if (pos >= text.size())
            return false;
        char *end = nullptr;
        (void)strtof(text.c_str() + pos, &end);
        size_t used = static_cast<size_t>(end - (text.c_str() + pos));
        if (used == 0)
            return false;
        pos += used;
        return true;
    }
    bool integer(int *out)
    {
        skipSpace();
        size_t p = pos;
        bool neg = false;
        if (p < text.size() && (text[p] == '+' || text[p] == '-'))
            neg = text[p++] == '-';
        size_t digits = p;
        long long v = 0;
        while (p < text.size() && g_ascii_isdigit(text[p])) {
            if (v <= INT_MAX) // saturate instead of overflowing
                v = v * 10 + (text[p] - '0');
            p++;
        }
        if (p == digits)
            return false;
        pos = p;
        v = neg ? -v : v;
        if (out != nullptr)
            *out = static_cast<int>(v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : v));
        return true;
    }
    bool word()
    {
        skipSpace();
        size_t start = pos;
        while (pos < text.size() && !is_space(text[pos]))
            pos++;
        return pos > start;
    }
};

enum class Item { Number, Zoom, Int, Word };
struct Field {
    const char *literal;
    Item item;
};

constexpr Field VISUAL_FORMAT[] = {{"pan=", Item::Number},       {"\ntilt=", Item::Number},
                                   {"\nzoom=", Item::Zoom},      {"\nfocus=", Item::Int},
                                   {"\nbrightness=", Item::Int}, {"\nautofocus=", Item::Word},
                                   {"\nautoiris=", Item::Word}};
constexpr Field THERMAL_FORMAT[] = {{"pan=", Item::Number},
                                    {"\ntilt=", Item::Number},
                                    {"\nzoom=", Item::Zoom},
                                    {"\niris=", Item::Int},
                                    {"\nfocus=", Item::Int}};

} // namespace

/* ---- The window and the curve: written on the main thread, guarded by settings_lock ---- */

static GMutex settings_lock;
static int zoom_start = 880;
static int zoom_end = 2900;
static CurveCopy zoom_curve;

/* ---- The pause: written on the main thread, read by the tick ---- */

static std::atomic<bool> follow_paused{false};
// Resumes so far. A resume counts before the pause is lifted, so that a tick that finds following
// on also finds the resume that turned it on.
static std::atomic<unsigned> resumes{0};

/* ---- The poll thread's own state: no lock ---- */

/* Readings cache: written by ptz_init, then only by ticks. */
static int cur_vis_pos = 1;
static int cur_therm_pos = 1;

static unsigned resumes_seen = 0;
// A resume came: the thermal zoom is brought to the target of the visual zoom even though that did
// not move. Owed until the thermal zoom was found at that target or a command for it accepted.
static bool follow_owed = false;

static std::string position_body; // its capacity serves every query

/* ---- Settings ---- */

void ptz_set_zoom_endpoints(int startz, int endz)
{
    g_mutex_lock(&settings_lock);
    zoom_end = endz;
    zoom_start = startz;
    g_mutex_unlock(&settings_lock);
    camera_log(LOG_INFO, "Got new PTZ endpoints %d, %d", startz, endz);
}

void ptz_set_zoom_curve(std::span<const CurvePoint> points)
{
    // curve_parse holds a curve to its bounds; anything else is a caller's fault, not a curve.
    g_return_if_fail(points.empty() ||
                     (points.size() >= CURVE_MIN_POINTS && points.size() <= CURVE_MAX_POINTS));
    CurveCopy curve;
    std::copy(points.begin(), points.end(), curve.points.begin());
    curve.count = points.size();
    g_mutex_lock(&settings_lock);
    bool had_curve = zoom_curve.count > 0;
    zoom_curve = curve;
    g_mutex_unlock(&settings_lock);
    if (points.empty())
        camera_log(LOG_INFO, had_curve ? "Zoom curve cleared: the window maps the zoom"
                                       : "No zoom curve: the window maps the zoom");
    else
        camera_log(LOG_INFO, "Got new zoom curve: %s", curve_format(points).c_str());
}

void ptz_set_paused(bool paused)
{
    if (follow_paused.load() == paused)
        return; // the same value reported again: nothing changes, nothing is logged
    if (paused) {
        follow_paused.store(true);
    } else {
        resumes.fetch_add(1);
        follow_paused.store(false);
    }
    ptz_status_note_paused(paused);
    camera_log(LOG_INFO, paused ? "Following paused: the thermal zoom is left alone until "
                                  "following resumes"
                                : "Following resumed: the thermal zoom follows the visual zoom "
                                  "from the next tick");
}

void ptz_set_username(const char *user)
{
    ptz_client_set_username(user);
    // Only the main thread replaces it, and this is the main thread.
    camera_log(LOG_INFO, "Got new PTZ username %s",
               camera_text_escapeControls(ptz_client_username()).c_str());
}

void ptz_set_password(const char *pass)
{
    ptz_client_set_password(pass);
    camera_log(LOG_INFO, "Got new PTZ password *****");
}

const char *ptz_get_username(void)
{
    return ptz_client_username();
}

const char *ptz_get_password(void)
{
    return ptz_client_password();
}

/* The window's ends and the curve, in one holding of the lock. */
static void ptz_copy_mapping(int *start, int *end, CurveCopy *curve)
{
    g_mutex_lock(&settings_lock);
    *start = zoom_start;
    *end = zoom_end;
    *curve = zoom_curve;
    g_mutex_unlock(&settings_lock);
}

/* ---- Mapping and parsing ---- */

int ptz_map_zoom(int v, int s, int e)
{
    int c = e < v ? e : (v < s ? s : v);
    float num = static_cast<float>(c) - static_cast<float>(s);
    float den = static_cast<float>(static_cast<long long>(e) - s);
    // Single precision, dividing first: exact arithmetic gives other targets for some zooms.
    float target = roundf(num / den * 9999.0f);
    if (!(target >= 1.0f)) // also an empty window, whose quotient is not a number
        return 1;
    if (target > static_cast<float>(THERMAL_MAX))
        return THERMAL_MAX;
    return static_cast<int>(target);
}

int ptz_target_zoom(int v, int s, int e, std::span<const CurvePoint> curve)
{
    return curve.empty() ? ptz_map_zoom(v, s, e) : curve_map(curve, v);
}

/* The parse itself, on a text that is already terminated (strtof reads it). */
static int ptz_parse_position_text(int video_channel, const std::string &text, int *zoom)
{
    Scanner in{text};
    auto parse = [&](const auto &format) {
        int count = 0;
        for (const Field &f : format) {
            if (!in.literal(f.literal))
                break;
            bool ok = f.item == Item::Number ? in.number()
                      : f.item == Item::Zoom ? in.integer(zoom)
                      : f.item == Item::Int  ? in.integer(nullptr)
                                             : in.word();
            if (!ok)
                break;
            count++;
        }
        return count;
    };
    return video_channel == 1 ? parse(VISUAL_FORMAT) : parse(THERMAL_FORMAT);
}

int ptz_parse_position(int video_channel, std::string_view body, int *zoom)
{
    return ptz_parse_position_text(video_channel, std::string(body), zoom);
}

/* ---- Requests ---- */

/* A reply collected whole, up to `cap` bytes: past it the transfer aborts (what arrived so far of
 * a position reply is parsed and fails; a snapshot is refused). */
template <size_t cap>
static size_t ptz_collect_body(char *data, size_t size, size_t count, void *user)
{
    auto *body = static_cast<std::string *>(user);
    size_t n = size * count;
    if (body->size() + n > cap)
        return 0;
    body->append(data, n);
    return n;
}

/* The first MAX_OUTPUT bytes go to standard output; the rest is read and dropped. */
static size_t ptz_print_body(char *data, size_t size, size_t count, void *user)
{
    auto *written = static_cast<size_t *>(user);
    size_t n = size * count;
    size_t take = std::min(n, MAX_OUTPUT - *written);
    if (take > 0)
        *written += fwrite(data, 1, take, stdout);
    return n;
}

static void ptz_clear_body(void *data)
{
    static_cast<std::string *>(data)->clear();
}

static void ptz_clear_count(void *data)
{
    *static_cast<size_t *>(data) = 0;
}

/* The position queries' addresses, made once; poll thread only. */
static const char *ptz_position_url(int video_channel)
{
    static const std::string urls[] = {std::string(PTZ_URL) + "?query=position&camera=1",
                                       std::string(PTZ_URL) + "?query=position&camera=2"};
    return urls[video_channel == 1 ? 0 : 1].c_str();
}

/* The position query. -1 when there is no valid reading. A reading comes from a whole transfer
 * with a 2xx status whose zoom field converted, the fields after it there or not; a reply cut
 * off by its connection, even inside its zoom value, or an error status is no reading, so that
 * it never moves the thermal zoom. A request that could not be made has no body to parse: it is
 * reported as such, not as a reply. A request not sent because a wait is in force is no reading
 * at all and logs nothing. Its outcome goes into the tick's verdict. */
static int get_zoom_position(int video_channel, PtzVerdict *verdict)
{
    PtzExchange x = ptz_client_get(ptz_position_url(video_channel),
                                   {ptz_collect_body<MAX_BODY>, &position_body, ptz_clear_body});
    if (x.abandoned || x.skipped)
        return -1;
    if (x.result == CURLE_FAILED_INIT) {
        if (!x.stale)
            ptz_status_note_outcome(verdict, ptz_client_outcome(x, false, ""));
        return -1;
    }
    int zoom = -1;
    int fields = ptz_parse_position_text(video_channel, position_body, &zoom);
    bool converted = fields >= ZOOM_FIELD;
    bool whole = x.result == CURLE_OK && x.http >= 200 && x.http < 300 && !x.head_cut;
    if (x.stale)
        return whole && converted ? zoom : -1;
    PtzOutcome o = ptz_client_outcome(x, converted, position_body);
    o.query = true;
    ptz_status_note_outcome(verdict, o);
    if (!whole || !converted)
        return -1;
    ptz_status_note_short_reply(video_channel, fields < (video_channel == 1 ? 7 : 5));
    if (zoom > 0)
        ptz_status_note_reading(video_channel, zoom);
    return zoom;
}

/* A zoom command: 1 when the interface accepted it (HTTP 2xx), else 0. A 403 to it has a cause of
 * its own: the tick sends a command only once both queries answered, so the account may read the
 * zoom but not move it. */
static int ptz_command_zoom(int video_channel, int position, PtzVerdict *verdict)
{
    if (position < 1)
        position = 1;
    std::string url = std::string(PTZ_URL) + "?zoom=" + std::to_string(position) +
                      "&camera=" + std::to_string(video_channel);
    ptz_client_pause(COMMAND_PAUSE_US);
    if (ptz_client_abandoning())
        return 0;
    size_t written = 0;
    PtzExchange x = ptz_client_get(url.c_str(), {ptz_print_body, &written, ptz_clear_count});
    fflush(stdout);
    if (x.abandoned || x.skipped)
        return 0;
    PtzOutcome o = ptz_client_outcome(x, true, "");
    if (o.cause == "http-403") {
        o.cause = "readonly";
        o.line = "PTZ interface answers HTTP 403 to zoom commands while it answers position "
                 "queries: the account may read the zoom but not move it";
    }
    if (!x.stale)
        ptz_status_note_outcome(verdict, o);
    if (!o.cause.empty())
        return 0;
    if (video_channel == 2)
        ptz_status_note_command();
    return 1;
}

/* The zoom command for channel 2. */
static int set_thermal_zoom(int position, PtzVerdict *verdict)
{
    return ptz_command_zoom(2, position, verdict);
}

/* ---- Start and tick ---- */

/* Queries channel 1, then channel 2. False when the stop abandoned them: those are no readings,
 * and *vis and *therm stay as they were. */
static bool ptz_read_both(int *vis, int *therm, PtzVerdict *verdict)
{
    int v = get_zoom_position(1, verdict);
    int t = get_zoom_position(2, verdict);
    if (ptz_client_abandoning())
        return false;
    *vis = v;
    *therm = t;
    return true;
}

void ptz_init(void)
{
    PtzVerdict verdict;
    if (!ptz_read_both(&cur_vis_pos, &cur_therm_pos, &verdict))
        return;
    ptz_status_judge(verdict);
    camera_log(LOG_INFO, "Initializing PTZ library. Visual Zoom: %d, Thermal Zoom: %d", cur_vis_pos,
               cur_therm_pos);
}

/* The tick's requests: what it found (the caches) and its verdict. */
static PtzVerdict ptz_tick(void)
{
    PtzVerdict verdict;
    bool resync = cur_vis_pos <= 0 || cur_therm_pos <= 0;
    int new_vis_pos = -1, new_therm_pos = -1;
    if (!ptz_read_both(&new_vis_pos, &new_therm_pos, &verdict))
        return verdict;
    bool paused = follow_paused.load(); // before the resumes: see resumes
    unsigned resumed = resumes.load();
    if (resumed != resumes_seen) {
        resumes_seen = resumed;
        follow_owed = true;
    }
    if (resync) {
        if (cur_vis_pos <= 0) { // never read: taken as it is, without a command
            cur_vis_pos = new_vis_pos;
            cur_therm_pos = new_therm_pos;
            return verdict;
        }
        cur_therm_pos = new_therm_pos; // the visual zoom read before stays the one to compare
    }
    if (paused) // read, never commanded
        return verdict;
    if (new_therm_pos <= 0 || new_vis_pos <= 0 || (new_vis_pos == cur_vis_pos && !follow_owed))
        return verdict;

    int s = 0, e = 0;
    CurveCopy curve;
    ptz_copy_mapping(&s, &e, &curve);
    int new_thermal_position = ptz_target_zoom(new_vis_pos, s, e, curve.view());
    ptz_status_note_target(new_thermal_position);

    int fresh = get_zoom_position(2, &verdict);
    if (fresh > 0) {
        cur_therm_pos = fresh;
        // A pause that came during the fresh query stops the command.
        if (new_thermal_position == fresh ||
            (!follow_paused.load() && set_thermal_zoom(new_thermal_position, &verdict) == 1)) {
            cur_vis_pos = new_vis_pos;
            follow_owed = false;
        }
    }
    return verdict;
}

/* A visual zoom counts as taken into account (cur_vis_pos) only once the thermal zoom was found
 * at its target or a command for it was accepted; until then each tick tries again. While
 * following is paused nothing is taken into account; after a resume the visual zoom read counts
 * as a move, moved or not.
 *
 * While a reading is missing the tick re-reads both channels and sends nothing; but a visual
 * zoom read before (the first thermal reading failed, the visual one did not) stays the one
 * taken into account, so that a move made meanwhile is followed once both readings are back.
 * Only a visual zoom never read before is taken without a command. */
void ptz_zoom_sync(void)
{
    PtzVerdict verdict = ptz_tick();
    if (!ptz_client_abandoning()) // an abandoned tick says nothing about the interface
        ptz_status_note_tick(verdict);
}

/* ---- A calibration run's requests: on the poll thread, between ticks ---- */

bool ptz_calib_read(int *vis, int *therm)
{
    PtzVerdict verdict;
    int v = -1, t = -1;
    if (!ptz_read_both(&v, &t, &verdict))
        return false;
    ptz_status_judge(verdict);
    *vis = v;
    *therm = t;
    return true;
}

bool ptz_calib_command(int video_channel, int position)
{
    PtzVerdict verdict;
    int accepted = ptz_command_zoom(video_channel, position, &verdict);
    if (!ptz_client_abandoning())
        ptz_status_judge(verdict);
    return accepted == 1;
}

PtzFetch ptz_calib_fetch(const std::string &path)
{
    PtzFetch f;
    std::string url = std::string("http://127.0.0.1:80") + path;
    PtzExchange x = ptz_client_get(
        url.c_str(), {ptz_collect_body<PTZ_CALIB_MAX_PICTURE>, &f.body, ptz_clear_body});
    if (x.abandoned || x.skipped) {
        f.why = x.skipped ? "a wait of the PTZ client is in force" : "stopped";
        return f;
    }
    f.ok = x.result == CURLE_OK && x.http >= 200 && x.http < 300 && !x.head_cut;
    if (!f.ok) {
        f.why = x.result == CURLE_WRITE_ERROR ? "a picture larger than 8 MiB"
                : x.http >= 100               ? "HTTP " + std::to_string(x.http)
                                : std::string("no answer (") + curl_easy_strerror(x.result) + ")";
        f.body.clear();
    }
    return f;
}

int ptz_calib_target(int visual)
{
    int s = 0, e = 0;
    CurveCopy curve;
    ptz_copy_mapping(&s, &e, &curve);
    return ptz_target_zoom(visual, s, e, curve.view());
}

void ptz_calib_mapping_ends(int *first, int *last)
{
    int s = 0, e = 0;
    CurveCopy curve;
    ptz_copy_mapping(&s, &e, &curve);
    *first = curve.count > 0 ? curve.points[0].visual : s;
    *last = curve.count > 0 ? curve.points[curve.count - 1].visual : e;
}

void ptz_calib_done(void)
{
    // The next tick brings the thermal zoom to the target of the visual zoom it reads, moved or
    // not, as after a resume; while paused, at the resume.
    follow_owed = true;
}

void ptz_get_cache(int *vis, int *therm)
{
    *vis = cur_vis_pos;
    *therm = cur_therm_pos;
}

void ptz_forget_waits(void)
{
    ptz_client_forget_waits();
}
