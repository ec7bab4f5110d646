/* lighttpd as a camera's web server, for the suites and the benchmarks: the Debian package's
 * lighttpd serving tests/lighttpd/ptz.cgi (a process per request) on 127.0.0.1:80 with Digest
 * authentication over an htdigest file, its configuration, logs and the CGI's state files in
 * one folder. Run inside a private network namespace (vcam/netns-run). One thread at a time per
 * server. */
#ifndef HARNESS_LIGHTTPD_H
#define HARNESS_LIGHTTPD_H

#include "child.h"

#include <glib.h>

#include <string>
#include <utility>
#include <vector>

struct LighttpdOptions {
    std::string dir; // the server's folder: lighttpd.conf, htdigest, access.log, state/
    std::vector<std::pair<std::string, std::string>> accounts; // user and password
    int keepalive_requests = 100;                              // server.max-keep-alive-requests
    int zoom1 = 1000, zoom2 = 1;                               // the lenses at the first start
};

/* The lighttpd program, or "" when it is not installed. */
std::string lighttpd_program();

/* Writes the folder (the state files only when they are not there yet, so that a restart keeps
 * the lenses where they were), starts lighttpd -D and waits until 127.0.0.1:80 accepts a
 * connection. NULL with error set, saying what is missing or lighttpd's own complaint. */
ChildPtr lighttpd_start(const LighttpdOptions &opts, GError **error);

/* Stops it (SIGTERM) and waits for its exit; true when it exited within 5 s. */
bool lighttpd_stop(ChildPtr &server);

/* The CGI's state file `name` (zoom1, zoom2, delay, cut, cut5, busy, deny, commands, requests,
 * count: tests/lighttpd/ptz.cgi says what each does). */
std::string lighttpd_state_file(const LighttpdOptions &opts, const std::string &name);
bool lighttpd_state_set(const LighttpdOptions &opts, const std::string &name,
                        const std::string &text, GError **error);
void lighttpd_state_clear(const LighttpdOptions &opts, const std::string &name);

/* One line of the access log. user is "-" for a request that carried no accepted account. */
struct LighttpdRequest {
    int client_port = 0;
    std::string user;
    gint64 time_us = 0; // the request's start, wall clock
    std::string target; // the request's path and query
    int status = 0;
};
std::vector<LighttpdRequest> lighttpd_requests(const LighttpdOptions &opts);

#endif
