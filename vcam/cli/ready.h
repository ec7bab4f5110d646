/* The camera's word that it is up, to whoever started it (vcam start, through the descriptor in
 * $VCAM_READY_FD): "ready" once its servers answer and the program has done its start-up and
 * first tick (its status reply says so; it answers other requests during start-up already, with
 * a 400 for paths it registers later). A program without a status reply counts as up once it
 * has answered anything for 5 s. Main thread only; it asks on the main context. */
#ifndef VCAM_CLI_READY_H
#define VCAM_CLI_READY_H

#include <gio/gio.h>

#include <string>

struct Ready {
    std::string socket_path, request;
    int fd = -1; // where to write "ready", until it is written
    GCancellable *cancel = nullptr;
    GSocketConnection *conn = nullptr;
    bool asking = false;
    guint retry = 0;
    gint64 first_answer = 0; // monotonic time of the first answer of any kind
    char reply[4096];
};

/* Asks the program's socket until it is up, then says so; nothing without $VCAM_READY_FD. */
void ready_start(Ready &r, const std::string &app_socket, const std::string &app_id);

/* Stops asking, and closes the descriptor if "ready" was not written. */
void ready_stop(Ready &r);

#endif
