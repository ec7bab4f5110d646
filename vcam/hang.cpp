/* Replies held back by a fault: hung ones (paused until the fault is cleared or the camera stops),
 * trickling ones (a byte every 250 ms) and late ones (sent after a delay, perhaps in segments as
 * a CGI's output comes). Server thread only.
 */

#include "vcam_private.h"

#include <algorithm>
#include <climits>

namespace
{

// Keeps three kinds of paused replies on the camera: hung messages in cam->hung, trickling ones
// with their unsent text in cam->trickling, and late ones as VcamHeld records in cam->held. Each
// entry holds a reference to its message, and a handler on the finished and disconnected signals
// removes the entry and drops that reference if the message ends first. Releasing an entry
// disconnects its handler before dropping the reference. One repeating timer feeds every trickling
// reply a byte per tick, while each late reply has its own one-shot timer, all on the camera's
// context.
constexpr guint TRICKLE_MS = 250;

// Both signals reach this handler, but only the first still finds the message in the list, so the
// list's reference is dropped once.
void forget_hung(SoupServerMessage *msg, gpointer data)
{
    auto *cam = static_cast<Vcam *>(data);
    auto it = std::find(cam->hung.begin(), cam->hung.end(), msg);
    if (it != cam->hung.end()) {
        cam->hung.erase(it);
        g_object_unref(msg);
    }
}

// The same for trickling entries, matched on the message in each pair.
void forget_trickling(SoupServerMessage *msg, gpointer data)
{
    auto &t = static_cast<Vcam *>(data)->trickling;
    auto it = std::find_if(t.begin(), t.end(), [msg](const auto &p) { return p.first == msg; });
    if (it != t.end()) {
        t.erase(it);
        g_object_unref(msg);
    }
}

/* Sends `count` more bytes of each trickling reply (all of it for SIZE_MAX). */
void trickle_on(Vcam *cam, size_t count)
{
    // Unfinished entries are put back as the loop goes; clear() makes the moved-from list
    // certainly empty before that.
    auto now = std::move(cam->trickling);
    cam->trickling.clear();
    for (auto &[msg, rest] : now) {
        SoupMessageBody *body = soup_server_message_get_response_body(msg);
        // SIZE_MAX sends each remaining text whole, while the timer's count of 1 sends a single
        // byte.
        size_t n = std::min(count, rest.size());
        soup_message_body_append(body, SOUP_MEMORY_COPY, rest.data(), n);
        rest.erase(0, n);
        // The handler is disconnected before completing, so a later signal cannot find the entry
        // and unref the message a second time.
        if (rest.empty()) {
            g_signal_handlers_disconnect_by_func(msg, reinterpret_cast<gpointer>(forget_trickling),
                                                 cam);
            soup_message_body_complete(body);
            soup_server_message_unpause(msg);
            g_object_unref(msg);
        } else {
            // Unpaused so that the new byte goes out as a chunk; the reply stays open and goes
            // back into the list with its rest.
            soup_server_message_unpause(msg);
            cam->trickling.emplace_back(msg, std::move(rest));
        }
    }
    // The timer is destroyed only once no trickling reply is left; called from its own callback,
    // this ends the repeat that G_SOURCE_CONTINUE would keep going.
    if (cam->trickling.empty() && cam->trickle_timer != nullptr) {
        g_source_destroy(cam->trickle_timer);
        g_clear_pointer(&cam->trickle_timer, g_source_unref);
    }
}

gboolean on_trickle_timer(gpointer cam)
{
    trickle_on(static_cast<Vcam *>(cam), 1);
    return G_SOURCE_CONTINUE;
}

} // namespace

// The message is paused with no reply; the list's reference keeps it until vcam_release_held
// answers it or a signal removes it.
void vcam_hang(Vcam *cam, SoupServerMessage *msg)
{
    soup_server_message_pause(msg);
    cam->hung.push_back(SOUP_SERVER_MESSAGE(g_object_ref(msg)));
    g_signal_connect(msg, "finished", G_CALLBACK(forget_hung), cam);
    g_signal_connect(msg, "disconnected", G_CALLBACK(forget_hung), cam);
}

void vcam_trickle(Vcam *cam, SoupServerMessage *msg, const std::string &reply)
{
    // Chunked, with no body yet, so that each appended byte can be sent as it comes.
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    soup_message_headers_set_content_type(headers, "text/plain", nullptr);
    soup_server_message_pause(msg);
    cam->trickling.emplace_back(SOUP_SERVER_MESSAGE(g_object_ref(msg)), reply);
    g_signal_connect(msg, "finished", G_CALLBACK(forget_trickling), cam);
    g_signal_connect(msg, "disconnected", G_CALLBACK(forget_trickling), cam);
    // One timer serves every trickling reply, so a reply that joins a running timer may get its
    // first byte sooner than TRICKLE_MS.
    if (cam->trickle_timer == nullptr) {
        cam->trickle_timer = g_timeout_source_new(TRICKLE_MS);
        g_source_set_callback(cam->trickle_timer, on_trickle_timer, cam, nullptr);
        g_source_attach(cam->trickle_timer, cam->context);
    }
}

// The count runs on the server thread, where the lists are kept, and this call waits for it.
guint vcam_hung_replies(Vcam *cam)
{
    guint n = 0;
    vcam_on_server_thread(cam, [cam, &n] { n = vcam_hung_replies_here(cam); });
    return n;
}

guint vcam_hung_replies_here(Vcam *cam)
{
    // Hung and trickling replies only; late replies in cam->held are not counted.
    return static_cast<guint>(cam->hung.size() + cam->trickling.size());
}

/* ---- Replies held back and sent late, perhaps in segments ---- */

constexpr guint SEGMENT_GAP_MS = 3; // between a CGI's pieces of output

// One late reply, owned by cam->held from vcam_hold until held_drop deletes it.
struct VcamHeld {
    Vcam *cam;
    SoupServerMessage *msg; // a reference
    std::string body;       // what is still to send (segmented)
    // True only when segmenting was asked for and the reply already had a body; otherwise the
    // reply goes out whole once the delay ends.
    bool segmented;
    int step = 0; // segmented: 0 the head, 1 the first half, 2 the rest and the end
    // The pending one-shot timer; null between its firing and the next held_after.
    GSource *timer = nullptr;
};

namespace
{

// Removes the record from cam->held, stops a pending timer, disconnects every handler connected
// with h as its data, drops the reference and frees h, so h must not be used afterwards.
void held_drop(VcamHeld *h)
{
    auto &all = h->cam->held;
    all.erase(std::remove(all.begin(), all.end(), h), all.end());
    if (h->timer != nullptr) {
        g_source_destroy(h->timer);
        g_source_unref(h->timer);
    }
    g_signal_handlers_disconnect_matched(h->msg, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, h);
    g_object_unref(h->msg);
    delete h;
}

void forget_held(SoupServerMessage *, gpointer data)
{
    held_drop(static_cast<VcamHeld *>(data));
}

void held_after(VcamHeld *h, guint ms);

/* One step of a held reply; true when it is all out. */
bool held_step(VcamHeld *h, bool all_at_once)
{
    // An unsegmented reply was complete before the hold, so unpausing sends all of it.
    if (!h->segmented) {
        soup_server_message_unpause(h->msg);
        return true;
    }
    SoupMessageBody *body = soup_server_message_get_response_body(h->msg);
    // Step 1 sends the first half and step 2 the rest before ending the body: a 7-byte body goes
    // out as 3 bytes and then 4. Sending all at once skips the halves.
    if (h->step == 1 && !all_at_once) {
        size_t half = h->body.size() / 2;
        soup_message_body_append(body, SOUP_MEMORY_COPY, h->body.data(), half);
        h->body.erase(0, half);
    } else if (h->step >= 1 || all_at_once) {
        soup_message_body_append(body, SOUP_MEMORY_COPY, h->body.data(), h->body.size());
        soup_message_body_complete(body);
        soup_server_message_unpause(h->msg);
        return true;
    }
    // Step 0 appends nothing, so only the status and headers go out.
    h->step++;
    // The head (or a chunk) goes out; with no more body yet, libsoup pauses the reply again.
    soup_server_message_unpause(h->msg);
    return false;
}

gboolean on_held_timer(gpointer data)
{
    auto *h = static_cast<VcamHeld *>(data);
    // The source has fired and returns G_SOURCE_REMOVE, so only the reference is dropped here, and
    // held_drop then finds no timer to destroy.
    g_clear_pointer(&h->timer, g_source_unref);
    if (held_step(h, false))
        held_drop(h);
    else
        held_after(h, SEGMENT_GAP_MS);
    return G_SOURCE_REMOVE;
}

void held_after(VcamHeld *h, guint ms)
{
    // Called only when h->timer is null, since each timer clears itself before the next step is
    // scheduled.
    h->timer = g_timeout_source_new(ms);
    g_source_set_callback(h->timer, on_held_timer, h, nullptr);
    g_source_attach(h->timer, h->cam->context);
}

} // namespace

void vcam_hold(Vcam *cam, SoupServerMessage *msg, guint delay_ms, bool segmented)
{
    auto *h = new VcamHeld{cam, SOUP_SERVER_MESSAGE(g_object_ref(msg)), "", false};
    SoupMessageBody *body = soup_server_message_get_response_body(msg);
    // The body filled so far is moved into h->body and emptied, and chunked encoding lets it be
    // sent in pieces. Without a body, the reply is just sent late and whole.
    if (segmented && body->length > 0) {
        g_autoptr(GBytes) whole = soup_message_body_flatten(body);
        gsize n = 0;
        auto *data = static_cast<const char *>(g_bytes_get_data(whole, &n));
        h->body.assign(data, n);
        h->segmented = true;
        soup_message_body_truncate(body);
        soup_message_headers_set_encoding(soup_server_message_get_response_headers(msg),
                                          SOUP_ENCODING_CHUNKED);
    }
    soup_server_message_pause(msg);
    cam->held.push_back(h);
    g_signal_connect(msg, "finished", G_CALLBACK(forget_held), h);
    g_signal_connect(msg, "disconnected", G_CALLBACK(forget_held), h);
    // The first step comes after delay_ms and the others SEGMENT_GAP_MS apart: with 3000, the head
    // goes out at 3000 ms, the first half at 3003 and the rest at 3006.
    held_after(h, delay_ms);
}

// Takes back() on each pass, because held_drop removes the record from the list; each reply is
// sent whole from whatever step it had reached.
void vcam_release_late(Vcam *cam)
{
    while (!cam->held.empty()) {
        VcamHeld *h = cam->held.back();
        held_step(h, true);
        held_drop(h);
    }
}

// Trickling replies get all their remaining text at once, and hung replies are answered 503 with
// an empty body.
void vcam_release_held(Vcam *cam)
{
    trickle_on(cam, SIZE_MAX);
    // Each message's handler is disconnected before its reference is dropped, so no later signal
    // finds an entry to release again.
    auto hung = std::move(cam->hung);
    cam->hung.clear();
    for (SoupServerMessage *msg : hung) {
        g_signal_handlers_disconnect_by_func(msg, reinterpret_cast<gpointer>(forget_hung), cam);
        vcam_reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "");
        soup_server_message_unpause(msg);
        g_object_unref(msg);
    }
}
