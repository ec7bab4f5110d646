/* Zoom synchronisation over the device's PTZ web interface.
 *
 * Threads: the setters and getters run on the main thread, ptz_init on the main thread before
 * the poll thread exists, ptz_zoom_sync on the poll thread. The PTZ settings lock guards the
 * window and the credentials; it is held only while they are copied or replaced, never during
 * a request. The readings cache and the HTTP client are used by one thread at a time.
 *
 * One libcurl handle serves every request, so the connection stays open and the client learns
 * the authentication method once: an idle tick costs two exchanges on the wire.
 */
#include "ptz.h"
#include "ptz_private.h"

#include "camera/camera_text.h"

#include <curl/curl.h>
#include <glib.h>
#include <syslog.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace
{

constexpr const char *PTZ_URL = "http://127.0.0.1:80/vorda-cgi/com/ptz.cgi";
constexpr long REQUEST_TIMEOUT_MS =
    2000;                              // a hanging interface delays a tick (and the stop) by this
constexpr size_t MAX_BODY = 64 * 1024; // position replies are a few hundred bytes
constexpr int THERMAL_MAX = 9999;

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};

struct Credentials {
    std::optional<std::string> user;
    std::optional<std::string> pass;
};

} // namespace

/* PTZ settings, guarded by settings_lock */
static GMutex settings_lock;
static int zoom_start = 880;
static int zoom_end = 2900;
static std::optional<std::string> username;
static std::optional<std::string> password;

/* Readings cache: written by ptz_init, then only by ticks */
static int cur_vis_pos = 1;
static int cur_therm_pos = 1;

static std::unique_ptr<CURL, CurlDeleter> client;

static void G_GNUC_PRINTF(2, 3) ptz_log(int priority, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    g_autofree char *text = g_strdup_vprintf(fmt, args);
    va_end(args);
    syslog(priority, "%s", text);
    g_message("%s", text);
}

/* ---- Settings ---- */

void ptz_set_zoom_endpoints(int startz, int endz)
{
    g_mutex_lock(&settings_lock);
    zoom_end = endz;
    zoom_start = startz;
    g_mutex_unlock(&settings_lock);
    ptz_log(LOG_INFO, "Got new PTZ endpoints %d, %d", startz, endz);
}

void ptz_set_username(const char *user)
{
    g_mutex_lock(&settings_lock);
    username = user;
    g_mutex_unlock(&settings_lock);
    // Only the main thread replaces it, and this is the main thread.
    ptz_log(LOG_INFO, "Got new PTZ username %s", camera_text_escape(username->c_str()).c_str());
}

void ptz_set_password(const char *pass)
{
    g_mutex_lock(&settings_lock);
    password = pass;
    g_mutex_unlock(&settings_lock);
    ptz_log(LOG_INFO, "Got new PTZ password *****");
}

const char *ptz_get_username(void)
{
    return username ? username->c_str() : nullptr;
}

const char *ptz_get_password(void)
{
    return password ? password->c_str() : nullptr;
}

static Credentials ptz_copyCredentials()
{
    g_mutex_lock(&settings_lock);
    Credentials c{username, password};
    g_mutex_unlock(&settings_lock);
    return c;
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

namespace
{

/* scanf-style matching of one reply; each step returns false where scanf would stop. */
struct Scanner {
    const std::string &text;
    size_t pos = 0;

    void skipSpace()
    {
        while (pos < text.size() && g_ascii_isspace(text[pos]))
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
        while (pos < text.size() && !g_ascii_isspace(text[pos]))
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

int ptz_parse_position(int video_channel, std::string_view body, int *zoom)
{
    std::string text(body); // terminated, for strtof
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

/* ---- Requests ---- */

static size_t ptz_collectBody(char *data, size_t size, size_t count, void *user)
{
    auto *body = static_cast<std::string *>(user);
    size_t n = size * count;
    if (body->size() + n > MAX_BODY)
        return 0; // aborts the transfer; what arrived so far is parsed and fails
    body->append(data, n);
    return n;
}

static size_t ptz_printBody(char *data, size_t size, size_t count, void *)
{
    return fwrite(data, size, count, stdout);
}

/* Performs one GET on the shared handle; false when the request cannot be set up at all. */
static bool ptz_get(const std::string &url, curl_write_callback sink, void *sink_data)
{
    if (!client) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        client.reset(curl_easy_init());
        if (!client)
            return false;
        CURL *c = client.get();
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
        curl_easy_setopt(c, CURLOPT_PROXY, ""); // loopback only, whatever the environment says
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, REQUEST_TIMEOUT_MS);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, REQUEST_TIMEOUT_MS);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    }
    CURL *c = client.get();
    Credentials cred = ptz_copyCredentials();
    bool with_login = cred.user && !cred.user->empty();
    curl_easy_setopt(c, CURLOPT_USERNAME, with_login ? cred.user->c_str() : nullptr);
    curl_easy_setopt(c, CURLOPT_PASSWORD, with_login && cred.pass ? cred.pass->c_str() : nullptr);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, sink_data);
    // The outcome is not examined: only the body counts.
    (void)curl_easy_perform(c);
    return true;
}

static int get_zoom_position(int video_channel)
{
    std::string body;
    if (!ptz_get(std::string(PTZ_URL) + "?query=position&camera=" + std::to_string(video_channel),
                 ptz_collectBody, &body))
        return -1;
    int zoom = -1;
    int expected = video_channel == 1 ? 7 : 5;
    if (ptz_parse_position(video_channel, body, &zoom) != expected)
        ptz_log(LOG_ERR, "Failed to parse PTZ position");
    return zoom;
}

static int set_thermal_zoom(int position)
{
    if (position < 1)
        position = 1;
    std::string url = std::string(PTZ_URL) + "?zoom=" + std::to_string(position) + "&camera=2";
    g_usleep(10000);
    bool sent = ptz_get(url, ptz_printBody, nullptr);
    fflush(stdout);
    return sent ? 1 : 0;
}

/* ---- Start and tick ---- */

void ptz_init(void)
{
    cur_vis_pos = get_zoom_position(1);
    cur_therm_pos = get_zoom_position(2);
    ptz_log(LOG_INFO, "Initializing PTZ library. Visual Zoom: %d, Thermal Zoom: %d", cur_vis_pos,
            cur_therm_pos);
}

void ptz_zoom_sync(void)
{
    if (cur_vis_pos <= 0 || cur_therm_pos <= 0) {
        cur_vis_pos = get_zoom_position(1);
        cur_therm_pos = get_zoom_position(2);
        return;
    }
    int new_vis_pos = get_zoom_position(1);
    int new_therm_pos = get_zoom_position(2);
    if (new_therm_pos <= 0 || new_vis_pos <= 0)
        return;
    if (new_vis_pos == cur_vis_pos)
        return;

    g_mutex_lock(&settings_lock);
    int s = zoom_start, e = zoom_end;
    g_mutex_unlock(&settings_lock);
    int new_thermal_position = ptz_map_zoom(new_vis_pos, s, e);

    cur_therm_pos = get_zoom_position(2);
    if (new_thermal_position != cur_therm_pos && cur_therm_pos > 0)
        set_thermal_zoom(new_thermal_position);
    cur_vis_pos = new_vis_pos;
}

void ptz_get_cache(int *vis, int *therm)
{
    *vis = cur_vis_pos;
    *therm = cur_therm_pos;
}
