/* vcam: a simulated camera, served with libsoup on its own thread.
 *
 * Its PTZ web interface answers position queries for channels 1 and 2 in the device's reply
 * formats, takes zoom commands for both, moves each lens toward its target at a configurable
 * speed, logs every request, and misbehaves on request (fault modes). As a device it also has a
 * web server: the camera's own page and API under /vcam/, and the installed application's
 * /local/<id>/ paths (its html/ files, everything else handed to the application's socket).
 *
 * Both lenses' pictures of a synthetic scene are served as JPEG snapshots beside the PTZ interface
 * (/vorda-cgi/snapshot.cgi?camera=N, picture.h), for the same accounts.
 *
 * A camera is an object: vcam_new starts its servers on a thread of their own, vcam_free stops
 * them and releases everything. Several cameras may live in one process. Every function may be
 * called from any thread; a camera's state is guarded by its own lock.
 */
#ifndef VCAM_H
#define VCAM_H

#include <glib.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

enum VcamFault {
    VCAM_FAULT_NONE,
    VCAM_FAULT_REFUSED,      // nothing listens
    VCAM_FAULT_HANG,         // requests are never answered
    VCAM_FAULT_EMPTY,        // 200 with an empty body
    VCAM_FAULT_GARBAGE,      // 200 with a body in no known format
    VCAM_FAULT_CUT,          // the reply stops after its zoom line
    VCAM_FAULT_CRLF,         // CR LF line ends and spaces around them
    VCAM_FAULT_REORDERED,    // zoom before tilt
    VCAM_FAULT_UNAUTHORIZED, // every request gets 401
    VCAM_FAULT_UNAVAILABLE,  // every request gets 503
    VCAM_FAULT_TRICKLE,      // position replies come one byte every 250 ms
    VCAM_FAULT_REDIRECT,     // every request gets 302 to another path
    VCAM_FAULT_FLOOD,        // every request gets 200 with 1 MiB of text
    VCAM_FAULT_CGI,          // replies after tens of ms, in segments, as a CGI's
    VCAM_FAULT_SLOW,         // replies after seconds (the parameter), in segments
    VCAM_FAULT_LOCKOUT,      // refusals delayed 1 s; 5 in a minute lock the account
    VCAM_FAULT_CUTOFF,       // one position reply in N stops inside its zoom value
    VCAM_FAULT_CHURN,        // a kept-alive connection is closed after N requests
    VCAM_FAULT_RESTART,      // the server restarts: connections dropped, down for seconds
    VCAM_FAULT_BUSY,         // every request gets 503 with Retry-After
    VCAM_FAULT_STALE,        // after N successes a 401 with a new nonce, without stale=true
    VCAM_FAULT_DROP,         // requests are read and their connection closed, no reply
    VCAM_FAULT_FORBIDDEN,    // zoom commands get 403, position queries answer
    VCAM_FAULT_HEADCUT,      // replies stop after their status line, the connection closed
    VCAM_FAULT_STUCK,        // thermal zoom commands accepted, the lens does not move
};

/* One row of the fault table: everything that names or describes a fault (the command line's
 * help, the /vcam/faults reply the camera page builds its buttons from, the README's list)
 * reads it. */
struct VcamFaultInfo {
    VcamFault fault;
    const char *name;    // as the command line, the API and the page spell it
    const char *meaning; // one line, for people
    // Its one parameter, if any: the name /vcam/fault takes it by (?mode=slow&seconds=3), and
    // the value it has unless one is given.
    const char *parameter = nullptr;
    double parameter_default = 0;
};

/* The table, in the enum's order. */
std::span<const VcamFaultInfo> vcam_faults();
const char *vcam_fault_name(VcamFault fault);
bool vcam_fault_from_name(const char *name, VcamFault *fault);

struct VcamAccount {
    std::string user;
    std::string password; // never built in: from a file, the state directory or generated
    bool admin = false;   // operators reach the PTZ interface only
};

struct VcamConfig {
    std::string address = "127.0.0.1";
    guint port = 80;                   // the PTZ interface; 0 for none
    std::vector<VcamAccount> accounts; // none: no authentication
    double speed = 0;                  // zoom units per second; 0 moves at once
    // The device's web server, on a unix socket (empty for none), and what it routes.
    std::string web_socket;
    std::string state_dir;      // the platform's directory: parameters for /vcam/param
    std::string app_id;         // the installed application: /local/<app_id>/
    std::string app_html;       // its html/ directory
    std::string app_socket;     // where it answers its other requests
    bool app_admin_only = true; // its manifest's access level: "admin" or "operator"
    bool basic_auth = false;    // Basic accepted beside Digest (for clients that speak only Basic)
    std::string lenses;         // the lens pair, a profile's name (lens.h); empty: "standard"
    std::string scene;          // what the pictures show, a scene's name (picture.h); empty: "town"
};

struct VcamRequest {
    gint64 time_us;    // wall clock, when it was answered
    gint64 arrived_us; // wall clock, when its head had come
    std::string user;
    std::string query;
    guint status;
    guint client_port; // one value across requests means one kept-alive connection
    bool login;        // it carried credentials (an Authorization header)
};

struct Vcam;

/* A camera serving as configured, or NULL with the error set (nothing left running; an unknown
 * lens profile or scene is such an error). The configuration is copied and does not change while
 * the camera lives. */
Vcam *vcam_new(const VcamConfig &config, GError **error);
/* Stops the servers (hung and trickling replies are ended) and frees the camera. NULL is a
 * no-op. */
void vcam_free(Vcam *cam);

struct VcamFree {
    void operator()(Vcam *cam) const { vcam_free(cam); }
};
/* A camera that lives as long as its holder: how the tests and benchmarks keep one. */
using VcamPtr = std::unique_ptr<Vcam, VcamFree>;
/* vcam_new's camera, held. */
VcamPtr vcam_start(const VcamConfig &config, GError **error);

/* The camera's lens pair (lens.h). */
const char *vcam_lenses(Vcam *cam);
/* The camera's scene (picture.h). */
const char *vcam_scene_name(Vcam *cam);

int vcam_zoom(Vcam *cam, int channel);
int vcam_zoom_target(Vcam *cam, int channel);
void vcam_set_zoom(Vcam *cam, int channel, int position);  // at once
void vcam_move_zoom(Vcam *cam, int channel, int position); // at the configured speed

/* Zoom commands received for channel 2, and the last target they named (0 before any). */
guint vcam_thermal_commands(Vcam *cam);
int vcam_last_thermal_command(Vcam *cam);

/* Returns once the server has acted on it: the caller's next request meets the fault. */
void vcam_set_fault(Vcam *cam, VcamFault fault);
/* The same, false with the error when the PTZ interface could not listen again (its port taken
 * meanwhile): nothing listens then, and vcam_fault says refused. vcam_set_fault logs that. */
bool vcam_set_fault_checked(Vcam *cam, VcamFault fault, GError **error);
/* The next `requests` PTZ requests are answered normally, then a fault that needs no change of
 * the listener (not refused) applies. */
void vcam_set_fault_after(Vcam *cam, guint requests, VcamFault fault);
VcamFault vcam_fault(Vcam *cam);
/* The value of the fault's parameter (its row's `parameter`: seconds, a count) for this fault
 * and the next ones; 0 gives each its row's default. Set it before the fault that reads it when
 * applied (restart). */
void vcam_set_fault_parameter(Vcam *cam, double value);
/* The value in force for the current fault: the one set, or its row's default. */
double vcam_fault_parameter(Vcam *cam);

/* Replies the hang and trickle faults hold now: each is a client's request under way, waiting. */
guint vcam_hung_replies(Vcam *cam);

/* Requests to the PTZ interface, oldest first; the log keeps the latest 10000. Both wait for
 * requests in flight to be logged. */
std::vector<VcamRequest> vcam_requests(Vcam *cam);
void vcam_clear_requests(Vcam *cam);

/* Moves the visual zoom by itself: "sweep", "steps", "random", or "stop". False for another
 * name. */
bool vcam_scenario_start(Vcam *cam, const char *name);
std::string vcam_scenario(Vcam *cam);

/* Lines of the application's output, kept for the camera page (the latest 500). */
void vcam_log_line(Vcam *cam, const std::string &line);

/* The system log's priority (0 emergency .. 7 debug) of a message the application logs, by its
 * text: /vcam/log gives it with each output line of that text, which carries none itself. */
void vcam_log_priority(Vcam *cam, const std::string &text, int priority);

#endif
