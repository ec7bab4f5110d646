/* The settings interface with arbitrary options, through the wrapper's request dispatch and the
 * real parameter store. Input: a byte choosing settings/get, settings/set, an unknown path, or
 * calibration/get, set, cancel, accept, discard or picture, then options as name=value pairs joined
 * by '&' (raw bytes, not URL-encoded).
 *
 * Properties: a settings reply is the XML header and one well-formed XML element in valid UTF-8
 * without control characters; every report and log message is one line of text; the stored
 * password never appears in any output, and the value sent for a password is never seen either:
 * the outputs are the same when the value is replaced by another of the same shape.
 */
#include "camera/camera.h"
#include "camera/camera_private.h"
#include "harness/params.h"
#include "settings.h"

#include <gio/gio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace
{

constexpr const char *SECRET = "Fz-S3cret-Pw";
constexpr const char *XML_HEAD = "Content-Type: text/xml; charset=utf-8; Cache-Control: "
                                 "no-cache\r\n\r\n<?xml version=\"1.0\"?>\r\n";
constexpr const char *PATHS[] = {"/local/tandemlens/settings/get",
                                 "/local/tandemlens/settings/set",
                                 "/local/tandemlens/other",
                                 "/local/tandemlens/calibration/get",
                                 "/local/tandemlens/calibration/set",
                                 "/local/tandemlens/calibration/cancel",
                                 "/local/tandemlens/calibration/accept",
                                 "/local/tandemlens/calibration/discard",
                                 "/local/tandemlens/calibration/picture"};

std::vector<std::string> messages; // system log and GLib log, one entry per message
int stdout_fd = -1;                // a memory file standing in for standard output
std::string state_dir;

struct Outcome {
    std::string reply, out;
    std::vector<std::string> messages;
    bool operator==(const Outcome &) const = default;
};

void capture_log(const gchar *, GLogLevelFlags level, const gchar *message, gpointer)
{
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
        fprintf(stderr, "GLib critical: %s\n", message);
        abort();
    }
    messages.push_back(message);
}

void remove_state()
{
    camera_cleanup();
    const char *argv[] = {"rm", "-rf", state_dir.c_str(), nullptr};
    g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                 nullptr, nullptr, nullptr, nullptr);
}

bool is_control(gunichar c)
{
    GUnicodeType t = g_unichar_type(c);
    return t == G_UNICODE_CONTROL || t == G_UNICODE_LINE_SEPARATOR ||
           t == G_UNICODE_PARAGRAPH_SEPARATOR;
}

/* Valid UTF-8 without a control character. */
bool plain(const std::string &s)
{
    if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr))
        return false;
    for (const char *p = s.c_str(); *p != '\0'; p = g_utf8_next_char(p))
        if (is_control(g_utf8_get_char(p)))
            return false;
    return s.find('\0') == std::string::npos;
}

bool one_xml_element(const std::string &body)
{
    struct Count {
        int depth = 0, roots = 0;
    } count;
    GMarkupParser parser = {};
    parser.start_element = [](GMarkupParseContext *, const gchar *, const gchar **, const gchar **,
                              gpointer data, GError **) {
        auto *c = static_cast<Count *>(data);
        c->roots += c->depth == 0 ? 1 : 0;
        c->depth++;
    };
    parser.end_element = [](GMarkupParseContext *, const gchar *, gpointer data, GError **) {
        static_cast<Count *>(data)->depth--;
    };
    GMarkupParseContext *ctx =
        g_markup_parse_context_new(&parser, static_cast<GMarkupParseFlags>(0), &count, nullptr);
    bool ok =
        g_markup_parse_context_parse(ctx, body.data(), static_cast<gssize>(body.size()), nullptr) &&
        g_markup_parse_context_end_parse(ctx, nullptr);
    g_markup_parse_context_free(ctx);
    return ok && count.roots == 1 && count.depth == 0;
}

Outcome run(int kind, const std::string &query, GHashTable *options)
{
    // The same state before every run: the window, the account, the password.
    set_start_zoom("880");
    set_end_zoom("2900");
    set_username("operator");
    set_password(SECRET);
    messages.clear();
    fflush(stdout);
    if (ftruncate(stdout_fd, 0) != 0 || lseek(stdout_fd, 0, SEEK_SET) != 0)
        abort();

    g_autoptr(GOutputStream) mem = g_memory_output_stream_new_resizable();
    camera_main_cgi_callback(PATHS[kind], "GET", query.c_str(), options, mem, nullptr);
    auto *m = G_MEMORY_OUTPUT_STREAM(mem);
    Outcome o;
    o.reply.assign(static_cast<char *>(g_memory_output_stream_get_data(m)),
                   g_memory_output_stream_get_data_size(m));
    fflush(stdout);
    off_t n = lseek(stdout_fd, 0, SEEK_END);
    o.out.resize(static_cast<size_t>(n));
    if (n > 0 && pread(stdout_fd, o.out.data(), o.out.size(), 0) != n)
        abort();
    o.messages = messages;
    return o;
}

void check(int kind, const Outcome &o, bool secret_in_input)
{
    if (kind == 2) {
        if (o.reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0) != 0)
            abort();
    } else {
        if (o.reply.rfind(XML_HEAD, 0) != 0)
            abort();
        std::string body = o.reply.substr(strlen(XML_HEAD));
        if (!plain(body) || body.find("&#") != std::string::npos || !one_xml_element(body)) {
            fprintf(stderr, "reply: %s\n", body.c_str());
            abort();
        }
    }
    // Reports: whole lines of text, each one a report.
    g_auto(GStrv) lines = g_strsplit(o.out.c_str(), "\n", -1);
    if (!o.out.empty() && o.out.back() != '\n')
        abort();
    for (char **l = lines; *l != nullptr && *(l + 1) != nullptr; l++) {
        if (!plain(*l) ||
            !(g_str_has_prefix(*l, "Camera: ") || g_str_has_prefix(*l, "camera_http_output: ")))
            abort();
    }
    for (const auto &msg : o.messages) {
        std::string line = msg;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (!plain(line)) {
            fprintf(stderr, "message: %s\n", msg.c_str());
            abort();
        }
    }
    if (!secret_in_input) {
        auto leaks = [](const std::string &s) { return s.find(SECRET) != std::string::npos; };
        bool leaked = leaks(o.reply) || leaks(o.out);
        for (const auto &msg : o.messages)
            leaked = leaked || leaks(msg);
        if (leaked)
            abort();
    }
}

/* Another value of the same shape: letters and digits moved on, everything else kept. */
std::string other_value(const std::string &v)
{
    std::string w = v;
    for (char &c : w) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>('a' + (c - 'a' + 7) % 26);
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>('A' + (c - 'A' + 7) % 26);
        else if (c >= '0' && c <= '9')
            c = static_cast<char>('0' + (c - '0' + 3) % 10);
    }
    return w;
}

} // namespace

/* The program's messages go to the system log through this, not to the machine's. */
extern "C" void syslog(int, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    g_autofree char *text = g_strdup_vprintf(fmt, args);
    va_end(args);
    messages.push_back(text);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *base = g_file_test("/dev/shm", G_FILE_TEST_IS_DIR) ? "/dev/shm" : g_get_tmp_dir();
    g_autofree char *tmpl = g_build_filename(base, "fuzz-settings-XXXXXX", nullptr);
    if (g_mkdtemp(tmpl) == nullptr)
        abort();
    state_dir = tmpl;
    if (!params_write(tmpl, params_text("880", "2900", "operator", SECRET) + "PauseFollowing=no\n",
                      nullptr))
        abort();
    g_setenv("VD_PLATFORM_DIR", tmpl, TRUE);

    stdout_fd = memfd_create("stdout", MFD_CLOEXEC);
    if (stdout_fd < 0 || dup2(stdout_fd, STDOUT_FILENO) < 0)
        abort();
    g_log_set_default_handler(capture_log, nullptr);

    camera_init("tandemlens", "VORDA Tandem Lens");
    camera_param_setCallback("StartZoom", set_start_zoom);
    camera_param_setCallback("EndZoom", set_end_zoom);
    camera_param_setCallback("PTZPassword", set_password);
    camera_param_setCallback("PTZUsername", set_username);
    camera_param_setCallback("ZoomCurve", set_zoom_curve);
    camera_param_setCallback("PauseFollowing", set_pause_following);
    camera_http_setCallback("settings/get", api_settings_get);
    camera_http_setCallback("settings/set", api_settings_set);
    camera_http_setCallback("calibration/get", api_calibration_get);
    camera_http_setCallback("calibration/set", api_calibration_set);
    camera_param_setCallback("SnapshotPath", set_snapshot_path);
    camera_http_setCallback("calibration/cancel", api_calibration_cancel);
    camera_http_setCallback("calibration/accept", api_calibration_accept);
    camera_http_setCallback("calibration/discard", api_calibration_discard);
    camera_http_setCallback("calibration/picture", api_calibration_picture);
    atexit(remove_state);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int kind = data[0] % static_cast<int>(std::size(PATHS));
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    bool secret_in_input = text.find(SECRET) != std::string::npos;

    // Options as the platform hands them over: C texts, so a NUL ends one.
    g_autoptr(GHashTable) options = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_auto(GStrv) pairs = g_strsplit(std::string(text.c_str()).c_str(), "&", 64);
    for (char **p = pairs; *p != nullptr; p++) {
        char *eq = strchr(*p, '=');
        if (eq == nullptr)
            continue;
        g_hash_table_replace(options, g_strndup(*p, static_cast<gsize>(eq - *p)), g_strdup(eq + 1));
    }
    std::string query = text.c_str();
    Outcome first = run(kind, query, options);
    check(kind, first, secret_in_input);

    // A password's value leaves no trace: another value of its shape gives the same outputs.
    const char *param = static_cast<const char *>(g_hash_table_lookup(options, "param"));
    const char *value = static_cast<const char *>(g_hash_table_lookup(options, "value"));
    if (kind == 1 && param != nullptr && value != nullptr) {
        g_autofree char *lower = g_ascii_strdown(param, -1);
        std::string other = other_value(value);
        if (strstr(lower, "password") != nullptr && other != value) {
            g_hash_table_replace(options, g_strdup("value"), g_strdup(other.c_str()));
            if (!(run(kind, query, options) == first)) {
                fprintf(stderr, "the outputs show the password's value\n");
                abort();
            }
        }
    }
    return 0;
}
