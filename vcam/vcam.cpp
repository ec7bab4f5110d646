/* The virtual camera's lenses and its PTZ web interface: lens motion, position replies and
 * their faults, the request log, scenarios, accounts, and the servers' lifecycle.
 *
 * The servers live on their own thread with its own main context, so they answer while the
 * caller's thread blocks (a test calling the synchronous client, or a program's tick). Every
 * piece of state that callers see is guarded by state.lock; server objects are touched only on
 * the server thread (other threads hand work over with g_main_context_invoke).
 */
#define G_LOG_DOMAIN "vcam"

#include "vcam.h"
#include "server.h"

#include "platform/vd_platform.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace
{

// The only path on_ptz answers and the only one log_request records, so requests to /vcam or the
// page's files never enter the request log.
constexpr const char *PTZ_PATH = "/vorda-cgi/com/ptz.cgi";
// Realm of the Digest domain; on_digest encodes each stored password against the domain's realm,
// so a client's digest matches only when it was computed for this same realm.
constexpr const char *REALM = "vcam";
// Bound on the request log: once a push makes it longer than this, the oldest entry is dropped, so
// it holds at most this many requests.
constexpr size_t MAX_LOG = 10000;

// One channel's lens as a straight-line move from `from` to `target` that began at `since`; the
// current position is never stored, lens_position derives it from the clock each time it is asked.
struct Lens {
    double from = 1;  // position when the current move began
    int target = 1;   // where the lens is going
    gint64 since = 0; // monotonic time of the move's start
};

// Everything callers on any thread may read or change, all guarded by `lock`; the server thread
// takes the same lock through Locked before touching it.
struct State {
    GMutex lock;
    VcamConfig config;
    Lens lens[2];
    VcamFault fault = VCAM_FAULT_NONE;
    // Counted down by on_ptz: with 2 here, the next two PTZ requests are answered as with no fault
    // and the third meets `fault`.
    guint fault_delay = 0; // requests still answered normally before the fault applies
    guint thermal_commands = 0;
    int last_thermal_command = 0;
    std::deque<VcamRequest> log;
    // Raised on request-started, lowered on request-finished or request-aborted; wait_quiet_locked
    // waits on log_cond for it to reach zero.
    int in_flight = 0; // requests read but not yet finished
    GCond log_cond;
    std::string scenario = "stop";
    // Each line gets the next number from app_log_next, so a reader passing the last number it saw
    // to vcam_log_since gets only newer lines, even after old ones have been dropped.
    std::deque<std::pair<guint64, std::string>> app_log; // sequence number, line
    guint64 app_log_next = 1;
};

// Objects the server thread owns; context and loop are created by vcam_start and freed by
// vcam_stop around the thread's life, and the rest is touched only on that thread.
struct Server {
    GThread *thread = nullptr;
    GMainContext *context = nullptr;
    GMainLoop *loop = nullptr;
    SoupServer *soup = nullptr; // the PTZ interface on its TCP port
    SoupServer *web = nullptr;  // the device's web server on its unix socket
    // Source id on `context`, 0 when no scenario runs; stop_scenario_source looks it up on that
    // context to destroy it.
    guint scenario_source = 0;
    size_t scenario_step = 0;
    // Each entry holds a reference taken by on_ptz; forget_hung or release_hung drops it.
    std::vector<SoupServerMessage *> hung; // paused until the fault is cleared or vcam stops
    // Each message holds a reference of its own; the string is the part of the reply not yet
    // appended to the body.
    std::vector<std::pair<SoupServerMessage *, std::string>> trickling; // and what is left to send
    // One 250 ms timer shared by all trickling replies: the first trickle_start creates it and
    // trickle_on destroys it once the list is empty.
    GSource *trickle_timer = nullptr;
    // start-up hand-shake
    GMutex ready_lock;
    GCond ready_cond;
    // Set by server_main under ready_lock once the listeners have been tried; vcam_start waits on
    // ready_cond for it and then takes `error`, null when every listen succeeded.
    bool ready = false;
    GError *error = nullptr;
};

State state;
Server server;

// Scope guard for state.lock. A GMutex is not recursive, so code already inside a Locked must not
// call vcam_zoom or the other public functions that lock again.
class Locked
{
  public:
    Locked() { g_mutex_lock(&state.lock); }
    ~Locked() { g_mutex_unlock(&state.lock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

// With speed 100 per second, a move from 1000 to 2000 begun 3 s ago has travelled 300 and gives
// 1300; from 10 s on the whole distance is covered and the target comes back. A speed of zero or
// less makes every move instant.
int lens_position(const Lens &l, gint64 now, double speed)
{
    if (speed <= 0)
        return l.target;
    double travelled = speed * static_cast<double>(now - l.since) / G_USEC_PER_SEC;
    double dist = l.target - l.from;
    if (std::fabs(dist) <= travelled)
        return l.target;
    return static_cast<int>(std::lround(l.from + (dist > 0 ? travelled : -travelled)));
}

int clamp_zoom(long v)
{
    // Keeps positions in 1..9999: 0 or a negative value becomes 1, and 12000 becomes 9999.
    return static_cast<int>(std::clamp(v, 1L, 9999L));
}

Lens *lens_of(int channel)
{
    // The range check for channel numbers: anything but 1 or 2 gives null, which callers treat as
    // an unknown camera.
    return channel == 1 || channel == 2 ? &state.lens[channel - 1] : nullptr;
}

// Expects state.lock held. An instant move starts and ends at the clamped position; a gradual one
// starts from where the lens is now, so a move redirected half-way goes on from its current point
// instead of jumping.
void move_locked(int channel, int position, bool at_once)
{
    Lens *l = lens_of(channel);
    if (l == nullptr)
        return;
    gint64 now = g_get_monotonic_time();
    l->from = at_once ? clamp_zoom(position) : lens_position(*l, now, state.config.speed);
    l->target = clamp_zoom(position);
    l->since = now;
}

/* The device's reply to a position query, shaped by the current fault. */
std::string position_reply(int channel, int zoom, VcamFault fault)
{
    // Pan, tilt and zoom come first in that order; the cut and reordered faults below depend on
    // these three positions.
    std::vector<std::string> lines = {"pan=12.500000", "tilt=-3.250000",
                                      "zoom=" + std::to_string(zoom)};
    if (channel == 1)
        lines.insert(lines.end(), {"focus=4200", "brightness=5000", "autofocus=on", "autoiris=on"});
    else
        lines.insert(lines.end(), {"iris=2", "focus=3100"});
    // The cut fault keeps just pan, tilt and zoom and drops the channel's remaining lines.
    if (fault == VCAM_FAULT_CUT)
        lines.resize(3);
    // The reordered fault swaps tilt and zoom, so zoom comes second.
    if (fault == VCAM_FAULT_REORDERED)
        std::swap(lines[1], lines[2]);
    // Under the crlf fault every line ends in space, CR, LF, space, so the zoom value is followed
    // by whitespace and the next line starts with a space.
    const char *nl = fault == VCAM_FAULT_CRLF ? " \r\n " : "\n";
    std::string out;
    for (const auto &line : lines)
        out += line + nl;
    return out;
}

} // namespace

void vcam_reply_text(SoupServerMessage *msg, guint status, const std::string &body)
{
    soup_server_message_set_status(msg, status, nullptr);
    // The body is copied into the message, so the caller's string may go as soon as this returns.
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, body.data(), body.size());
}

void vcam_reply_json(SoupServerMessage *msg, JsonBuilder *b)
{
    // json_builder_get_root gives a new reference, freed by g_autoptr; the text is copied into the
    // message before g_autofree frees it.
    g_autoptr(JsonNode) root = json_builder_get_root(b);
    g_autofree char *text = json_to_string(root, FALSE);
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, text, strlen(text));
}

const char *vcam_query_get(GHashTable *query, const char *key)
{
    // A request with no query string brings a null table, and then every key reads as absent.
    return query != nullptr ? static_cast<const char *>(g_hash_table_lookup(query, key)) : nullptr;
}

namespace
{

// Accepts only a whole base-10 number: null, empty, or text with anything after the digits such as
// "12a" or "1.5" is refused and *out left as it was; leading spaces and a sign pass through
// strtol.
bool parse_int(const char *text, long *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (*end != '\0')
        return false;
    *out = v;
    return true;
}

// Connected to both finished and disconnected: whichever comes first removes the message and drops
// its reference; the second finds nothing and does nothing.
void forget_hung(SoupServerMessage *msg)
{
    auto it = std::find(server.hung.begin(), server.hung.end(), msg);
    if (it != server.hung.end()) {
        server.hung.erase(it);
        g_object_unref(msg);
    }
}

void trickle_on(size_t count);

// Ends every stalled reply: trickling replies are flushed whole, then each hung request gets 503
// and is unpaused. The list is moved out first and each forget_hung handler disconnected, so no
// later finished or disconnected signal calls forget_hung on a message already released here.
void release_hung()
{
    trickle_on(SIZE_MAX);
    auto hung = std::move(server.hung);
    server.hung.clear();
    for (SoupServerMessage *msg : hung) {
        g_signal_handlers_disconnect_by_func(msg, reinterpret_cast<gpointer>(forget_hung), nullptr);
        vcam_reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "");
        soup_server_message_unpause(msg);
        g_object_unref(msg);
    }
}

// Same pattern as forget_hung, for trickling replies: the first of finished or disconnected
// removes the entry and its reference.
void forget_trickling(SoupServerMessage *msg)
{
    auto &t = server.trickling;
    auto it = std::find_if(t.begin(), t.end(), [msg](const auto &p) { return p.first == msg; });
    if (it != t.end()) {
        t.erase(it);
        g_object_unref(msg);
    }
}

/* Sends `count` more bytes of each trickling reply (all of it for SIZE_MAX). */
void trickle_on(size_t count)
{
    // The list is taken out whole and only unfinished replies are put back. With count 1 a 40-byte
    // reply needs 40 ticks, ten seconds at 250 ms each.
    auto now = std::move(server.trickling);
    server.trickling.clear();
    for (auto &[msg, rest] : now) {
        SoupMessageBody *body = soup_server_message_get_response_body(msg);
        size_t n = std::min(count, rest.size());
        soup_message_body_append(body, SOUP_MEMORY_COPY, rest.data(), n);
        rest.erase(0, n);
        // Once all is sent the body is completed and the handlers removed before the last
        // reference goes, so forget_trickling will not run for this message.
        if (rest.empty()) {
            g_signal_handlers_disconnect_by_func(msg, reinterpret_cast<gpointer>(forget_trickling),
                                                 nullptr);
            soup_message_body_complete(body);
            soup_server_message_unpause(msg);
            g_object_unref(msg);
        } else {
            // Unpausing lets the bytes just appended go out; the rest goes back on the list for
            // the next tick.
            soup_server_message_unpause(msg);
            server.trickling.emplace_back(msg, std::move(rest));
        }
    }
    // The shared timer goes once no reply is left, so the next trickle_start creates a fresh one.
    if (server.trickling.empty() && server.trickle_timer != nullptr) {
        g_source_destroy(server.trickle_timer);
        g_clear_pointer(&server.trickle_timer, g_source_unref);
    }
}

// Begins a reply sent one byte per tick: chunked, so no length is promised, and paused until
// trickle_on appends. The message gets a reference of its own, dropped by trickle_on or
// forget_trickling.
void trickle_start(SoupServerMessage *msg, const std::string &reply)
{
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    soup_message_headers_set_content_type(headers, "text/plain", nullptr);
    soup_server_message_pause(msg);
    server.trickling.emplace_back(SOUP_SERVER_MESSAGE(g_object_ref(msg)), reply);
    g_signal_connect_swapped(msg, "finished", G_CALLBACK(forget_trickling), msg);
    g_signal_connect_swapped(msg, "disconnected", G_CALLBACK(forget_trickling), msg);
    if (server.trickle_timer == nullptr) {
        server.trickle_timer = g_timeout_source_new(250);
        g_source_set_callback(
            server.trickle_timer,
            [](gpointer) -> gboolean {
                trickle_on(1);
                return G_SOURCE_CONTINUE;
            },
            nullptr, nullptr);
        g_source_attach(server.trickle_timer, server.context);
    }
}

void apply_fault_on_server(VcamFault fault);

void on_ptz(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *query, gpointer)
{
    if (!vcam_authorized(msg, false))
        return;
    VcamFault fault;
    {
        Locked l;
        // The fault and the countdown are read and changed in one step under the lock, so a
        // vcam_set_fault_after from another thread is seen whole, never its delay without its
        // fault.
        fault = state.fault_delay > 0 ? VCAM_FAULT_NONE : state.fault;
        if (state.fault_delay > 0)
            state.fault_delay--;
    }
    if (fault == VCAM_FAULT_UNAUTHORIZED) {
        vcam_reply_text(msg, SOUP_STATUS_UNAUTHORIZED, "Unauthorized\n");
        return;
    }
    if (fault == VCAM_FAULT_UNAVAILABLE) {
        vcam_reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "Busy\n");
        return;
    }
    if (fault == VCAM_FAULT_REDIRECT) {
        soup_server_message_set_redirect(msg, SOUP_STATUS_FOUND, "/elsewhere");
        return;
    }
    if (fault == VCAM_FAULT_FLOOD) {
        // A 200 reply of 1 << 20 = 1048576 bytes of 'x'.
        vcam_reply_text(msg, SOUP_STATUS_OK, std::string(1 << 20, 'x'));
        return;
    }
    // The request is paused and kept with a reference; it stays unanswered until release_hung
    // answers 503 or the client leaves and forget_hung drops it.
    if (fault == VCAM_FAULT_HANG) {
        soup_server_message_pause(msg);
        server.hung.push_back(SOUP_SERVER_MESSAGE(g_object_ref(msg)));
        g_signal_connect_swapped(msg, "finished", G_CALLBACK(forget_hung), msg);
        g_signal_connect_swapped(msg, "disconnected", G_CALLBACK(forget_hung), msg);
        return;
    }
    // Faults not handled above reach here; only the position query below looks at them further,
    // and zoom commands are served as usual.
    long channel = 0, zoom = 0;
    if (!parse_int(vcam_query_get(query, "camera"), &channel) || (channel != 1 && channel != 2)) {
        vcam_reply_text(msg, SOUP_STATUS_BAD_REQUEST, "Error: camera must be 1 or 2\n");
        return;
    }
    if (g_strcmp0(vcam_query_get(query, "query"), "position") == 0) {
        int pos;
        {
            Locked l;
            pos =
                lens_position(state.lens[channel - 1], g_get_monotonic_time(), state.config.speed);
        }
        if (fault == VCAM_FAULT_EMPTY)
            vcam_reply_text(msg, SOUP_STATUS_OK, "");
        else if (fault == VCAM_FAULT_TRICKLE)
            trickle_start(msg, position_reply(static_cast<int>(channel), pos, fault));
        else if (fault == VCAM_FAULT_GARBAGE)
            vcam_reply_text(msg, SOUP_STATUS_OK, "<html>\x01\x02 no position here</html>\n");
        else
            vcam_reply_text(msg, SOUP_STATUS_OK,
                            position_reply(static_cast<int>(channel), pos, fault));
        return;
    }
    // A zoom command moves the lens gradually from where it is. Only channel 2 counts as a thermal
    // command, recorded clamped, so zoom=0 is stored as 1. The reply is 204 with no body.
    if (parse_int(vcam_query_get(query, "zoom"), &zoom)) {
        Locked l;
        move_locked(static_cast<int>(channel), static_cast<int>(zoom), false);
        if (channel == 2) {
            state.thermal_commands++;
            state.last_thermal_command = clamp_zoom(zoom);
        }
        soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
        return;
    }
    // Reached when the request is neither query=position nor a readable zoom value.
    vcam_reply_text(msg, SOUP_STATUS_BAD_REQUEST, "Error: unknown request\n");
}

/* The camera's API, for its page, the tests and the demo: /vcam/state, /vcam/zoom,
 * /vcam/scenario, /vcam/fault, /vcam/requests; other names under /vcam/ are the page's files. */
void on_control(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *query, gpointer)
{
    // Needs an admin account here, whereas the PTZ interface takes any account (when accounts
    // exist at all).
    if (!vcam_authorized(msg, true))
        return;
    g_autoptr(JsonBuilder) b = json_builder_new();
    if (g_str_equal(path, "/vcam/scenario")) {
        if (!vcam_scenario_start(vcam_query_get(query, "name"))) {
            vcam_reply_text(msg, SOUP_STATUS_BAD_REQUEST, "unknown scenario\n");
            return;
        }
    } else if (g_str_equal(path, "/vcam/zoom")) {
        long channel = 0, zoom = 0;
        if (!parse_int(vcam_query_get(query, "camera"), &channel) ||
            !parse_int(vcam_query_get(query, "zoom"), &zoom) ||
            lens_of(static_cast<int>(channel)) == nullptr) {
            vcam_reply_text(msg, SOUP_STATUS_BAD_REQUEST, "camera (1 or 2) and zoom needed\n");
            return;
        }
        // Only instant=1 jumps; any other value, or none, makes a gradual move.
        bool at_once = g_strcmp0(vcam_query_get(query, "instant"), "1") == 0;
        Locked l;
        move_locked(static_cast<int>(channel), static_cast<int>(zoom), at_once);
    } else if (g_str_equal(path, "/vcam/fault")) {
        VcamFault f;
        if (!vcam_fault_from_name(vcam_query_get(query, "mode"), &f)) {
            vcam_reply_text(msg, SOUP_STATUS_BAD_REQUEST, "unknown fault mode\n");
            return;
        }
        {
            Locked l;
            state.fault = f;
            state.fault_delay = 0;
        }
        // Acting now could close the connection this reply is about to use.
        GSource *later = g_idle_source_new();
        // The fault is applied from an idle source on the server's context, so it runs after this
        // handler has returned; the fault's number rides in the pointer.
        g_source_set_callback(
            later,
            [](gpointer data) -> gboolean {
                apply_fault_on_server(static_cast<VcamFault>(GPOINTER_TO_INT(data)));
                return G_SOURCE_REMOVE;
            },
            GINT_TO_POINTER(f), nullptr);
        g_source_attach(later, server.context);
        g_source_unref(later);
    } else if (g_str_equal(path, "/vcam/requests")) {
        // No waiting for requests in flight here: this one is among them, and while it runs
        // the others cannot finish.
        std::vector<VcamRequest> log;
        {
            // Copied and, with clear=1, emptied under one lock, so no request logged in between is
            // lost without being copied.
            Locked l;
            log.assign(state.log.begin(), state.log.end());
            if (g_strcmp0(vcam_query_get(query, "clear"), "1") == 0)
                state.log.clear();
        }
        // One object per entry, oldest first, with time_us, user, query, status and client_port.
        json_builder_begin_array(b);
        for (const auto &r : log) {
            json_builder_begin_object(b);
            json_builder_set_member_name(b, "time_us");
            json_builder_add_int_value(b, r.time_us);
            json_builder_set_member_name(b, "user");
            json_builder_add_string_value(b, r.user.c_str());
            json_builder_set_member_name(b, "query");
            json_builder_add_string_value(b, r.query.c_str());
            json_builder_set_member_name(b, "status");
            json_builder_add_int_value(b, r.status);
            json_builder_set_member_name(b, "client_port");
            json_builder_add_int_value(b, r.client_port);
            json_builder_end_object(b);
        }
        json_builder_end_array(b);
        vcam_reply_json(msg, b);
        return;
    } else if (!g_str_equal(path, "/vcam/state")) {
        vcam_web_page(msg, path);
        return;
    }
    // Reached by /vcam/state and also after a successful scenario, zoom or fault request, which
    // thus answer with the state as it now stands. Each getter below locks on its own, so the
    // values may come from slightly different moments.
    json_builder_begin_object(b);
    for (int ch = 1; ch <= 2; ch++) {
        json_builder_set_member_name(b, ch == 1 ? "visual" : "thermal");
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "zoom");
        json_builder_add_int_value(b, vcam_zoom(ch));
        json_builder_set_member_name(b, "target");
        json_builder_add_int_value(b, vcam_zoom_target(ch));
        json_builder_end_object(b);
    }
    json_builder_set_member_name(b, "fault");
    json_builder_add_string_value(b, vcam_fault_name(vcam_fault()));
    json_builder_set_member_name(b, "thermal_commands");
    json_builder_add_int_value(b, vcam_thermal_commands());
    json_builder_set_member_name(b, "last_thermal_command");
    json_builder_add_int_value(b, vcam_last_thermal_command());
    json_builder_set_member_name(b, "scenario");
    json_builder_add_string_value(b, vcam_scenario().c_str());
    json_builder_set_member_name(b, "application");
    json_builder_add_string_value(b, state.config.app_id.c_str());
    json_builder_set_member_name(b, "time_ms");
    json_builder_add_int_value(b, g_get_real_time() / 1000);
    json_builder_end_object(b);
    vcam_reply_json(msg, b);
}

// Records the user name on the message before checking it, so the request log shows who tried even
// when the password then fails. Returns the stored password encoded for the realm, or null for an
// unknown user, which libsoup takes as a refusal.
char *on_digest(SoupAuthDomain *domain, SoupServerMessage *msg, const char *user, gpointer)
{
    g_object_set_data_full(G_OBJECT(msg), "vcam-user", g_strdup(user), g_free);
    Locked l;
    for (const auto &a : state.config.accounts)
        if (a.user == user)
            return soup_auth_domain_digest_encode_password(user, soup_auth_domain_get_realm(domain),
                                                           a.password.c_str());
    return nullptr;
}

void log_request(SoupServerMessage *msg);

void on_request_started(SoupServer *, SoupServerMessage *, gpointer)
{
    Locked l;
    // Paired with on_request_done; each request raises this once.
    state.in_flight++;
}

void on_request_done(SoupServer *, SoupServerMessage *, gpointer)
{
    Locked l;
    state.in_flight--;
    g_cond_broadcast(&state.log_cond);
}

// The request is logged before in_flight drops, so a caller woken in wait_quiet_locked by
// in_flight reaching zero finds the entry.
void on_request_finished(SoupServer *server, SoupServerMessage *msg, gpointer)
{
    log_request(msg);
    on_request_done(server, msg, nullptr);
}

void log_request(SoupServerMessage *msg)
{
    GUri *uri = soup_server_message_get_uri(msg);
    const char *path = g_uri_get_path(uri);
    if (!g_str_equal(path, PTZ_PATH))
        return;
    // The user is empty when no account was named; status is the one the reply carries.
    VcamRequest r;
    r.time_us = g_get_real_time();
    auto *user = static_cast<const char *>(g_object_get_data(G_OBJECT(msg), "vcam-user"));
    r.user = user != nullptr ? user : "";
    r.query = g_uri_get_query(uri) != nullptr ? g_uri_get_query(uri) : "";
    r.status = soup_server_message_get_status(msg);
    GSocketAddress *remote = soup_server_message_get_remote_address(msg);
    r.client_port = G_IS_INET_SOCKET_ADDRESS(remote)
                        ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote))
                        : 0;
    Locked l;
    state.log.push_back(std::move(r));
    if (state.log.size() > MAX_LOG)
        state.log.pop_front();
}

// Address and port are copied under the lock and the socket calls made without it; on failure the
// error gains an "address:port" prefix.
gboolean listen_now(GError **error)
{
    std::string address;
    guint port;
    {
        Locked l;
        address = state.config.address;
        port = state.config.port;
    }
    g_autoptr(GInetAddress) ia = g_inet_address_new_from_string(address.c_str());
    if (ia == nullptr) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "bad address %s",
                    address.c_str());
        return FALSE;
    }
    g_autoptr(GSocketAddress) sa = g_inet_socket_address_new(ia, port);
    if (!soup_server_listen(server.soup, sa, static_cast<SoupServerListenOptions>(0), error)) {
        g_prefix_error(error, "listening on %s:%u: ", address.c_str(), port);
        return FALSE;
    }
    return TRUE;
}

/* The scenario's timer lives on the server's context, not the default one. */
void stop_scenario_source()
{
    if (server.scenario_source == 0)
        return;
    // A source already destroyed is tolerated; the id is cleared either way.
    GSource *src = g_main_context_find_source_by_id(server.context, server.scenario_source);
    if (src != nullptr)
        g_source_destroy(src);
    server.scenario_source = 0;
}

/* A server with the device's accounts and every handler; the PTZ interface and the web server
 * differ only in where they listen. */
SoupServer *new_server()
{
    // Ending in a space, the Server header gets libsoup's own product token appended.
    SoupServer *srv = soup_server_new("server-header", "vcam ", nullptr);
    // With no accounts there is no auth domain at all, and vcam_authorized then lets every request
    // through.
    if (!state.config.accounts.empty()) {
        SoupAuthDomain *domain = soup_auth_domain_digest_new("realm", REALM, nullptr);
        soup_auth_domain_digest_set_auth_callback(domain, on_digest, nullptr, nullptr);
        soup_auth_domain_add_path(domain, "/");
        soup_server_add_auth_domain(srv, domain);
        g_object_unref(domain);
    }
    soup_server_add_handler(srv, PTZ_PATH, on_ptz, nullptr, nullptr);
    soup_server_add_handler(srv, "/vcam", on_control, nullptr, nullptr);
    vcam_web_add_handlers(srv);
    g_signal_connect(srv, "request-started", G_CALLBACK(on_request_started), nullptr);
    g_signal_connect(srv, "request-finished", G_CALLBACK(on_request_finished), nullptr);
    g_signal_connect(srv, "request-aborted", G_CALLBACK(on_request_done), nullptr);
    return srv;
}

gpointer server_main(gpointer)
{
    g_main_context_push_thread_default(server.context);
    GError *error = nullptr;
    bool ok = true;
    if (state.config.port != 0) {
        server.soup = new_server();
        ok = listen_now(&error);
    }
    if (ok && !state.config.web_socket.empty()) {
        server.web = new_server();
        ok = vd_platform_listen_unix(server.web, state.config.web_socket, &error);
    }
    // Hands back the outcome to vcam_start, which is blocked until ready is true.
    g_mutex_lock(&server.ready_lock);
    server.ready = true;
    server.error = error;
    g_cond_signal(&server.ready_cond);
    g_mutex_unlock(&server.ready_lock);

    // With a failed listen the loop is skipped and the thread goes straight to clean-up;
    // vcam_start then calls vcam_stop, which only has to join it.
    if (ok)
        g_main_loop_run(server.loop);

    // Hung and trickling messages are answered and released, and the scenario timer removed,
    // before the servers are disconnected and freed.
    release_hung();
    stop_scenario_source();
    vcam_web_stop();
    for (SoupServer **srv : {&server.soup, &server.web}) {
        if (*srv != nullptr)
            soup_server_disconnect(*srv);
        g_clear_object(srv);
    }
    // The socket file is removed so that a later start can bind the same path again.
    if (!state.config.web_socket.empty())
        unlink(state.config.web_socket.c_str());
    // Let closed connections finish their clean-up before the context goes.
    while (g_main_context_iteration(server.context, FALSE))
        ;
    g_main_context_pop_thread_default(server.context);
    return nullptr;
}

// Server thread only. Every fault but hang ends hung requests; refused closes the listener and
// every connection; any other fault listens again when a previous refused left no listener, so
// clearing refused reopens the port. A failed listen is only logged as a warning.
void apply_fault_on_server(VcamFault fault)
{
    if (fault != VCAM_FAULT_HANG)
        release_hung();
    if (server.soup == nullptr)
        return;
    if (fault == VCAM_FAULT_REFUSED) {
        soup_server_disconnect(server.soup);
    } else if (soup_server_get_listeners(server.soup) == nullptr) {
        g_autoptr(GError) error = nullptr;
        if (!listen_now(&error))
            g_warning("%s", error->message);
    }
}

/* Runs f on the server thread and waits for it. */
template <typename F> void on_server_thread(F f)
{
    // The job lives on the caller's stack; the caller returns only once done is set, so the
    // pointer stays valid while f runs. Called on the server thread itself, g_main_context_invoke
    // runs f at once.
    struct Job {
        F *f;
        GMutex lock;
        GCond cond;
        bool done = false;
    } job{&f, {}, {}};
    g_main_context_invoke(
        server.context,
        [](gpointer data) -> gboolean {
            auto *j = static_cast<Job *>(data);
            (*j->f)();
            g_mutex_lock(&j->lock);
            j->done = true;
            g_cond_signal(&j->cond);
            g_mutex_unlock(&j->lock);
            return G_SOURCE_REMOVE;
        },
        &job);
    g_mutex_lock(&job.lock);
    while (!job.done)
        g_cond_wait(&job.cond, &job.lock);
    g_mutex_unlock(&job.lock);
}

} // namespace

extern "C" void vcam_web_register_resource(void);

gboolean vcam_start(const VcamConfig &config, GError **error)
{
    // One camera at a time: a second start before vcam_stop is refused.
    g_return_val_if_fail(server.thread == nullptr, FALSE);
    // The page's files are registered once per process, however often the camera is started and
    // stopped.
    static gsize registered = 0;
    if (g_once_init_enter(&registered)) {
        vcam_web_register_resource();
        g_once_init_leave(&registered, 1);
    }
    {
        Locked l;
        state.config = config;
        // Both lenses return to position 1 at rest: from and target 1, so lens_position gives 1
        // whatever the time.
        state.lens[0] = state.lens[1] = Lens{};
        state.fault = VCAM_FAULT_NONE;
        state.thermal_commands = 0;
        state.last_thermal_command = 0;
        state.log.clear();
    }
    server.context = g_main_context_new();
    server.loop = g_main_loop_new(server.context, FALSE);
    server.ready = false;
    server.thread = g_thread_new("vcam", server_main, nullptr);
    g_mutex_lock(&server.ready_lock);
    while (!server.ready)
        g_cond_wait(&server.ready_cond, &server.ready_lock);
    GError *failed = server.error;
    server.error = nullptr;
    g_mutex_unlock(&server.ready_lock);
    // The thread has already cleaned up; vcam_stop joins it and frees the context and loop before
    // the error is passed on.
    if (failed != nullptr) {
        vcam_stop();
        g_propagate_error(error, failed);
        return FALSE;
    }
    return TRUE;
}

// Quitting goes through the context so that it happens on the server thread; the join waits for
// its clean-up. The null context left behind is what vcam_set_fault and vcam_scenario_start check
// to skip the server's part.
void vcam_stop()
{
    if (server.thread == nullptr)
        return;
    g_main_context_invoke(
        server.context,
        [](gpointer) -> gboolean {
            g_main_loop_quit(server.loop);
            return G_SOURCE_REMOVE;
        },
        nullptr);
    g_thread_join(server.thread);
    server.thread = nullptr;
    g_clear_pointer(&server.loop, g_main_loop_unref);
    g_clear_pointer(&server.context, g_main_context_unref);
}

int vcam_zoom(int channel)
{
    Locked l;
    Lens *lens = lens_of(channel);
    // -1 for any channel but 1 or 2.
    return lens ? lens_position(*lens, g_get_monotonic_time(), state.config.speed) : -1;
}

int vcam_zoom_target(int channel)
{
    Locked l;
    Lens *lens = lens_of(channel);
    return lens ? lens->target : -1;
}

void vcam_set_zoom(int channel, int position)
{
    Locked l;
    move_locked(channel, position, true);
}

void vcam_move_zoom(int channel, int position)
{
    Locked l;
    move_locked(channel, position, false);
}

guint vcam_thermal_commands()
{
    Locked l;
    return state.thermal_commands;
}

int vcam_last_thermal_command()
{
    Locked l;
    return state.last_thermal_command;
}

// Only records the fault: unlike vcam_set_fault it does not act on the server, so hung requests
// stay and no listener is closed or reopened; on_ptz applies it after `requests` more PTZ
// requests.
void vcam_set_fault_after(guint requests, VcamFault fault)
{
    Locked l;
    state.fault_delay = requests;
    state.fault = fault;
}

void vcam_set_fault(VcamFault fault)
{
    {
        Locked l;
        state.fault = fault;
        state.fault_delay = 0;
    }
    // With no server running only the state changes.
    if (server.context == nullptr)
        return;
    // Wait until the server has acted, so that the caller's next request meets the fault.
    on_server_thread([fault] { apply_fault_on_server(fault); });
}

VcamFault vcam_fault()
{
    Locked l;
    return state.fault;
}

// Indexed by VcamFault's value, so the order must follow the enum's.
static constexpr const char *FAULT_NAMES[] = {
    "none",      "refused",      "hang",        "empty",   "garbage",  "cut",  "crlf",
    "reordered", "unauthorized", "unavailable", "trickle", "redirect", "flood"};

const char *vcam_fault_name(VcamFault fault)
{
    return FAULT_NAMES[fault];
}

bool vcam_fault_from_name(const char *name, VcamFault *fault)
{
    // A null name matches no entry through g_strcmp0, so a missing mode is refused.
    for (size_t i = 0; i < G_N_ELEMENTS(FAULT_NAMES); i++) {
        if (g_strcmp0(name, FAULT_NAMES[i]) == 0) {
            *fault = static_cast<VcamFault>(i);
            return true;
        }
    }
    return false;
}

/* A request is logged once its reply is written, which can be just after the client has read
 * it: let requests in flight finish first (a hung one holds this up to a second). */
static void wait_quiet_locked()
{
    // The deadline is fixed once, so the whole wait takes at most a second however often the
    // condition wakes; g_cond_wait_until releases state.lock while waiting so on_request_done can
    // lower in_flight.
    gint64 deadline = g_get_monotonic_time() + G_TIME_SPAN_SECOND;
    while (state.in_flight > 0)
        if (!g_cond_wait_until(&state.log_cond, &state.lock, deadline))
            return;
}

std::vector<VcamRequest> vcam_requests()
{
    Locked l;
    wait_quiet_locked();
    return {state.log.begin(), state.log.end()};
}

void vcam_clear_requests()
{
    Locked l;
    wait_quiet_locked();
    state.log.clear();
}

/* ---- Scenarios ---- */

namespace
{

// Targets visited in turn by the sweep scenario, wrapping round at the end.
constexpr int SWEEP[] = {1500, 2400, 3200, 1000, 2000, 880, 2900};
constexpr int STEPS[] = {1000, 1200, 1400, 1600, 1800, 2000, 2200, 2400, 2600, 2800};

// Runs on the server thread from the scenario's timer; it holds no lock, so it uses the public
// functions, which each take state.lock.
gboolean scenario_tick(gpointer)
{
    std::string name = vcam_scenario();
    size_t step = server.scenario_step++;
    int target;
    if (name == "sweep") {
        target = SWEEP[step % G_N_ELEMENTS(SWEEP)];
    } else if (name == "steps") {
        target = STEPS[step % G_N_ELEMENTS(STEPS)];
    } else { // random walk around the middle of the usual window
        int now = vcam_zoom_target(1);
        target = std::clamp(now + g_random_int_range(-700, 701), 400, 3600);
    }
    vcam_move_zoom(1, target);
    return G_SOURCE_CONTINUE;
}

} // namespace

bool vcam_scenario_start(const char *name)
{
    // Unknown or missing names are refused before any state changes.
    if (name == nullptr || (strcmp(name, "sweep") != 0 && strcmp(name, "steps") != 0 &&
                            strcmp(name, "random") != 0 && strcmp(name, "stop") != 0))
        return false;
    {
        Locked l;
        // The name is stored first, since scenario_tick reads it on every tick.
        state.scenario = name;
    }
    if (server.context == nullptr)
        return true;
    std::string which = name;
    // The old timer goes and the step count restarts; then the first move is made at once and a
    // timer repeats it every 1500 ms for random or 3000 ms otherwise.
    on_server_thread([which] {
        stop_scenario_source();
        server.scenario_step = 0;
        if (which == "stop")
            return;
        scenario_tick(nullptr); // the first move at once, then one every few seconds
        GSource *src = g_timeout_source_new(which == "random" ? 1500 : 3000);
        g_source_set_callback(src, scenario_tick, nullptr, nullptr);
        server.scenario_source = g_source_attach(src, server.context);
        g_source_unref(src);
    });
    return true;
}

std::string vcam_scenario()
{
    Locked l;
    return state.scenario;
}

/* ---- Application log and account checks ---- */

void vcam_log_line(const std::string &line)
{
    Locked l;
    state.app_log.emplace_back(state.app_log_next++, line);
    // At most 500 lines are kept; the oldest goes first, its number never reused.
    if (state.app_log.size() > 500)
        state.app_log.pop_front();
}

std::vector<std::pair<guint64, std::string>> vcam_log_since(guint64 after)
{
    Locked l;
    std::vector<std::pair<guint64, std::string>> out;
    for (const auto &entry : state.app_log)
        if (entry.first > after)
            out.push_back(entry);
    return out;
}

// Holds the lock while reading the accounts. The user name is the one on_digest stored on the
// message; it must match an account, and that account must be admin when need_admin is set. A
// refusal sets a 403 reply.
bool vcam_authorized(SoupServerMessage *msg, bool need_admin)
{
    Locked l;
    if (state.config.accounts.empty())
        return true;
    auto *user = static_cast<const char *>(g_object_get_data(G_OBJECT(msg), "vcam-user"));
    for (const auto &a : state.config.accounts)
        if (user != nullptr && a.user == user && (a.admin || !need_admin))
            return true;
    vcam_reply_text(msg, SOUP_STATUS_FORBIDDEN, "This account may not do that.\n");
    return false;
}

const VcamConfig &vcam_config()
{
    // Returns the stored configuration itself, not a copy; vcam_start is the only function here
    // that replaces it.
    return state.config;
}
