/* What the files of the vcam library share: the camera object and the functions each file offers
 * the others. Not for callers outside vcam/.
 *
 * Threading: `config` is copied once by vcam_new and never changes, so any thread reads it
 * without the lock. The fields under "guarded by lock" are read and written only with the
 * camera's lock held (VcamLocked). The fields under "server thread" are touched only on the
 * camera's server thread; other threads hand work over with vcam_on_server_thread.
 */
#ifndef VCAM_PRIVATE_H
#define VCAM_PRIVATE_H

#include "lens.h"
#include "picture.h"
#include "vcam.h"

#include "platform/vd_parameter.h"

#include <json-glib/json-glib.h>
#include <libsoup/soup.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

/* Where a lens is and where it is going. */
struct VcamLens {
    double from = 1;  // position when the current move began
    int target = 1;   // where the lens is going
    gint64 since = 0; // monotonic time of the move's start
};

struct VcamHeld; // hang.cpp's

/* The last JPEG of a channel and the lens position it shows. */
struct VcamShot {
    int position = 0; // 0: none yet
    std::string jpeg;
};

struct Vcam {
    Vcam(const VcamConfig &c, const VcamLensProfile *p, const VcamScene *s)
        : config(c), profile(p), scene(s)
    {
        g_mutex_init(&lock);
        g_cond_init(&log_cond);
    }
    ~Vcam()
    {
        g_cond_clear(&log_cond);
        g_mutex_clear(&lock);
    }
    Vcam(const Vcam &) = delete;
    Vcam &operator=(const Vcam &) = delete;

    const VcamConfig config;
    const VcamLensProfile *const profile; // from config.lenses
    const VcamScene *const scene;         // from config.scene

    // Guarded by lock.
    GMutex lock;
    VcamLens lens[2];
    VcamFault fault = VCAM_FAULT_NONE;
    guint fault_delay = 0;       // requests still answered normally before the fault applies
    double fault_parameter = 0;  // 0: the row's default
    guint fault_count = 0;       // requests the current fault has counted (cutoff, stale)
    std::deque<gint64> refusals; // monotonic times of refused logins in the last minute
    gint64 locked_until = 0;     // monotonic: the account lock's end (lockout)
    guint thermal_commands = 0;
    int last_thermal_command = 0;
    std::deque<VcamRequest> log;
    int in_flight = 0; // requests read but not yet finished
    GCond log_cond;    // in_flight went down
    std::string scenario = "stop";
    std::deque<std::pair<guint64, std::string>> app_log; // sequence number, line
    guint64 app_log_next = 1;
    std::map<std::string, int> app_log_priority; // a message's text: its system log priority
    VcamShot shots[2];                           // the pictures' cache, per channel
    guint32 frames = 0;                          // pictures rendered: the thermal noise's seed

    // Server thread.
    GThread *thread = nullptr;
    GMainContext *context = nullptr;
    GMainLoop *loop = nullptr;
    SoupServer *ptz = nullptr; // the PTZ interface on its TCP port
    SoupServer *web = nullptr; // the device's web server on its unix socket
    GSource *scenario_timer = nullptr;
    size_t scenario_step = 0;
    std::vector<SoupServerMessage *> hung; // paused until the fault is cleared or vcam stops
    std::vector<std::pair<SoupServerMessage *, std::string>> trickling; // and what is left to send
    GSource *trickle_timer = nullptr;
    std::vector<VcamHeld *> held;       // replies delayed or sent in segments (cgi, slow)
    GSource *restart_timer = nullptr;   // the PTZ interface is down until it fires
    SoupSession *app_session = nullptr; // to the application's socket, made on first use
    VDParameter *params = nullptr;      // the device's parameter service, made on first use
    GThreadPool *renderer = nullptr;    // renders snapshots off this thread, made on first use
};

/* Holds a camera's lock for a scope. */
class VcamLocked
{
  public:
    explicit VcamLocked(Vcam *cam) : cam_(cam) { g_mutex_lock(&cam_->lock); }
    ~VcamLocked() { g_mutex_unlock(&cam_->lock); }
    VcamLocked(const VcamLocked &) = delete;
    VcamLocked &operator=(const VcamLocked &) = delete;

  private:
    Vcam *cam_;
};

constexpr const char *VCAM_PTZ_PATH = "/vorda-cgi/com/ptz.cgi";
constexpr const char *VCAM_SNAPSHOT_PATH = "/vorda-cgi/snapshot.cgi";

/* ---- state.cpp: lenses, counters, logs (lock held where the name says so) ---- */

int vcam_lens_position(const VcamLens &lens, gint64 now, double speed);
int vcam_clamp_zoom(long v);
/* The lens of channel 1 or 2, or NULL. */
VcamLens *vcam_lens_locked(Vcam *cam, int channel);
void vcam_move_locked(Vcam *cam, int channel, int position, bool at_once);
/* Called for a zoom command to channel 2. */
void vcam_count_thermal_locked(Vcam *cam, long zoom);
void vcam_log_request(Vcam *cam, VcamRequest request);
/* Application log lines after a sequence number, with their numbers. */
std::vector<std::pair<guint64, std::string>> vcam_log_since(Vcam *cam, guint64 after);
/* The system log priority of an output line, -1 if not known. */
int vcam_log_priority_of(Vcam *cam, const std::string &line);

/* ---- faults.cpp: how a fault shapes a PTZ reply (server thread) ---- */

/* The fault the next PTZ request meets (counting down a delayed one). */
VcamFault vcam_fault_take(Vcam *cam);
/* Answers a PTZ request the fault's own way, whatever it asks; false when the fault leaves
 * requests to the PTZ interface. */
bool vcam_fault_answer_any(Vcam *cam, VcamFault fault, SoupServerMessage *msg);
/* Answers a position query of `channel`, at `zoom`, as the fault shapes it. */
void vcam_fault_answer_position(Vcam *cam, VcamFault fault, SoupServerMessage *msg, int channel,
                                int zoom);

/* ---- hang.cpp: replies held back (server thread) ---- */

void vcam_hang(Vcam *cam, SoupServerMessage *msg);
/* Sends `reply` a byte every 250 ms. */
void vcam_trickle(Vcam *cam, SoupServerMessage *msg, const std::string &reply);
/* vcam_hung_replies, on the server thread. */
guint vcam_hung_replies_here(Vcam *cam);
/* Holds the reply the handler has set for `delay_ms`, then sends it; `segmented` sends it as a
 * CGI's output arrives: the head, then the body in two chunks a few ms apart, then the end. */
void vcam_hold(Vcam *cam, SoupServerMessage *msg, guint delay_ms, bool segmented);
/* Ends every hung (503) and trickling (the rest at once) reply. */
void vcam_release_held(Vcam *cam);
/* Sends every late reply at once, as the camera stops. A change of fault leaves them to their
 * timers: the API changes the fault after its own reply, when requests that meet the new fault
 * may already be held. */
void vcam_release_late(Vcam *cam);

/* ---- faults.cpp, the parts the servers call ---- */

/* The fault's parameter as in force (lock held). */
double vcam_fault_parameter_locked(Vcam *cam);
/* True while the account lock refuses every login to the PTZ interface (lockout). */
bool vcam_fault_locked_out(Vcam *cam, SoupServerMessage *msg);

/* A request read whole, before its handler: counts and delays refused logins (lockout). */
void vcam_fault_on_request_read(Vcam *cam, SoupServerMessage *msg);
/* After the handler has answered a PTZ request normally: the fault's last touch (delays,
 * segments, a closed connection, a stale nonce). */
void vcam_fault_shape_reply(Vcam *cam, VcamFault fault, SoupServerMessage *msg);

/* ---- servers.cpp ---- */

/* Makes the PTZ interface's listener match the fault (none for refused) and ends hung replies
 * unless the fault hangs. False with the error when the interface could not listen again: the
 * camera's fault is then refused, as nothing listens. Server thread. */
bool vcam_apply_fault(Vcam *cam, VcamFault fault, GError **error);
/* Listens again now if the fault needs it and nothing listens: the part of vcam_apply_fault
 * that cannot close a connection. Server thread. */
bool vcam_listen_for_fault(Vcam *cam, VcamFault fault, GError **error);
/* Closes the PTZ interface's listener and connections, and listens again after `seconds`, as a
 * restarted server does. Server thread. */
void vcam_restart_ptz(Vcam *cam, double seconds);
/* Takes the connection from libsoup, writes `raw` on it (may be empty) and closes it: a reply
 * cut off, or none at all. The request is logged with `status`. Server thread. */
void vcam_cut_connection(Vcam *cam, SoupServerMessage *msg, const std::string &raw, guint status);
/* Runs `job` on the camera's server thread and waits for it. Any other thread. */
void vcam_on_server_thread(Vcam *cam, const std::function<void()> &job);

/* ---- ptz_cgi.cpp, control.cpp, web.cpp: the handlers (server thread; user_data: the camera) */

void vcam_on_ptz(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *query,
                 gpointer cam);
void vcam_on_control(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *query,
                     gpointer cam);
void vcam_on_snapshot(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *query,
                      gpointer cam);
/* Waits for the snapshots being rendered and sends them. Server thread, as the camera stops. */
void vcam_snapshot_stop(Vcam *cam);
void vcam_web_add_handlers(Vcam *cam, SoupServer *server);
/* A file of the camera page, or 404. */
void vcam_web_page(SoupServerMessage *msg, const char *path);
/* Ends the application's requests in flight and frees what the web server made. */
void vcam_web_stop(Vcam *cam);

/* ---- scenario.cpp ---- */

/* Ends the running scenario's timer. Server thread. */
void vcam_scenario_stop_timer(Vcam *cam);

/* ---- replies.cpp: small pieces every handler uses ---- */

void vcam_reply_text(SoupServerMessage *msg, guint status, const std::string &body);
void vcam_reply_json(SoupServerMessage *msg, JsonBuilder *b);
const char *vcam_query_get(GHashTable *query, const char *key);
/* A whole number, saturated to int's range: a wrapped value would name another zoom. */
bool vcam_parse_int(const char *text, long *out);
/* True when the request's account may go on; otherwise the reply is set (403). Operators reach
 * the PTZ interface only. */
bool vcam_authorized(Vcam *cam, SoupServerMessage *msg, bool need_admin);

#endif
