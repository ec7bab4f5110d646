/* The fault table, the one place a fault is named and described, and what each fault does to a
 * PTZ reply. What a fault does to the listener (refused) is the servers' (servers.cpp). The
 * fault state is guarded by the camera's lock; the answers run on the server thread.
 */
#define G_LOG_DOMAIN "vcam"

#include "vcam_private.h"

#include <iterator>

namespace
{

/* In the enum's order. The meanings are shown on the camera page and listed in the README
 * (a test compares them). */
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
};

constexpr bool in_enum_order()
{
    for (size_t i = 0; i < std::size(FAULTS); i++)
        if (FAULTS[i].fault != static_cast<VcamFault>(i))
            return false;
    return true;
}
static_assert(in_enum_order() && std::size(FAULTS) == VCAM_FAULT_FLOOD + 1,
              "one row per fault, in the enum's order");

/* The device's reply to a position query, shaped by the faults that keep it a position. */
std::string position_reply(int channel, int zoom, VcamFault fault)
{
    std::vector<std::string> lines = {"pan=12.500000", "tilt=-3.250000",
                                      "zoom=" + std::to_string(zoom)};
    if (channel == 1)
        lines.insert(lines.end(), {"focus=4200", "brightness=5000", "autofocus=on", "autoiris=on"});
    else
        lines.insert(lines.end(), {"iris=2", "focus=3100"});
    if (fault == VCAM_FAULT_CUT)
        lines.resize(3);
    if (fault == VCAM_FAULT_REORDERED)
        std::swap(lines[1], lines[2]);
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

const char *vcam_fault_name(VcamFault fault)
{
    return FAULTS[fault].name;
}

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

VcamFault vcam_fault(Vcam *cam)
{
    VcamLocked l(cam);
    return cam->fault;
}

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
    }
    // Wait until the server has acted, so that the caller's next request meets the fault.
    bool ok = true;
    GError *failed = nullptr;
    vcam_on_server_thread(cam, [&] { ok = vcam_apply_fault(cam, fault, &failed); });
    if (!ok)
        g_propagate_error(error, failed);
    return ok;
}

void vcam_set_fault(Vcam *cam, VcamFault fault)
{
    g_autoptr(GError) error = nullptr;
    if (!vcam_set_fault_checked(cam, fault, &error))
        g_warning("%s", error->message); // and vcam_fault() says refused
}

VcamFault vcam_fault_take(Vcam *cam)
{
    VcamLocked l(cam);
    if (cam->fault_delay > 0) {
        cam->fault_delay--;
        return VCAM_FAULT_NONE;
    }
    return cam->fault;
}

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
        vcam_reply_text(msg, SOUP_STATUS_OK, std::string(1 << 20, 'x'));
        return true;
    case VCAM_FAULT_HANG:
        vcam_hang(cam, msg);
        return true;
    default:
        return false;
    }
}

void vcam_fault_answer_position(Vcam *cam, VcamFault fault, SoupServerMessage *msg, int channel,
                                int zoom)
{
    switch (fault) {
    case VCAM_FAULT_EMPTY:
        vcam_reply_text(msg, SOUP_STATUS_OK, "");
        break;
    case VCAM_FAULT_TRICKLE:
        vcam_trickle(cam, msg, position_reply(channel, zoom, fault));
        break;
    case VCAM_FAULT_GARBAGE:
        vcam_reply_text(msg, SOUP_STATUS_OK, "<html>\x01\x02 no position here</html>\n");
        break;
    default:
        vcam_reply_text(msg, SOUP_STATUS_OK, position_reply(channel, zoom, fault));
    }
}
