/* The camera's PTZ interface (/vorda-cgi/com/ptz.cgi): position queries and zoom commands for
 * channels 1 and 2, as the current fault lets them through. Server thread.
 */

#include "vcam_private.h"

namespace
{

void on_wrote_headers(SoupServerMessage *msg)
{
    soup_message_headers_set_encoding(soup_server_message_get_response_headers(msg),
                                      SOUP_ENCODING_NONE);
}

void answer_zoom(Vcam *cam, SoupServerMessage *msg, int channel, long zoom, VcamFault fault)
{
    {
        VcamLocked l(cam);
        // A stuck thermal lens: the command is taken and counted as any other, and nothing moves.
        if (channel != 2 || fault != VCAM_FAULT_STUCK)
            vcam_move_locked(cam, channel, static_cast<int>(zoom), false);
        if (channel == 2)
            vcam_count_thermal_locked(cam, zoom);
    }
    soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
    // libsoup takes a reply without a length for one that the connection's close ends, and
    // closes the connection after it, even a 204's, which has no body by definition. Once the
    // headers are out, say so: the connection stays open, as a camera's server keeps it.
    g_signal_connect(msg, "wrote-headers", G_CALLBACK(on_wrote_headers), nullptr);
}

} // namespace

void vcam_on_ptz(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *query,
                 gpointer data)
{
    auto *cam = static_cast<Vcam *>(data);
    if (!vcam_authorized(cam, msg, false))
        return;
    VcamFault fault = vcam_fault_take(cam);
    if (vcam_fault_answer_any(cam, fault, msg))
        return;
    long channel = 0, zoom = 0;
    if (!vcam_parse_int(vcam_query_get(query, "camera"), &channel) ||
        (channel != 1 && channel != 2)) {
        vcam_reply_text(msg, SOUP_STATUS_BAD_REQUEST, "Error: camera must be 1 or 2\n");
        return;
    }
    if (g_strcmp0(vcam_query_get(query, "query"), "position") == 0) {
        int pos;
        {
            VcamLocked l(cam);
            pos = vcam_lens_position(cam->lens[channel - 1], g_get_monotonic_time(),
                                     cam->config.speed);
        }
        vcam_fault_answer_position(cam, fault, msg, static_cast<int>(channel), pos);
        if (fault != VCAM_FAULT_CUTOFF) // a cut reply's connection is gone
            vcam_fault_shape_reply(cam, fault, msg);
        return;
    }
    if (vcam_parse_int(vcam_query_get(query, "zoom"), &zoom)) {
        if (fault == VCAM_FAULT_FORBIDDEN) {
            vcam_reply_text(msg, SOUP_STATUS_FORBIDDEN, "Forbidden\n");
            return;
        }
        answer_zoom(cam, msg, static_cast<int>(channel), zoom, fault);
        vcam_fault_shape_reply(cam, fault, msg);
        return;
    }
    vcam_reply_text(msg, SOUP_STATUS_BAD_REQUEST, "Error: unknown request\n");
}
