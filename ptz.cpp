/* Zoom synchronisation over the device's PTZ web interface.
 *
 * Threads: the setters and getters run on the main thread; ptz_init and ptz_zoom_sync on the
 * poll thread, one after the other. The module's state has three owners, kept apart below: the
 * settings, guarded by the settings lock; the poll thread's own state (the readings cache, the
 * HTTP client and the credentials it holds), which needs no lock; and what the status reply shows,
 * guarded by the status lock. Each lock is held only while its values are copied or replaced,
 * never during a request and never together with another lock. ptz_abandon reaches the poll
 * thread through two atomics.
 *
 * One libcurl handle serves every request, so the connection stays open and the client learns
 * the authentication method once: an idle tick costs two exchanges on the wire. It runs in a
 * multi handle so that ptz_abandon can wake the wait from another thread at once; a flag checked
 * in a progress callback would be seen only about once a second while the interface hangs. The
 * same wake-up ends the pause before a zoom command.
 *
 * A camera's PTZ interface is a CGI run per request on a small, busy processor: the waits are
 * sized for seconds, not for our simulator's milliseconds. The state shown (state, cause, the log
 * lines) is judged once per tick from everything the tick sent, so that one fault is one line. A
 * refused account is tried again only after a pause that doubles up to 5 minutes, because
 * cameras lock an account, for every user of it, after a few refused logins; a 503's
 * Retry-After is honoured the same way. While such a wait is in force a tick sends nothing.
 *
 * Names: the module's functions are ptz_ and a verb in lower case, words joined by underscores;
 * the position query and the zoom command keep the names they are known by elsewhere,
 * get_zoom_position and set_thermal_zoom.
 */
#include "ptz.h"
#include "ptz_private.h"

#include "camera/camera_text.h"

#include <curl/curl.h>
#include <glib.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace
{

constexpr const char *PTZ_URL = "http://127.0.0.1:80/vorda-cgi/com/ptz.cgi";
constexpr long REQUEST_TIMEOUT_MS = 10000; // a CGI under load answers in seconds
constexpr size_t MAX_BODY = 64 * 1024;     // position replies are a few hundred bytes
constexpr size_t MAX_OUTPUT = 64 * 1024;   // of a zoom command's reply, written to standard output
constexpr size_t SHOWN_REPLY = 60;         // bytes of a reply not understood, in its log line
constexpr int WAIT_SLICE_MS = 1000;        // a wake-up ends the wait earlier
constexpr int THERMAL_MAX = 9999;
constexpr gint64 COMMAND_PAUSE_US = 10000; // before each zoom command: fixed, not a tuning knob
constexpr gint64 FIRST_LOGIN_WAIT_US = G_USEC_PER_SEC;   // after a refused login, doubling
constexpr gint64 LONGEST_WAIT_US = 300 * G_USEC_PER_SEC; // for a refused login and Retry-After

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct CurlMultiDeleter {
    void operator()(CURLM *m) const { curl_multi_cleanup(m); }
};

/* A curve held by value: the tick copies it under the settings lock without allocating. */
struct CurveCopy {
    std::array<CurvePoint, CURVE_MAX_POINTS> points{};
    size_t count = 0; // 0: the window maps

    std::span<const CurvePoint> view() const { return {points.data(), count}; }
};

struct Credentials {
    std::optional<std::string> user;
    std::optional<std::string> pass;
    bool operator==(const Credentials &) const = default;
};

/* What one GET brought back. */
struct Exchange {
    bool abandoned = false;              // the stop cut it short: nothing to report
    bool skipped = false;                // not sent: a wait is in force; nothing to report
    bool stale = false;                  // the credentials changed meanwhile: says nothing now
    CURLcode result = CURLE_FAILED_INIT; // also when no transfer could be set up or driven
    long http = 0;
    bool refused = false; // a login refused: HTTP 401, or no answer while the account is refused
    gint64 began = 0;     // monotonic, when it was sent
    const std::optional<std::string> *user = nullptr; // the user name the request carried
};

/* How one request ended. `cause` is empty on success, else the status reply's word for it. */
struct Outcome {
    std::string cause;
    std::string line; // the log line for a failure
    gint64 began = 0; // monotonic, when the request was sent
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

/* ---- The settings: written on the main thread, guarded by settings_lock ---- */

static GMutex settings_lock;
static int zoom_start = 880;
static int zoom_end = 2900;
static CurveCopy zoom_curve;
static std::optional<std::string> username;
static std::optional<std::string> password;
static unsigned credentials_version = 0; // counts changes of either

/* ---- The poll thread's own state: no lock ---- */

/* Readings cache: written by ptz_init, then only by ticks. */
static int cur_vis_pos = 1;
static int cur_therm_pos = 1;

/* The multi handle outlives the easy one, which is never left in it. */
static std::unique_ptr<CURLM, CurlMultiDeleter> multi;
static std::unique_ptr<CURL, CurlDeleter> client;

/* The credentials the handle holds and the settings' version they were copied from. An idle tick
 * copies nothing and hands libcurl nothing new. */
static Credentials client_cred;
static unsigned client_cred_version = 0;
static bool client_cred_set = false;

static std::string position_body; // its capacity serves every query

/* Waits before the next request. A refused account is not tried again before login_due; another
 * account, once the settings hold one, is tried at once. */
static Credentials refused_cred;
static unsigned refusals = 0; // in a row, for refused_cred; 0 when it is not refused
static gint64 login_due = 0;  // monotonic
static gint64 busy_until = 0; // monotonic: a 503's Retry-After
/* The last exchange succeeded with the credentials the handle holds. */
static bool client_proven = false;

/* The tick's verdict so far: its first failure, or success once an exchange succeeded. */
struct Verdict {
    bool judged = false; // an exchange that says something about the interface ended
    std::string cause;
    std::string line;
    gint64 began = 0; // monotonic, when the failing request was sent
};
static Verdict verdict;

/* ---- The stop, from any thread: atomics ---- */

static std::atomic<CURLM *> waker{nullptr}; // the multi handle, once made, for ptz_abandon
static std::atomic<bool> abandoning{false};

/* ---- What the status reply shows: guarded by status_lock ---- */

static GMutex status_lock;
static bool link_failing = false;
static std::string link_cause;                // "" while the last request succeeded
static gint64 link_since = g_get_real_time(); // last change of the reported state or cause
static gint64 failing_since = 0;              // monotonic, when the current failing began
static int last_visual = -1, last_thermal = -1, last_target = 0;
static gint64 retry_wall = 0; // wall clock of the next try while a wait is in force, else 0
static uint64_t tick_count = 0, command_count = 0, failure_count = 0;
static MetricsCause failure_causes[PTZ_FAILURE_CAUSES];
static size_t failure_cause_count = 0;
static uint64_t duration_buckets[METRICS_DURATION_BUCKETS];
static double duration_sum = 0;

/* Set before the poll thread starts, read on it only. */
static PtzLinkListener link_listener = nullptr;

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

void ptz_set_username(const char *user)
{
    g_mutex_lock(&settings_lock);
    username = user;
    credentials_version++;
    g_mutex_unlock(&settings_lock);
    // Only the main thread replaces it, and this is the main thread.
    camera_log(LOG_INFO, "Got new PTZ username %s", camera_text_escape(username->c_str()).c_str());
}

void ptz_set_password(const char *pass)
{
    g_mutex_lock(&settings_lock);
    password = pass;
    credentials_version++;
    g_mutex_unlock(&settings_lock);
    camera_log(LOG_INFO, "Got new PTZ password *****");
}

const char *ptz_get_username(void)
{
    return username ? username->c_str() : nullptr;
}

const char *ptz_get_password(void)
{
    return password ? password->c_str() : nullptr;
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

/* Hands the handle the settings' credentials when they changed since it was last given them.
 * Returns the settings' version they were copied from. */
static unsigned ptz_refresh_credentials(CURL *c)
{
    g_mutex_lock(&settings_lock);
    bool changed = !client_cred_set || client_cred_version != credentials_version;
    if (changed) {
        Credentials now{username, password};
        if (now != client_cred)
            client_proven = false;
        client_cred = std::move(now);
        client_cred_version = credentials_version;
    }
    unsigned version = client_cred_version;
    g_mutex_unlock(&settings_lock);
    if (!changed)
        return version;
    client_cred_set = true;
    const Credentials &cred = client_cred;
    bool with_login = cred.user && !cred.user->empty();
    curl_easy_setopt(c, CURLOPT_USERNAME, with_login ? cred.user->c_str() : nullptr);
    curl_easy_setopt(c, CURLOPT_PASSWORD, with_login && cred.pass ? cred.pass->c_str() : nullptr);
    return version;
}

/* True when the settings no longer hold the credentials the handle was given at `version` (the
 * same text set again is no change). */
static bool ptz_credentials_changed_since(unsigned version)
{
    g_mutex_lock(&settings_lock);
    bool changed = credentials_version != version &&
                   (username != client_cred.user || password != client_cred.pass);
    g_mutex_unlock(&settings_lock);
    return changed;
}

/* ---- Status ---- */

/* The next try's time for the status reply; a tick without a wait touches nothing. */
static void ptz_note_retry(gint64 due_monotonic)
{
    static bool shown = false; // poll thread only
    if (due_monotonic == 0 && !shown)
        return;
    shown = due_monotonic > 0;
    gint64 wall =
        due_monotonic > 0 ? g_get_real_time() + (due_monotonic - g_get_monotonic_time()) : 0;
    g_mutex_lock(&status_lock);
    retry_wall = wall;
    g_mutex_unlock(&status_lock);
}

/* One more failure for its cause; the table's last row takes every cause past its size, as
 * "other", so that the count of rows stays bounded whatever a server answers. status_lock held. */
static void ptz_count_cause(const std::string &cause)
{
    for (size_t i = 0; i < failure_cause_count; i++) {
        if (cause == failure_causes[i].cause) {
            failure_causes[i].count++;
            return;
        }
    }
    if (failure_cause_count + 1 < PTZ_FAILURE_CAUSES) {
        MetricsCause &row = failure_causes[failure_cause_count++];
        g_strlcpy(row.cause, cause.c_str(), sizeof row.cause);
        row.count = 1;
        return;
    }
    MetricsCause &other = failure_causes[PTZ_FAILURE_CAUSES - 1];
    if (failure_cause_count < PTZ_FAILURE_CAUSES) {
        g_strlcpy(other.cause, "other", sizeof other.cause);
        failure_cause_count = PTZ_FAILURE_CAUSES;
    }
    other.count++;
}

/* A request's duration, sent whatever its end (an abandoned one is not counted). */
static void ptz_note_duration(gint64 us)
{
    double seconds = static_cast<double>(us) / G_USEC_PER_SEC;
    size_t bucket = 0;
    while (bucket < std::size(METRICS_DURATION_BOUNDS) && seconds > METRICS_DURATION_BOUNDS[bucket])
        bucket++;
    g_mutex_lock(&status_lock);
    duration_buckets[bucket]++;
    duration_sum += seconds;
    g_mutex_unlock(&status_lock);
}

/* Adds one exchange's outcome to the tick's verdict: the first failure names the tick. */
static void ptz_note_outcome(const Outcome &o)
{
    if (!o.cause.empty()) {
        g_mutex_lock(&status_lock);
        failure_count++;
        ptz_count_cause(o.cause);
        g_mutex_unlock(&status_lock);
    }
    if (verdict.judged && !verdict.cause.empty())
        return;
    verdict.judged = true;
    verdict.cause = o.cause;
    verdict.line = o.line;
    verdict.began = o.began;
}

/* Judges the tick (or the first readings) as a whole, and logs once when the interface's state or
 * cause changes. A tick in which nothing was judged (every request waited or was stale) changes
 * nothing. */
static void ptz_judge(void)
{
    Verdict v = std::move(verdict);
    verdict = Verdict{};
    if (!v.judged || abandoning.load())
        return;
    std::string line;
    int priority = LOG_ERR;
    g_mutex_lock(&status_lock);
    if (v.cause != link_cause) {
        gint64 now = g_get_monotonic_time();
        if (v.cause.empty()) {
            priority = LOG_INFO;
            g_autofree char *text = g_strdup_printf("PTZ interface answers again after %.1f s",
                                                    (now - failing_since) / 1e6);
            line = text;
        } else {
            if (!link_failing)
                failing_since = v.began;
            line = v.line;
        }
        link_failing = !v.cause.empty();
        link_cause = v.cause;
        link_since = g_get_real_time();
    }
    g_mutex_unlock(&status_lock);
    if (!line.empty())
        camera_log(priority, "%s", line.c_str());
}

static void ptz_note_reading(int video_channel, int zoom)
{
    g_mutex_lock(&status_lock);
    (video_channel == 1 ? last_visual : last_thermal) = zoom;
    g_mutex_unlock(&status_lock);
}

static void ptz_note_target(int position)
{
    g_mutex_lock(&status_lock);
    last_target = position;
    g_mutex_unlock(&status_lock);
}

static void ptz_note_command(void)
{
    g_mutex_lock(&status_lock);
    command_count++;
    g_mutex_unlock(&status_lock);
}

static void ptz_note_tick(void)
{
    static PtzLinkState reported = PTZ_LINK_STARTING; // poll thread only
    if (abandoning.load())
        return;
    ptz_judge();
    g_mutex_lock(&status_lock);
    if (tick_count++ == 0)
        link_since = g_get_real_time(); // no longer starting
    PtzLinkState state = link_failing ? PTZ_LINK_FAILING : PTZ_LINK_OK;
    std::string cause = link_cause;
    g_mutex_unlock(&status_lock);
    if (state != reported && link_listener != nullptr)
        link_listener(state, cause.c_str());
    reported = state;
}

void ptz_set_link_listener(PtzLinkListener listener)
{
    link_listener = listener;
}

void ptz_get_status(PtzStatus *out)
{
    g_mutex_lock(&status_lock);
    out->state = tick_count == 0 ? PTZ_LINK_STARTING
                 : link_failing  ? PTZ_LINK_FAILING
                                 : PTZ_LINK_OK;
    g_strlcpy(out->cause, link_cause.c_str(), sizeof out->cause);
    out->since_us = link_since;
    out->visual = last_visual;
    out->thermal = last_thermal;
    out->target = last_target;
    out->ticks = tick_count;
    out->commands = command_count;
    out->failures = failure_count;
    out->retry_us = retry_wall;
    std::copy_n(failure_causes, failure_cause_count, out->failure_causes);
    out->failure_cause_count = failure_cause_count;
    std::copy(std::begin(duration_buckets), std::end(duration_buckets), out->durations);
    out->duration_sum = duration_sum;
    g_mutex_unlock(&status_lock);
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

/* The one place where libcurl's results become the interface's states; `understood` judges
 * the body of a reply that arrived whole with a 2xx status. */
static Outcome ptz_outcome_of(const Exchange &x, bool understood, std::string_view body)
{
    Outcome o;
    o.began = x.began;
    long http = x.http;
    bool ok_status = http >= 200 && http < 300;
    if (x.result == CURLE_FAILED_INIT) {
        o.cause = "internal";
        o.line = "PTZ interface cannot be asked: libcurl fails to set up the request";
    } else if (x.refused) {
        o.cause = "unauthorized";
        o.line = "PTZ interface refuses user \"" +
                 camera_text_escape(x.user != nullptr ? x.user->value_or("") : "") +
                 "\" (HTTP 401): check PTZUsername and PTZPassword";
    } else if (x.result == CURLE_COULDNT_CONNECT) {
        o.cause = "refused";
        o.line = "PTZ interface refuses the connection: nothing answers on 127.0.0.1 port 80";
    } else if (x.result == CURLE_OPERATION_TIMEDOUT) {
        o.cause = "timeout";
        o.line = "PTZ interface gives no answer within " +
                 std::to_string(REQUEST_TIMEOUT_MS / 1000) + " s";
    } else if (x.result == CURLE_GOT_NOTHING ||
               (http == 0 && (x.result == CURLE_RECV_ERROR || x.result == CURLE_SEND_ERROR))) {
        o.cause = "closed";
        o.line = "PTZ interface closes the connection without a reply";
    } else if (http >= 300 && http < 400) {
        o.cause = "redirect";
        o.line = "PTZ interface answers with a redirect (HTTP " + std::to_string(http) +
                 "), which is not followed";
    } else if (http >= 100 && !ok_status) {
        o.cause = "http-" + std::to_string(http);
        o.line = "PTZ interface answers HTTP " + std::to_string(http);
    } else if (x.result == CURLE_PARTIAL_FILE || x.result == CURLE_RECV_ERROR) {
        o.cause = "cut";
        o.line = "PTZ interface cuts its reply off before the end";
    } else if (x.result != CURLE_OK || !understood) {
        o.cause = "unparsable";
        o.line = "PTZ interface reply not understood: \"" +
                 camera_text_escape(body.substr(0, SHOWN_REPLY)) + "\"";
    }
    return o;
}

static size_t ptz_collect_body(char *data, size_t size, size_t count, void *user)
{
    auto *body = static_cast<std::string *>(user);
    size_t n = size * count;
    if (body->size() + n > MAX_BODY)
        return 0; // aborts the transfer; what arrived so far is parsed and fails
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

/* Makes the handles on first use, and again after they could not be made. */
static CURL *ptz_make_client(void)
{
    if (client)
        return client.get();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi.reset(curl_multi_init());
    client.reset(curl_easy_init());
    if (!multi || !client) {
        client.reset();
        multi.reset();
        return nullptr;
    }
    waker.store(multi.get());
    client_cred_set = false; // a new handle holds none
    CURL *c = client.get();
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    curl_easy_setopt(c, CURLOPT_PROXY, ""); // loopback only, whatever the environment says
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, REQUEST_TIMEOUT_MS);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, REQUEST_TIMEOUT_MS);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    return c;
}

/* Runs the transfer in the multi handle until it ends or ptz_abandon wakes the wait. */
static CURLcode ptz_perform(CURL *c, bool *abandoned)
{
    *abandoned = false;
    CURLM *m = multi.get();
    if (abandoning.load() || curl_multi_add_handle(m, c) != CURLM_OK) {
        *abandoned = abandoning.load();
        return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_FAILED_INIT;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK)
            break;
        int left = 0;
        CURLMsg *msg = curl_multi_info_read(m, &left);
        if (msg != nullptr && msg->msg == CURLMSG_DONE) {
            result = msg->data.result;
            break;
        }
        if (abandoning.load()) {
            *abandoned = true;
            break;
        }
        if (running == 0 || curl_multi_poll(m, nullptr, 0, WAIT_SLICE_MS, nullptr) != CURLM_OK)
            break;
    }
    curl_multi_remove_handle(m, c); // an unfinished transfer closes its connection
    return result;
}

/* The fixed pause before a zoom command; the stop ends it at once, through the same wake-up as
 * a request's wait. */
static void ptz_pause(gint64 us)
{
    gint64 end = g_get_monotonic_time() + us;
    CURLM *m = ptz_make_client() != nullptr ? multi.get() : nullptr;
    for (gint64 left = us; left > 0 && !abandoning.load(); left = end - g_get_monotonic_time()) {
        int ms = static_cast<int>((left + 999) / 1000);
        if (m == nullptr || curl_multi_poll(m, nullptr, 0, ms, nullptr) != CURLM_OK)
            g_usleep(static_cast<gulong>(left));
    }
}

/* True while a wait keeps the handle's credentials, or every request, from being sent. */
static bool ptz_waiting(gint64 now)
{
    if (now < busy_until)
        return true;
    return refusals > 0 && now < login_due && client_cred == refused_cred;
}

/* The pause before the refused account is tried again: 1 s, doubling, at most 5 minutes. */
static void ptz_note_refusal(gint64 now)
{
    if (refusals > 0 && client_cred == refused_cred) {
        refusals++;
    } else {
        refused_cred = client_cred;
        refusals = 1;
    }
    gint64 wait = LONGEST_WAIT_US;
    if (refusals <= 20)
        wait = std::min(FIRST_LOGIN_WAIT_US << (refusals - 1), LONGEST_WAIT_US);
    login_due = now + wait;
    ptz_note_retry(std::max(login_due, busy_until));
}

/* A 503 asks for a pause with Retry-After (seconds or a date; libcurl gives seconds). */
static void ptz_note_busy(CURL *c, gint64 now)
{
    curl_off_t after = 0;
    if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &after) != CURLE_OK || after <= 0)
        return;
    gint64 wait = after >= LONGEST_WAIT_US / G_USEC_PER_SEC
                      ? LONGEST_WAIT_US
                      : static_cast<gint64>(after) * G_USEC_PER_SEC;
    busy_until = now + wait;
    ptz_note_retry(refusals > 0 && client_cred == refused_cred ? std::max(login_due, busy_until)
                                                               : busy_until);
}

/* Where a GET writes its reply, and how to start it afresh for a second try. */
struct Sink {
    curl_write_callback write;
    void *data;
    void (*reset)(void *data);
};

/* One GET on the shared handle, unless a wait is in force. */
static Exchange ptz_get(const char *url, const Sink &sink)
{
    Exchange x;
    gint64 now = g_get_monotonic_time();
    x.began = now;
    CURL *c = ptz_make_client();
    if (c == nullptr) {
        x.abandoned = abandoning.load();
        return x;
    }
    unsigned version = ptz_refresh_credentials(c);
    if (ptz_waiting(now)) {
        x.skipped = true;
        return x;
    }
    ptz_note_retry(0);
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink.write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, sink.data);
    // A 401 after a success with the same credentials is most likely a nonce the server let
    // expire without saying so (libcurl then takes it as a refusal); the first 401 for an account
    // not refused yet may be the same after a reconnection. Either is answered once, at once,
    // with a fresh challenge before it counts as a refusal.
    bool refused_before = refusals > 0 && client_cred == refused_cred;
    for (bool again = client_proven || !refused_before;;) {
        sink.reset(sink.data);
        gint64 sent = g_get_monotonic_time();
        x.result = ptz_perform(c, &x.abandoned);
        if (!x.abandoned && x.result != CURLE_FAILED_INIT)
            ptz_note_duration(g_get_monotonic_time() - sent);
        x.http = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &x.http);
        if (!(again && !x.abandoned && x.result == CURLE_OK && x.http == 401))
            break;
        again = false; // once, at once: libcurl answers the fresh challenge
        client_proven = false;
    }
    x.user = &client_cred.user;
    if (x.abandoned)
        return x;
    x.stale = ptz_credentials_changed_since(version);
    if (x.stale)
        return x; // says nothing about the credentials the settings now hold
    now = g_get_monotonic_time();
    // A login that gets no answer while the same account is being refused is refused too: a
    // server may delay its refusals past any time-out.
    bool timed_out = x.result == CURLE_OPERATION_TIMEDOUT;
    x.refused = (x.http == 401 && !timed_out) || (timed_out && refused_before);
    if (x.refused) {
        client_proven = false;
        ptz_note_refusal(now);
    } else if (x.result == CURLE_OK && x.http >= 200 && x.http < 300) {
        client_proven = true;
        if (refused_before)
            refusals = 0;
    } else if (x.http == 503) {
        ptz_note_busy(c, now);
    }
    return x;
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

/* The position query. -1 when there is no valid reading: a reading counts only from a whole
 * exchange (the transfer complete, a 2xx status, the reply parsed in full), so that a reply cut
 * off inside its zoom value never moves the thermal zoom. A request that could not be made has
 * no body to parse: it is reported as such, not as a reply. A request not sent because a wait is
 * in force is no reading at all and logs nothing. */
static int get_zoom_position(int video_channel)
{
    Exchange x = ptz_get(ptz_position_url(video_channel),
                         {ptz_collect_body, &position_body, ptz_clear_body});
    if (x.abandoned || x.skipped)
        return -1;
    if (x.result == CURLE_FAILED_INIT) {
        if (!x.stale)
            ptz_note_outcome(ptz_outcome_of(x, false, ""));
        return -1;
    }
    int zoom = -1;
    int expected = video_channel == 1 ? 7 : 5;
    bool parsed = ptz_parse_position_text(video_channel, position_body, &zoom) == expected;
    bool whole = x.result == CURLE_OK && x.http >= 200 && x.http < 300 && parsed;
    if (!x.stale)
        ptz_note_outcome(ptz_outcome_of(x, parsed, position_body));
    if (!whole) {
        camera_log(LOG_ERR, "Failed to parse PTZ position");
        return -1;
    }
    if (zoom > 0)
        ptz_note_reading(video_channel, zoom);
    return zoom;
}

/* The zoom command for channel 2: 1 when the interface accepted it
 * (HTTP 2xx), else 0. */
static int set_thermal_zoom(int position)
{
    if (position < 1)
        position = 1;
    std::string url = std::string(PTZ_URL) + "?zoom=" + std::to_string(position) + "&camera=2";
    ptz_pause(COMMAND_PAUSE_US);
    if (abandoning.load())
        return 0;
    size_t written = 0;
    Exchange x = ptz_get(url.c_str(), {ptz_print_body, &written, ptz_clear_count});
    fflush(stdout);
    if (x.abandoned || x.skipped)
        return 0;
    ptz_note_target(position);
    Outcome o = ptz_outcome_of(x, true, "");
    if (!x.stale)
        ptz_note_outcome(o);
    if (!o.cause.empty())
        return 0;
    ptz_note_command();
    return 1;
}

void ptz_abandon(void)
{
    abandoning.store(true);
    CURLM *m = waker.load();
    if (m != nullptr)
        curl_multi_wakeup(m);
}

/* ---- Start and tick ---- */

/* Queries channel 1, then channel 2. False when the stop abandoned them: those are no readings,
 * and *vis and *therm stay as they were. */
static bool ptz_read_both(int *vis, int *therm)
{
    int v = get_zoom_position(1);
    int t = get_zoom_position(2);
    if (abandoning.load())
        return false;
    *vis = v;
    *therm = t;
    return true;
}

void ptz_init(void)
{
    if (!ptz_read_both(&cur_vis_pos, &cur_therm_pos))
        return;
    ptz_judge();
    camera_log(LOG_INFO, "Initializing PTZ library. Visual Zoom: %d, Thermal Zoom: %d", cur_vis_pos,
               cur_therm_pos);
}

/* A visual zoom counts as taken into account (cur_vis_pos) only once the thermal zoom was found
 * at its target or a command for it was accepted; until then each tick tries again.
 *
 * While a reading is missing the tick re-reads both channels and sends nothing; but a visual
 * zoom read before (the first thermal reading failed, the visual one did not) stays the one
 * taken into account, so that a move made meanwhile is followed once both readings are back.
 * Only a visual zoom never read before is taken without a command. */
void ptz_zoom_sync(void)
{
    bool resync = cur_vis_pos <= 0 || cur_therm_pos <= 0;
    int new_vis_pos = -1, new_therm_pos = -1;
    if (!ptz_read_both(&new_vis_pos, &new_therm_pos))
        return;
    if (resync) {
        if (cur_vis_pos <= 0) { // never read: taken as it is, without a command
            cur_vis_pos = new_vis_pos;
            cur_therm_pos = new_therm_pos;
            ptz_note_tick();
            return;
        }
        cur_therm_pos = new_therm_pos; // the visual zoom read before stays the one to compare
    }
    if (new_therm_pos <= 0 || new_vis_pos <= 0 || new_vis_pos == cur_vis_pos) {
        ptz_note_tick();
        return;
    }

    int s = 0, e = 0;
    CurveCopy curve;
    ptz_copy_mapping(&s, &e, &curve);
    int new_thermal_position = ptz_target_zoom(new_vis_pos, s, e, curve.view());

    int fresh = get_zoom_position(2);
    if (fresh > 0) {
        cur_therm_pos = fresh;
        if (new_thermal_position == fresh || set_thermal_zoom(new_thermal_position) == 1)
            cur_vis_pos = new_vis_pos;
    }
    ptz_note_tick();
}

void ptz_get_cache(int *vis, int *therm)
{
    *vis = cur_vis_pos;
    *therm = cur_therm_pos;
}

void ptz_forget_waits(void)
{
    refusals = 0;
    login_due = 0;
    busy_until = 0;
    client_proven = false;
    ptz_note_retry(0);
}
