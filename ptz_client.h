/* The only client of the device's PTZ web interface: the libcurl handle, the credentials it sends,
 * the waits that keep requests back (a refused account, a 503's Retry-After, time-outs in a row),
 * the stop's abandon, and what a request's end means for the link.
 *
 * Threads: the credentials are set and read on the main thread and copied by the poll thread,
 * all under the credentials lock, which is held only while a text is copied or replaced, never
 * during a request. Everything else runs on the poll thread, except ptz_abandon (any thread),
 * which reaches it through two atomics.
 */
#ifndef PTZ_CLIENT_H
#define PTZ_CLIENT_H

#include "ptz_status.h"

#include <curl/curl.h>
#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

/* Each keeps its own copy of the text. Main thread. */
void ptz_client_set_username(const char *user);
void ptz_client_set_password(const char *pass);

/* The stored text itself, or NULL while none is stored; valid until the next set. Main thread. */
const char *ptz_client_username(void);
const char *ptz_client_password(void);

/* What one GET brought back. */
struct PtzExchange {
    bool abandoned = false;              // the stop cut it short: nothing to report
    bool skipped = false;                // not sent: a wait is in force; nothing to report
    bool stale = false;                  // the credentials changed meanwhile: says nothing now
    CURLcode result = CURLE_FAILED_INIT; // also when no transfer could be set up or driven
    long http = 0;
    bool refused = false;  // a login refused: HTTP 401, or no answer while the account is refused
    gint64 began = 0;      // monotonic, when it was sent
    gint64 wait_us = 0;    // a refusal's wait before the next try
    bool head_cut = false; // the connection ended inside the reply's head
    const std::optional<std::string> *user = nullptr; // the user name the request carried
};

/* Where a GET writes its reply, and how to start it afresh for a second try. */
struct PtzSink {
    curl_write_callback write;
    void *data;
    void (*reset)(void *data);
};

/* One GET on the shared handle, unless a wait is in force. */
PtzExchange ptz_client_get(const char *url, const PtzSink &sink);

/* The one place where libcurl's results become the interface's states; `understood` judges the
 * body of a reply that arrived whole with a 2xx status. */
PtzOutcome ptz_client_outcome(const PtzExchange &x, bool understood, std::string_view body);

/* A pause that the stop ends at once, through the same wake-up as a request's wait. */
void ptz_client_pause(gint64 us);

/* True once the stop asked every request to be abandoned. Any thread. */
bool ptz_client_abandoning(void);

/* Ends every wait (a refused account's, a 503's, time-outs') at once, as if none had been asked
 * for. */
void ptz_client_forget_waits(void);

#endif
