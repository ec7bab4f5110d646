/* The camera's API under /vcam/, for its page, the tests and the demo: one handler per path, all
 * for administrators; a change (zoom, scenario, fault) answers with the state, as /vcam/state
 * does. Other names under /vcam/ are the page's files. Server thread.
 */
#define G_LOG_DOMAIN "vcam"

#include "vcam_private.h"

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

void on_state(Vcam *cam, SoupServerMessage *msg, GHashTable *)
{
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    for (int ch = 1; ch <= 2; ch++) {
        json_builder_set_member_name(b, ch == 1 ? "visual" : "thermal");
        json_builder_begin_object(b);
        add_int(b, "zoom", vcam_zoom(cam, ch));
        add_int(b, "target", vcam_zoom_target(cam, ch));
        json_builder_end_object(b);
    }
    add_string(b, "fault", vcam_fault_name(vcam_fault(cam)));
    add_int(b, "thermal_commands", vcam_thermal_commands(cam));
    add_int(b, "last_thermal_command", vcam_last_thermal_command(cam));
    add_string(b, "scenario", vcam_scenario(cam).c_str());
    add_string(b, "application", cam->config.app_id.c_str());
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
        add_string(b, "user", r.user.c_str());
        add_string(b, "query", r.query.c_str());
        add_int(b, "status", r.status);
        add_int(b, "client_port", r.client_port);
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
