/* The camera's API under /vcam/, for its page, the tests and the demo: one handler per path, all
 * for administrators; a change (zoom, scenario, fault) answers with the state, as /vcam/state
 * does. Other names under /vcam/ are the page's files. Server thread.
 */

#include "vcam_private.h"

#include "lens.h"
#include "picture.h"
#include "platform/vd_platform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace
{

void add_int(JsonBuilder *b, const char *name, gint64 value)
{
    json_builder_set_member_name(b, name);
    json_builder_add_int_value(b, value);
}

void add_string(JsonBuilder *b, const char *name, const char *value)
{
    json_builder_set_member_name(b, name);
    json_builder_add_string_value(b, value);
}

void add_double(JsonBuilder *b, const char *name, double value)
{
    json_builder_set_member_name(b, name);
    json_builder_add_double_value(b, value);
}

void on_state(Vcam *cam, SoupServerMessage *msg, GHashTable *)
{
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    for (int ch = 1; ch <= 2; ch++) {
        json_builder_set_member_name(b, ch == 1 ? "visual" : "thermal");
        json_builder_begin_object(b);
        int zoom = vcam_zoom(cam, ch);
        add_int(b, "zoom", zoom);
        add_int(b, "target", vcam_zoom_target(cam, ch));
        // What the lens shows at that position (lens.h), for the page's frames and mismatch.
        add_double(b, "focal_mm", vcam_profile_focal(cam->profile, ch, zoom));
        add_double(b, "hfov_deg", vcam_profile_hfov(cam->profile, ch, zoom));
        json_builder_end_object(b);
    }
    VcamFault fault = vcam_fault(cam);
    add_string(b, "fault", vcam_fault_name(fault));
    if (vcam_faults()[fault].parameter != nullptr) // the value in force, given or the default
        add_double(b, "fault_parameter", vcam_fault_parameter(cam));
    // A hung request shows nowhere else until it ends: a test stops the program while it waits.
    add_int(b, "hung", vcam_hung_replies_here(cam));
    add_int(b, "thermal_commands", vcam_thermal_commands(cam));
    add_int(b, "last_thermal_command", vcam_last_thermal_command(cam));
    add_string(b, "scenario", vcam_scenario(cam).c_str());
    add_string(b, "application", cam->config.app_id.c_str());
    add_string(b, "lenses", cam->profile->name);
    add_string(b, "scene", cam->scene->name);
    add_int(b, "time_ms", g_get_real_time() / 1000);
    json_builder_end_object(b);
    vcam_reply_json(msg, b);
}

void on_zoom(Vcam *cam, SoupServerMessage *msg, GHashTable *query)
{
    long channel = 0, zoom = 0;
    if (!vcam_parse_int(vcam_query_get(query, "camera"), &channel) ||
        !vcam_parse_int(vcam_query_get(query, "zoom"), &zoom) || (channel != 1 && channel != 2)) {
        vcam_reply_text(msg, SOUP_STATUS_BAD_REQUEST, "camera (1 or 2) and zoom needed\n");
        return;
    }
    bool at_once = g_strcmp0(vcam_query_get(query, "instant"), "1") == 0;
    {
        VcamLocked l(cam);
        vcam_move_locked(cam, static_cast<int>(channel), static_cast<int>(zoom), at_once);
    }
    on_state(cam, msg, query);
}

void on_scenario(Vcam *cam, SoupServerMessage *msg, GHashTable *query)
{
    if (!vcam_scenario_start(cam, vcam_query_get(query, "name"))) {
        vcam_reply_text(msg, SOUP_STATUS_BAD_REQUEST, "unknown scenario\n");
        return;
    }
    on_state(cam, msg, query);
}

struct LaterFault {
    Vcam *cam;
    VcamFault fault;
};

gboolean apply_fault_later(gpointer data)
{
    auto *later = static_cast<LaterFault *>(data);
    g_autoptr(GError) error = nullptr;
    if (!vcam_apply_fault(later->cam, later->fault, &error))
        g_warning("%s", error->message); // and the camera's fault says refused
    return G_SOURCE_REMOVE;
}

void on_fault(Vcam *cam, SoupServerMessage *msg, GHashTable *query)
{
    VcamFault f;
    if (!vcam_fault_from_name(vcam_query_get(query, "mode"), &f)) {
        vcam_reply_text(msg, SOUP_STATUS_BAD_REQUEST, "unknown fault mode\n");
        return;
    }
    // Its parameter, by the name its row gives (?mode=slow&seconds=3); the default without.
    const VcamFaultInfo &row = vcam_faults()[f];
    const char *given = row.parameter != nullptr ? vcam_query_get(query, row.parameter) : nullptr;
    double value = 0;
    if (given != nullptr) {
        char *end = nullptr;
        value = g_ascii_strtod(given, &end);
        if (end == given || *end != '\0' || !(value > 0 && value <= 86400)) {
            vcam_reply_text(msg, SOUP_STATUS_BAD_REQUEST,
                            std::string(row.parameter) + ": a number above 0 needed\n");
            return;
        }
    }
    {
        VcamLocked l(cam);
        cam->fault = f;
        cam->fault_delay = 0;
        cam->fault_count = 0;
        cam->fault_parameter = value;
    }
    g_autoptr(GError) error = nullptr;
    if (!vcam_listen_for_fault(cam, f, &error)) {
        vcam_reply_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, std::string(error->message) + "\n");
        return;
    }
    // The rest could close the connection this reply is about to use: after it.
    GSource *later = g_idle_source_new();
    g_source_set_callback(later, apply_fault_later, new LaterFault{cam, f},
                          [](gpointer p) { delete static_cast<LaterFault *>(p); });
    g_source_attach(later, cam->context);
    g_source_unref(later);
    on_state(cam, msg, query);
}

void on_faults(Vcam *, SoupServerMessage *msg, GHashTable *)
{
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_array(b);
    for (const auto &f : vcam_faults()) {
        json_builder_begin_object(b);
        add_string(b, "name", f.name);
        add_string(b, "meaning", f.meaning);
        if (f.parameter != nullptr) {
            add_string(b, "parameter", f.parameter);
            add_double(b, "default", f.parameter_default);
        }
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    vcam_reply_json(msg, b);
}

void on_requests(Vcam *cam, SoupServerMessage *msg, GHashTable *query)
{
    // No waiting for requests in flight here: this one is among them, and while it runs the
    // others cannot finish.
    std::vector<VcamRequest> log;
    {
        VcamLocked l(cam);
        log.assign(cam->log.begin(), cam->log.end());
        if (g_strcmp0(vcam_query_get(query, "clear"), "1") == 0)
            cam->log.clear();
    }
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_array(b);
    for (const auto &r : log) {
        json_builder_begin_object(b);
        add_int(b, "time_us", r.time_us);
        add_int(b, "arrived_us", r.arrived_us);
        add_string(b, "user", r.user.c_str());
        add_string(b, "query", r.query.c_str());
        add_int(b, "status", r.status);
        add_int(b, "client_port", r.client_port);
        add_int(b, "login", r.login ? 1 : 0);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    vcam_reply_json(msg, b);
}

void on_log(Vcam *cam, SoupServerMessage *msg, GHashTable *query)
{
    const char *after_text = vcam_query_get(query, "after");
    guint64 after = after_text != nullptr ? g_ascii_strtoull(after_text, nullptr, 10) : 0;
    auto lines = vcam_log_since(cam, after);
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    add_int(b, "last", static_cast<gint64>(lines.empty() ? after : lines.back().first));
    json_builder_set_member_name(b, "lines");
    json_builder_begin_array(b);
    for (const auto &l : lines)
        json_builder_add_string_value(b, l.second.c_str());
    json_builder_end_array(b);
    // Each line's system log priority (0..7), null where none is known: the page marks errors.
    json_builder_set_member_name(b, "priorities");
    json_builder_begin_array(b);
    for (const auto &l : lines) {
        int priority = vcam_log_priority_of(cam, l.second);
        if (priority < 0)
            json_builder_add_null_value(b);
        else
            json_builder_add_int_value(b, priority);
    }
    json_builder_end_array(b);
    json_builder_end_object(b);
    vcam_reply_json(msg, b);
}

/* The parameter service as an administrator uses it: ?name=N reads, ?name=N&value=V writes. */
void on_param(Vcam *cam, SoupServerMessage *msg, GHashTable *query)
{
    const char *name = vcam_query_get(query, "name");
    const char *value = vcam_query_get(query, "value");
    if (name == nullptr || strchr(name, '.') == nullptr) {
        vcam_reply_text(msg, SOUP_STATUS_BAD_REQUEST, "name: a full parameter name needed\n");
        return;
    }
    if (cam->params == nullptr)
        cam->params = vd_parameter_new("vcam", nullptr);
    g_autoptr(GError) error = nullptr;
    g_autofree char *current = nullptr;
    bool ok = cam->params != nullptr &&
              (value != nullptr ? vd_parameter_set(cam->params, name, value, TRUE, &error)
                                : vd_parameter_get(cam->params, name, &current, &error));
    if (!ok) {
        vcam_reply_text(msg, SOUP_STATUS_BAD_REQUEST,
                        std::string(error != nullptr ? error->message : "no parameter service") +
                            "\n");
        return;
    }
    g_autofree char *lower = g_ascii_strdown(name, -1);
    bool secret = strstr(lower, "password") != nullptr;
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    add_string(b, "name", name);
    add_string(b, "value", secret ? "*****" : (value != nullptr ? value : current));
    json_builder_end_object(b);
    vcam_reply_json(msg, b);
}

/* One recorded declaration, event or withdrawal, as the page shows it: the event's id (topic2)
 * and name, and for a sent event its "active" and data keys. */
void add_event_summary(JsonBuilder *b, JsonObject *rec, guint64 number)
{
    json_builder_begin_object(b);
    add_int(b, "n", static_cast<gint64>(number));
    add_string(b, "kind", json_object_get_string_member_with_default(rec, "kind", ""));
    add_int(b, "declaration", json_object_get_int_member_with_default(rec, "declaration", 0));
    bool sent = json_object_has_member(rec, "declared");
    for (const char *set : {"declared", "keys"}) {
        if (!json_object_has_member(rec, set) || (sent && g_str_equal(set, "keys")))
            continue;
        JsonArray *keys = json_object_get_array_member(rec, set);
        for (guint i = 0; i < json_array_get_length(keys); i++) {
            JsonObject *k = json_array_get_object_element(keys, i);
            if (g_strcmp0(json_object_get_string_member_with_default(k, "key", ""), "topic2") != 0)
                continue;
            add_string(b, "id", json_object_get_string_member_with_default(k, "value", ""));
            const char *nice =
                json_object_get_string_member_with_default(k, "value_nice_name", nullptr);
            if (nice != nullptr)
                add_string(b, "name", nice);
        }
    }
    if (sent && json_object_has_member(rec, "keys")) {
        JsonArray *keys = json_object_get_array_member(rec, "keys");
        json_builder_set_member_name(b, "data");
        json_builder_begin_object(b);
        for (guint i = 0; keys != nullptr && i < json_array_get_length(keys); i++) {
            JsonObject *k = json_array_get_object_element(keys, i);
            json_builder_set_member_name(b,
                                         json_object_get_string_member_with_default(k, "key", ""));
            json_builder_add_value(b, json_node_copy(json_object_get_member(k, "value")));
        }
        json_builder_end_object(b);
        if (json_object_has_member(rec, "time"))
            add_int(b, "time",
                    json_object_get_int_member_with_default(
                        json_object_get_object_member(rec, "time"), "sec", 0));
    }
    json_builder_end_object(b);
}

/* The application's events as the platform recorded them (events.jsonl in the state directory),
 * after line ?after=N: {"last": N, "events": [{n, kind, declaration, id, name?, data?, time?}]}.
 * A sent event's data holds "active" and its data keys. */
void on_events(Vcam *cam, SoupServerMessage *msg, GHashTable *query)
{
    const char *after_text = vcam_query_get(query, "after");
    guint64 after = after_text != nullptr ? g_ascii_strtoull(after_text, nullptr, 10) : 0;
    std::string dir = cam->config.state_dir.empty() ? vd_platform_dir() : cam->config.state_dir;
    g_autofree char *text = nullptr;
    g_file_get_contents((dir + "/events.jsonl").c_str(), &text, nullptr, nullptr); // none yet: []
    g_auto(GStrv) rows = g_strsplit(text != nullptr ? text : "", "\n", -1);
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "events");
    json_builder_begin_array(b);
    guint64 number = 0;
    for (char **row = rows; *row != nullptr; row++) {
        if (**row == '\0')
            continue;
        if (++number <= after)
            continue;
        g_autoptr(JsonParser) p = json_parser_new();
        JsonNode *root =
            json_parser_load_from_data(p, *row, -1, nullptr) ? json_parser_get_root(p) : nullptr;
        if (root != nullptr && JSON_NODE_HOLDS_OBJECT(root))
            add_event_summary(b, json_node_get_object(root), number);
    }
    json_builder_end_array(b);
    add_int(b, "last", static_cast<gint64>(std::max(number, after)));
    json_builder_end_object(b);
    vcam_reply_json(msg, b);
}

/* Both lens models of the camera's profile, sampled every LENS_STEP positions (and at 9999), so
 * that the page draws from the camera's own figures and never repeats the formulas: {"profile",
 * "meaning", "profiles": [{name, meaning}], "positions": [...], "visual": {name, sensor_mm:
 * [w, h], focal_mm: [wide, tele], formula, pixels: [w, h], hfov_deg: [...], vfov_deg: [...]},
 * "thermal": {...}}. Between samples the curves are smooth enough to interpolate linearly. */
constexpr int LENS_STEP = 10;

void on_lenses(Vcam *cam, SoupServerMessage *msg, GHashTable *)
{
    std::vector<int> positions;
    for (int p = 1; p < 9999; p += LENS_STEP)
        positions.push_back(p);
    positions.push_back(9999);
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    add_string(b, "profile", cam->profile->name);
    add_string(b, "meaning", cam->profile->meaning);
    json_builder_set_member_name(b, "profiles");
    json_builder_begin_array(b);
    for (const VcamLensProfile &p : vcam_lens_profiles()) {
        json_builder_begin_object(b);
        add_string(b, "name", p.name);
        add_string(b, "meaning", p.meaning);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_set_member_name(b, "positions");
    json_builder_begin_array(b);
    for (int p : positions)
        json_builder_add_int_value(b, p);
    json_builder_end_array(b);
    for (int ch = 1; ch <= 2; ch++) {
        const VcamLensModel *m = vcam_profile_model(cam->profile, ch);
        json_builder_set_member_name(b, m->name);
        json_builder_begin_object(b);
        add_string(b, "name", m->name);
        json_builder_set_member_name(b, "sensor_mm");
        json_builder_begin_array(b);
        json_builder_add_double_value(b, m->sensor_width);
        json_builder_add_double_value(b, m->sensor_height);
        json_builder_end_array(b);
        json_builder_set_member_name(b, "focal_mm");
        json_builder_begin_array(b);
        json_builder_add_double_value(b, m->focal_wide);
        json_builder_add_double_value(b, m->focal_tele);
        json_builder_end_array(b);
        add_string(b, "formula", m->formula);
        json_builder_set_member_name(b, "pixels");
        json_builder_begin_array(b);
        json_builder_add_int_value(b, m->pixels_wide);
        json_builder_add_int_value(b, m->pixels_high);
        json_builder_end_array(b);
        for (const char *name : {"hfov_deg", "vfov_deg"}) {
            json_builder_set_member_name(b, name);
            json_builder_begin_array(b);
            for (int p : positions) {
                double deg = name[0] == 'h' ? vcam_profile_hfov(cam->profile, ch, p)
                                            : vcam_profile_vfov(cam->profile, ch, p);
                // Four decimals are more than the page can show, and keep the reply small.
                json_builder_add_double_value(b, std::round(deg * 1e4) / 1e4);
            }
            json_builder_end_array(b);
        }
        json_builder_end_object(b);
    }
    json_builder_end_object(b);
    vcam_reply_json(msg, b);
}

/* The scene table, for the page: {"scene", "meaning", "scenes": [{name, meaning}]}. */
void on_scenes(Vcam *cam, SoupServerMessage *msg, GHashTable *)
{
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    add_string(b, "scene", cam->scene->name);
    add_string(b, "meaning", cam->scene->meaning);
    json_builder_set_member_name(b, "scenes");
    json_builder_begin_array(b);
    for (const VcamScene &s : vcam_scenes()) {
        json_builder_begin_object(b);
        add_string(b, "name", s.name);
        add_string(b, "meaning", s.meaning);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_end_object(b);
    vcam_reply_json(msg, b);
}

struct Route {
    const char *path;
    void (*handle)(Vcam *cam, SoupServerMessage *msg, GHashTable *query);
};

constexpr Route ROUTES[] = {
    {"/vcam/state", on_state},       // lenses, counters, fault, scenario, application
    {"/vcam/zoom", on_zoom},         // ?camera=1|2&zoom=N[&instant=1]
    {"/vcam/scenario", on_scenario}, // ?name=sweep|steps|random|stop
    {"/vcam/fault", on_fault},       // ?mode=NAME[&PARAMETER=N]
    {"/vcam/faults", on_faults},     // the fault table: name and meaning of each
    {"/vcam/requests", on_requests}, // the PTZ interface's request log [?clear=1]
    {"/vcam/log", on_log},           // the application's output, priorities ?after=N
    {"/vcam/param", on_param},       // ?name=N[&value=V]
    {"/vcam/events", on_events},     // the application's events ?after=N
    {"/vcam/lenses", on_lenses},     // the lens profile and its models, sampled over 1..9999
    {"/vcam/scenes", on_scenes},     // the scene shown and the others
};

} // namespace

void vcam_on_control(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *query,
                     gpointer data)
{
    auto *cam = static_cast<Vcam *>(data);
    if (!vcam_authorized(cam, msg, true))
        return;
    for (const auto &r : ROUTES) {
        if (g_str_equal(path, r.path)) {
            r.handle(cam, msg, query);
            return;
        }
    }
    vcam_web_page(msg, path);
}
