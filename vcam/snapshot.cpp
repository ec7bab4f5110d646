/* The camera's snapshots (/vorda-cgi/snapshot.cgi?camera=1|2): the picture of a channel's lens
 * where it is when asked (picture.h), as a JPEG, for the PTZ interface's accounts. Pictures are
 * rendered on a pool of two threads, so that the PTZ interface answers meanwhile, and kept per
 * channel while its lens stays where it is. Every snapshot takes at least LEAST_MS, as a
 * camera's does. The handler runs on the server thread, the rendering on the pool's.
 */

#include "picture.h"
#include "vcam_private.h"

namespace
{

constexpr gint64 LEAST_MS = 30;
constexpr int QUALITY = 85;

struct Job {
    Vcam *cam;
    SoupServerMessage *msg; // a reference
    int channel;
    int position;
    gint64 asked; // monotonic
    std::string jpeg;
    bool gone; // the client left, or libsoup ended the message: nothing to send
};

void on_gone(SoupServerMessage *, gpointer job)
{
    static_cast<Job *>(job)->gone = true;
}

/* Server thread. */
gboolean send_picture(gpointer data)
{
    auto *job = static_cast<Job *>(data);
    g_signal_handlers_disconnect_by_data(job->msg, job);
    if (!job->gone) {
        if (job->jpeg.empty()) {
            vcam_reply_text(job->msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "Error: no picture\n");
        } else {
            soup_server_message_set_status(job->msg, SOUP_STATUS_OK, nullptr);
            soup_server_message_set_response(job->msg, "image/jpeg", SOUP_MEMORY_COPY,
                                             job->jpeg.data(), job->jpeg.size());
            SoupMessageHeaders *h = soup_server_message_get_response_headers(job->msg);
            soup_message_headers_replace(h, "Cache-Control", "no-store");
            // Which position the picture shows: a lens may have moved on while it was made.
            soup_message_headers_replace(h, "X-Zoom", std::to_string(job->position).c_str());
        }
        soup_server_message_unpause(job->msg);
    }
    g_object_unref(job->msg);
    delete job;
    return G_SOURCE_REMOVE;
}

/* A pool thread. */
void render(gpointer data, gpointer)
{
    auto *job = static_cast<Job *>(data);
    Vcam *cam = job->cam;
    guint32 frame;
    {
        VcamLocked l(cam);
        const VcamShot &shot = cam->shots[job->channel - 1];
        if (shot.position == job->position)
            job->jpeg = shot.jpeg;
        frame = ++cam->frames;
    }
    if (job->jpeg.empty()) {
        VcamPicture picture;
        vcam_picture_render_scene(cam->scene, cam->profile, job->channel, job->position, frame,
                                  picture);
        job->jpeg = vcam_picture_jpeg(picture, QUALITY);
        VcamLocked l(cam);
        cam->shots[job->channel - 1] = {job->position, job->jpeg};
    }
    gint64 left = job->asked + LEAST_MS * 1000 - g_get_monotonic_time();
    if (left > 0)
        g_usleep(static_cast<gulong>(left));
    g_main_context_invoke(cam->context, send_picture, job);
}

} // namespace

void vcam_on_snapshot(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *query,
                      gpointer data)
{
    auto *cam = static_cast<Vcam *>(data);
    if (!vcam_authorized(cam, msg, false))
        return;
    long channel = 0;
    if (!vcam_parse_int(vcam_query_get(query, "camera"), &channel) ||
        (channel != 1 && channel != 2)) {
        vcam_reply_text(msg, SOUP_STATUS_BAD_REQUEST, "Error: camera must be 1 or 2\n");
        return;
    }
    int position;
    {
        VcamLocked l(cam);
        position =
            vcam_lens_position(cam->lens[channel - 1], g_get_monotonic_time(), cam->config.speed);
    }
    if (cam->renderer == nullptr)
        cam->renderer = g_thread_pool_new(render, nullptr, 2, FALSE, nullptr);
    auto *job = new Job{cam,
                        SOUP_SERVER_MESSAGE(g_object_ref(msg)),
                        static_cast<int>(channel),
                        position,
                        g_get_monotonic_time(),
                        {},
                        false};
    soup_server_message_pause(msg);
    g_signal_connect(msg, "disconnected", G_CALLBACK(on_gone), job);
    g_signal_connect(msg, "finished", G_CALLBACK(on_gone), job);
    g_thread_pool_push(cam->renderer, job, nullptr);
}

void vcam_snapshot_stop(Vcam *cam)
{
    if (cam->renderer == nullptr)
        return;
    g_thread_pool_free(cam->renderer, FALSE, TRUE); // every job queued runs to its end
    cam->renderer = nullptr;
    while (g_main_context_iteration(cam->context, FALSE)) // and their replies go out
        ;
}
