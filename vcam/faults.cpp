/* The fault table, the one place a fault is named and described, and what each fault does to a
 * PTZ reply. What a fault does to the listener (refused) is the servers' (servers.cpp). The
 * fault state is guarded by the camera's lock; the answers run on the server thread.
 */

#include "vcam_private.h"

#include <iterator>

// Names each fault once, in a table whose rows follow the fault enum, and turns the active fault
// into the PTZ server's replies. The fault, its delay, its count, its parameter and the lockout's
// refusal times live on the camera and are read and changed under its lock, which the answering
// functions take only briefly before they build a reply. vcam_fault_take yields the fault a
// request meets, or NONE while a delay set by vcam_set_fault_after lasts. vcam_fault_answer_any
// answers faults that replace any reply, vcam_fault_answer_position shapes position replies
// through position_reply, and vcam_fault_shape_reply delays or marks a reply already made.
constexpr gint64 REFUSAL_DELAY_MS = 1000; // a camera's deliberate pause before a refusal
// A refusal first drops those at least LOCK_WINDOW_US old, and the lock starts when the list that
// is left reaches this size.
constexpr guint LOCK_AFTER = 5;           // refused logins within LOCK_WINDOW lock the account
// Microseconds, the unit of g_get_monotonic_time that the refusal times and locked_until use.
constexpr gint64 LOCK_WINDOW_US = 60 * G_USEC_PER_SEC;

namespace
{

/* In the enum's order. The meanings are shown on the camera page and listed in
 * docs/virtual-camera.md (a test compares them). */
constexpr VcamFaultInfo FAULTS[] = {
    {VCAM_FAULT_NONE, "none", "The PTZ interface answers as a camera does."},
    {VCAM_FAULT_REFUSED, "refused",
     "Nothing listens on the PTZ port: every connection is refused."},
    {VCAM_FAULT_HANG, "hang", "Requests are taken and never answered."},
    {VCAM_FAULT_EMPTY, "empty", "Position replies come back empty (200 with no body)."},
    {VCAM_FAULT_GARBAGE, "garbage", "Position replies are text in no known format."},
    {VCAM_FAULT_CUT, "cut", "Position replies stop after their zoom line."},
    {VCAM_FAULT_CRLF, "crlf",
     "Position replies end their lines with CR LF and spaces (still readable)."},
    {VCAM_FAULT_REORDERED, "reordered", "Position replies give the zoom before the tilt."},
    {VCAM_FAULT_UNAUTHORIZED, "unauthorized",
     "Every request is refused with HTTP 401, whatever the account."},
    {VCAM_FAULT_UNAVAILABLE, "unavailable", "Every request gets HTTP 503 (service unavailable)."},
    {VCAM_FAULT_TRICKLE, "trickle", "Position replies arrive one byte every 250 ms."},
    {VCAM_FAULT_REDIRECT, "redirect", "Every request is redirected (302) to another path."},
    {VCAM_FAULT_FLOOD, "flood", "Every request gets 1 MiB of text that is no position."},
    {VCAM_FAULT_CGI, "cgi",
     "Replies come after about N ms (parameter ms, 40 by default, give or take half), their "
     "head, body and chunked end in separate segments, as a CGI's output.",
     "ms", 40},
    {VCAM_FAULT_SLOW, "slow",
     "Replies come after N s (parameter seconds, 3 by default), in segments, as a busy camera's.",
     "seconds", 3},
    {VCAM_FAULT_LOCKOUT, "lockout",
     "A wrong password is refused after 1 s; 5 refusals in a minute lock the account for N s "
     "(parameter seconds, 120 by default), when even the right password is refused.",
     "seconds", 120},
    {VCAM_FAULT_CUTOFF, "cutoff",
     "One position reply in N (parameter every, 1 by default) announces its length and stops "
     "inside the zoom value, the connection closed.",
     "every", 1},
    {VCAM_FAULT_CHURN, "churn",
     "The server closes a kept-alive connection after N requests (parameter requests, 3 by "
     "default).",
     "requests", 3},
    {VCAM_FAULT_RESTART, "restart",
     "The server restarts: its connections are dropped and nothing listens for N s (parameter "
     "seconds, 2 by default).",
     "seconds", 2},
    {VCAM_FAULT_BUSY, "busy",
     "Every request gets HTTP 503 with Retry-After: N (parameter seconds, 5 by default).",
     "seconds", 5},
    {VCAM_FAULT_STALE, "stale",
     "After N answered requests (parameter requests, 5 by default) the next gets a 401 with a new "
     "nonce and no stale=true, as if the nonce had expired.",
     "requests", 5},
    {VCAM_FAULT_DROP, "drop", "Requests are read and their connection closed without a reply."},
    {VCAM_FAULT_FORBIDDEN, "forbidden", "Zoom commands get HTTP 403; position queries answer."},
    {VCAM_FAULT_HEADCUT, "headcut",
     "Replies stop after their status line: the connection closes inside the head."},
    {VCAM_FAULT_STUCK, "stuck",
     "Zoom commands for the thermal camera are accepted and the lens does not move."},
};

// Evaluated at compile time: row i must carry enum value i, so indexing FAULTS by a fault, as
// vcam_fault_name and the parameter default do, picks that fault's own row.
constexpr bool in_enum_order()
{
    for (size_t i = 0; i < std::size(FAULTS); i++)
        if (FAULTS[i].fault != static_cast<VcamFault>(i))
            return false;
    return true;
}
// With the row count equal to VCAM_FAULT_STUCK + 1, each enum value from 0 up to VCAM_FAULT_STUCK
// has exactly one row, and a fault added without its row stops the build.
static_assert(in_enum_order() && std::size(FAULTS) == VCAM_FAULT_STUCK + 1,
              "one row per fault, in the enum's order");

/* The device's reply to a position query, shaped by the faults that keep it a position. */
std::string position_reply(int channel, int zoom, VcamFault fault)
{
    // Pan, tilt and zoom come first, so zoom sits at index 2, where the CUT and REORDERED steps
    // below expect it.
    std::vector<std::string> lines = {"pan=12.500000", "tilt=-3.250000",
                                      "zoom=" + std::to_string(zoom)};
    // Channel 1 gets four more lines and any other channel two, so an unshaped reply has seven or
    // five lines.
    if (channel == 1)
        lines.insert(lines.end(), {"focus=4200", "brightness=5000", "autofocus=on", "autoiris=on"});
    else
        lines.insert(lines.end(), {"iris=2", "focus=3100"});
    // Keeping three lines leaves pan, tilt and zoom, so the reply ends after its zoom line.
    if (fault == VCAM_FAULT_CUT)
        lines.resize(3);
    // Swapping indexes 1 and 2 puts the zoom line before the tilt line.
    if (fault == VCAM_FAULT_REORDERED)
        std::swap(lines[1], lines[2]);
    // Under CRLF each line ends in a space, CR LF and a space that leads the next line, as in
    // "pan=12.500000 \r\n tilt=...", and the last line ends the same way.
    const char *nl = fault == VCAM_FAULT_CRLF ? " \r\n " : "\n";
    std::string out;
    for (const auto &line : lines)
        out += line + nl;
    return out;
}

} // namespace

std::span<const VcamFaultInfo> vcam_faults()
{
    return FAULTS;
}

// Indexes the table by the enum value, which the static_assert makes that fault's row, so the
// value must be a member of the enum.
const char *vcam_fault_name(VcamFault fault)
{
    return FAULTS[fault].name;
}

// Exact, case-sensitive match against each row's name; a NULL name matches none. On no match
// *fault is left as it was.
bool vcam_fault_from_name(const char *name, VcamFault *fault)
{
    for (const auto &f : FAULTS) {
        if (g_strcmp0(name, f.name) == 0) {
            *fault = f.fault;
            return true;
        }
    }
    return false;
}

// Gives the fault last set, even while a delay still has requests meeting NONE.
VcamFault vcam_fault(Vcam *cam)
{
    VcamLocked l(cam);
    return cam->fault;
}

// The next `requests` calls to vcam_fault_take answer NONE and later ones the fault. Unlike
// vcam_set_fault_checked, this neither clears fault_count nor has the server thread apply the
// fault.
void vcam_set_fault_after(Vcam *cam, guint requests, VcamFault fault)
{
    VcamLocked l(cam);
    cam->fault_delay = requests;
    cam->fault = fault;
}

bool vcam_set_fault_checked(Vcam *cam, VcamFault fault, GError **error)
{
    {
        VcamLocked l(cam);
        cam->fault = fault;
        cam->fault_delay = 0;
        // Clearing the count makes the STALE and CUTOFF cycles start again from the first request
        // under the new fault.
        cam->fault_count = 0;
    }
    // Wait until the server has acted, so that the caller's next request meets the fault.
    bool ok = true;
    GError *failed = nullptr;
    // The lambda runs vcam_apply_fault on the server thread; its result and error come back
    // through the captured ok and failed, and they are read only after this call returns.
    vcam_on_server_thread(cam, [&] { ok = vcam_apply_fault(cam, fault, &failed); });
    // On failure the fault stays recorded under the lock, and the error is handed to the caller.
    if (!ok)
        g_propagate_error(error, failed);
    return ok;
}

// The caller holds the lock. A stored 0 means no parameter was set, so the current fault's row
// default is used: BUSY then gives 5 s and CGI 40 ms. Setting a fault in this file leaves a set
// parameter as it was.
double vcam_fault_parameter_locked(Vcam *cam)
{
    return cam->fault_parameter > 0 ? cam->fault_parameter : FAULTS[cam->fault].parameter_default;
}

void vcam_set_fault_parameter(Vcam *cam, double value)
{
    VcamLocked l(cam);
    // Zero, negative values and NaN all store 0, which brings back the current fault's default.
    cam->fault_parameter = value > 0 ? value : 0;
}

double vcam_fault_parameter(Vcam *cam)
{
    VcamLocked l(cam);
    return vcam_fault_parameter_locked(cam);
}

void vcam_set_fault(Vcam *cam, VcamFault fault)
{
    g_autoptr(GError) error = nullptr;
    if (!vcam_set_fault_checked(cam, fault, &error))
        g_warning("%s", error->message); // and vcam_fault() says refused
}

// Each call while the delay lasts uses up one step of it: after vcam_set_fault_after(cam, 2,
// HANG), two calls give NONE and the third gives HANG.
VcamFault vcam_fault_take(Vcam *cam)
{
    VcamLocked l(cam);
    if (cam->fault_delay > 0) {
        cam->fault_delay--;
        return VCAM_FAULT_NONE;
    }
    return cam->fault;
}

// True when the fault has answered or taken over the message; false leaves the request to be
// answered normally. Faults without a case here, and STALE on all but each (N+1)th request, return
// false.
bool vcam_fault_answer_any(Vcam *cam, VcamFault fault, SoupServerMessage *msg)
{
    switch (fault) {
    case VCAM_FAULT_UNAUTHORIZED:
        vcam_reply_text(msg, SOUP_STATUS_UNAUTHORIZED, "Unauthorized\n");
        return true;
    case VCAM_FAULT_UNAVAILABLE:
        vcam_reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "Busy\n");
        return true;
    case VCAM_FAULT_REDIRECT:
        soup_server_message_set_redirect(msg, SOUP_STATUS_FOUND, "/elsewhere");
        return true;
    case VCAM_FAULT_FLOOD:
        // 1 << 20 bytes of 'x', one MiB of text.
        vcam_reply_text(msg, SOUP_STATUS_OK, std::string(1 << 20, 'x'));
        return true;
    case VCAM_FAULT_HANG:
        vcam_hang(cam, msg);
        return true;
    case VCAM_FAULT_BUSY: {
        double seconds;
        {
            VcamLocked l(cam);
            seconds = vcam_fault_parameter_locked(cam);
        }
        vcam_reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "Busy\n");
        // Retry-After takes whole seconds, so the parameter is truncated: 2.9 gives "2".
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Retry-After",
                                     std::to_string(static_cast<long>(seconds)).c_str());
        return true;
    }
    case VCAM_FAULT_STALE: {
        bool stale;
        {
            VcamLocked l(cam);
            // N passing requests and then one challenge: with the default 5, every is 6, so counts
            // 1 to 5 pass and 6 gets the 401, then 12, and so on. CUTOFF uses the same
            // fault_count.
            auto every = static_cast<guint>(vcam_fault_parameter_locked(cam)) + 1;
            stale = ++cam->fault_count % every == 0;
        }
        if (!stale)
            return false;
        // A challenge of our own: libsoup's Digest domain cannot expire its nonces. It checks
        // the client's answer against whatever nonce that answer names, so the new one works.
        g_autofree char *nonce = g_strdup_printf("%08x%08x", g_random_int(), g_random_int());
        g_autofree char *challenge = g_strdup_printf(
            "Digest realm=\"vcam\", nonce=\"%s\", qop=\"auth\", algorithm=MD5", nonce);
        vcam_reply_text(msg, SOUP_STATUS_UNAUTHORIZED, "Unauthorized\n");
        soup_message_headers_replace(soup_server_message_get_response_headers(msg),
                                     "WWW-Authenticate", challenge);
        return true;
    }
    case VCAM_FAULT_DROP:
        vcam_cut_connection(cam, msg, "", 0);
        return true;
    case VCAM_FAULT_HEADCUT:
        // Only the status line is handed to vcam_cut_connection, so no header line or blank line
        // follows it.
        vcam_cut_connection(cam, msg, "HTTP/1.1 200 OK\r\n", SOUP_STATUS_OK);
        return true;
    default:
        return false;
    }
}

// Applies to the PTZ path only, and only while the lockout fault is set and its lock has not run
// out.
bool vcam_fault_locked_out(Vcam *cam, SoupServerMessage *msg)
{
    // The PTZ interface's account: the camera's own API stays open to the tests and the demo.
    if (!g_str_equal(g_uri_get_path(soup_server_message_get_uri(msg)), VCAM_PTZ_PATH))
        return false;
    VcamLocked l(cam);
    // Setting any other fault ends the lock at once, while locked_until keeps its time in case
    // lockout is set again.
    return cam->fault == VCAM_FAULT_LOCKOUT && g_get_monotonic_time() < cam->locked_until;
}

// A refused login is a 401 on the PTZ path whose request carried an Authorization header; it is
// counted only under the lockout fault.
void vcam_fault_on_request_read(Vcam *cam, SoupServerMessage *msg)
{
    if (soup_server_message_get_status(msg) != SOUP_STATUS_UNAUTHORIZED ||
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg),
                                     "Authorization") == nullptr)
        return; // no refused login: a first request's challenge, or no refusal at all
    if (!g_str_equal(g_uri_get_path(soup_server_message_get_uri(msg)), VCAM_PTZ_PATH))
        return;
    {
        VcamLocked l(cam);
        if (cam->fault != VCAM_FAULT_LOCKOUT)
            return;
        gint64 now = g_get_monotonic_time();
        if (now >= cam->locked_until) { // refusals during the lock neither count nor extend it
            // Refusals at least a minute old leave first: with refusals at 0, 10, 20 and 30 s, a
            // new one at 61 s drops the first and leaves four, so no lock.
            while (!cam->refusals.empty() && cam->refusals.front() <= now - LOCK_WINDOW_US)
                cam->refusals.pop_front();
            cam->refusals.push_back(now);
            // The fifth refusal within the window locks the account for the parameter's seconds,
            // 120 by default, and clears the list, so counting starts afresh once the lock ends.
            if (cam->refusals.size() >= LOCK_AFTER) {
                cam->locked_until =
                    now + static_cast<gint64>(vcam_fault_parameter_locked(cam) * G_USEC_PER_SEC);
                cam->refusals.clear();
            }
        }
    }
    // Every counted refusal, during a lock or not, is held for REFUSAL_DELAY_MS and then sent
    // whole, not in segments.
    vcam_hold(cam, msg, REFUSAL_DELAY_MS, false);
}

// Delays or marks a reply that has already been filled in; faults without a case here leave it as
// it is. The parameter is read once, under the lock.
void vcam_fault_shape_reply(Vcam *cam, VcamFault fault, SoupServerMessage *msg)
{
    double parameter;
    {
        VcamLocked l(cam);
        parameter = vcam_fault_parameter_locked(cam);
    }
    switch (fault) {
    case VCAM_FAULT_CGI:
        // The parameter in ms times a random factor from 0.5 up to 1.5: the default 40 gives 20 to
        // 60 ms, and the reply goes out in segments.
        vcam_hold(cam, msg, static_cast<guint>(parameter * g_random_double_range(0.5, 1.5)), true);
        break;
    case VCAM_FAULT_SLOW:
        // Seconds turned into milliseconds, so 3 gives 3000; segmented as CGI is.
        vcam_hold(cam, msg, static_cast<guint>(parameter * 1000), true);
        break;
    case VCAM_FAULT_CHURN: {
        GSocket *sock = soup_server_message_get_socket(msg);
        if (sock == nullptr)
            break;
        // The count is stored on the socket, so it is kept per connection, and a new connection
        // starts from the missing data, which reads as 0.
        guint n = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(sock), "vcam-requests")) + 1;
        g_object_set_data(G_OBJECT(sock), "vcam-requests", GUINT_TO_POINTER(n));
        // With the default 3, the third reply on a connection carries Connection: close. A
        // parameter below 1 truncates to 0, so every reply closes its connection.
        if (n >= static_cast<guint>(parameter)) // libsoup closes the connection after this reply
            soup_message_headers_replace(soup_server_message_get_response_headers(msg),
                                         "Connection", "close");
        break;
    }
    default:
        break;
    }
}

// Faults without a case here, NONE included, get position_reply shaped by that fault.
void vcam_fault_answer_position(Vcam *cam, VcamFault fault, SoupServerMessage *msg, int channel,
                                int zoom)
{
    switch (fault) {
    case VCAM_FAULT_EMPTY:
        vcam_reply_text(msg, SOUP_STATUS_OK, "");
        break;
    case VCAM_FAULT_TRICKLE:
        // The text trickled out is a plain position, since position_reply shapes only CUT,
        // REORDERED and CRLF.
        vcam_trickle(cam, msg, position_reply(channel, zoom, fault));
        break;
    case VCAM_FAULT_GARBAGE:
        vcam_reply_text(msg, SOUP_STATUS_OK, "<html>\x01\x02 no position here</html>\n");
        break;
    case VCAM_FAULT_CUTOFF: {
        bool cut;
        {
            VcamLocked l(cam);
            // N counts position replies: the default 1 cuts every one, and 3 cuts the third, sixth
            // and so on. A parameter below 1 truncates to 0, and then no reply is cut.
            auto every = static_cast<guint>(vcam_fault_parameter_locked(cam));
            cut = every > 0 && ++cam->fault_count % every == 0;
        }
        // The body is an unshaped position, and Content-Length below announces its whole size.
        std::string body = position_reply(channel, zoom, VCAM_FAULT_NONE);
        if (!cut) {
            vcam_reply_text(msg, SOUP_STATUS_OK, body);
            break;
        }
        // The length of the whole reply, and the connection closed one digit into the zoom.
        std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" +
                          body.substr(0, body.find("zoom=") + 6);
        // find("zoom=") + 6 keeps "zoom=" and one digit, so for zoom 4000 the body stops at
        // "zoom=4", well short of the announced length.
        vcam_cut_connection(cam, msg, raw, SOUP_STATUS_OK);
        break;
    }
    default:
        vcam_reply_text(msg, SOUP_STATUS_OK, position_reply(channel, zoom, fault));
    }
}
