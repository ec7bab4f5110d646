/* The PTZ client (see ptz_client.h).
 *
 * One libcurl handle serves every request, so the connection stays open and the client learns
 * the authentication method once: an idle tick costs two exchanges on the wire. It runs in a
 * multi handle so that ptz_abandon can wake the wait from another thread at once; a flag checked
 * in a progress callback would be seen only about once a second while the interface hangs. The
 * same wake-up ends the pause before a zoom command.
 *
 * A camera's PTZ interface is a CGI run per request on a small, busy processor: the waits are
 * sized for seconds, not for our simulator's milliseconds. A refused account is tried again only
 * after a pause that doubles up to 5 minutes, because cameras lock an account, for every user of
 * it, after a few refused logins; a 503's Retry-After is honoured the same way. While such a wait
 * is in force nothing is sent.
 */
#include "ptz_client.h"
#include "ptz.h"

#include "camera/camera_text.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

namespace
{

constexpr long REQUEST_TIMEOUT_MS = 10000; // a CGI under load answers in seconds
constexpr size_t SHOWN_REPLY = 60;         // bytes of a reply not understood, in its log line
constexpr int WAIT_SLICE_MS = 1000;        // a wake-up ends the wait earlier
// After a refused login, doubling. Cameras lock an account after 5 refused logins in a minute;
// with a first wait of 10 s no more than 4 tries fall in any minute, the one answered again at
// once after a success included, and 16 in the first hour.
constexpr gint64 FIRST_LOGIN_WAIT_US = 10 * G_USEC_PER_SEC;
constexpr gint64 LONGEST_WAIT_US = 300 * G_USEC_PER_SEC; // for a refused login and Retry-After
// Time-outs in a row past which the next try waits, 1 s doubling up to 30 s: a camera too busy to
// answer is not sent a new connection every 10 s, and one that answers again is followed soon.
constexpr unsigned TIMEOUTS_BEFORE_WAIT = 3;
constexpr gint64 LONGEST_TIMEOUT_WAIT_US = 30 * G_USEC_PER_SEC;

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct CurlMultiDeleter {
    void operator()(CURLM *m) const { curl_multi_cleanup(m); }
};

struct Credentials {
    std::optional<std::string> user;
    std::optional<std::string> pass;
    bool operator==(const Credentials &) const = default;
};

} // namespace

/* ---- The credentials: written on the main thread, guarded by cred_lock ---- */

static GMutex cred_lock;
static Credentials stored_cred;
static unsigned credentials_version = 0; // counts changes of either

/* ---- The poll thread's own state: no lock ---- */

/* The multi handle outlives the easy one, which is never left in it. */
static std::unique_ptr<CURLM, CurlMultiDeleter> multi;
static std::unique_ptr<CURL, CurlDeleter> client;

/* The credentials the handle holds and the version they were copied from. An idle tick copies
 * nothing and hands libcurl nothing new. */
static Credentials client_cred;
static unsigned client_cred_version = 0;
static bool client_cred_set = false;

/* Waits before the next request. A refused account is not tried again before login_due; another
 * account, once the settings hold one, is tried at once. */
static Credentials refused_cred;
static unsigned refusals = 0; // in a row, for refused_cred; 0 when it is not refused
static gint64 login_due = 0;  // monotonic
static gint64 busy_until = 0; // monotonic: a 503's Retry-After, or time-outs in a row
static unsigned timeouts = 0; // in a row
/* The last exchange succeeded with the credentials the handle holds. */
static bool client_proven = false;
/* The reply's head: a status line came, and the blank line that ends the head has not. */
static bool head_open = false;

/* ---- The stop, from any thread: atomics ---- */

static std::atomic<CURLM *> waker{nullptr}; // the multi handle, once made, for ptz_abandon
static std::atomic<bool> abandoning{false};

/* ---- Credentials ---- */

void ptz_client_set_username(const char *user)
{
    g_mutex_lock(&cred_lock);
    stored_cred.user = user;
    credentials_version++;
    g_mutex_unlock(&cred_lock);
}

void ptz_client_set_password(const char *pass)
{
    g_mutex_lock(&cred_lock);
    stored_cred.pass = pass;
    credentials_version++;
    g_mutex_unlock(&cred_lock);
}

const char *ptz_client_username(void)
{
    return stored_cred.user ? stored_cred.user->c_str() : nullptr;
}

const char *ptz_client_password(void)
{
    return stored_cred.pass ? stored_cred.pass->c_str() : nullptr;
}

/* Hands the handle the stored credentials when they changed since it was last given them.
 * Returns the version they were copied from. */
static unsigned ptz_client_refresh_credentials(CURL *c)
{
    g_mutex_lock(&cred_lock);
    bool changed = !client_cred_set || client_cred_version != credentials_version;
    if (changed) {
        if (stored_cred != client_cred)
            client_proven = false;
        client_cred = stored_cred;
        client_cred_version = credentials_version;
    }
    unsigned version = client_cred_version;
    g_mutex_unlock(&cred_lock);
    if (!changed)
        return version;
    client_cred_set = true;
    const Credentials &cred = client_cred;
    bool with_login = cred.user && !cred.user->empty();
    curl_easy_setopt(c, CURLOPT_USERNAME, with_login ? cred.user->c_str() : nullptr);
    curl_easy_setopt(c, CURLOPT_PASSWORD, with_login && cred.pass ? cred.pass->c_str() : nullptr);
    return version;
}

/* True when the stored credentials are no longer the ones the handle was given at `version` (the
 * same text set again is no change). */
static bool ptz_client_credentials_changed_since(unsigned version)
{
    g_mutex_lock(&cred_lock);
    bool changed = credentials_version != version && stored_cred != client_cred;
    g_mutex_unlock(&cred_lock);
    return changed;
}

/* ---- Requests ---- */

static void ptz_client_configure(CURL *c);
static void ptz_client_show_retry(gint64 now);

PtzOutcome ptz_client_outcome(const PtzExchange &x, bool understood, std::string_view body)
{
    PtzOutcome o;
    o.began = x.began;
    long http = x.http;
    bool ok_status = http >= 200 && http < 300;
    if (x.result == CURLE_FAILED_INIT) {
        o.cause = "internal";
        o.line = "PTZ interface cannot be asked: libcurl fails to set up the request";
    } else if (x.refused) {
        o.cause = "unauthorized";
        // A locked account is refused as a wrong password is: the line names both, so that an
        // installer does not keep trying and extend the lock.
        o.line = "PTZ interface refuses user \"" +
                 camera_text_escapeControls(
                     x.user != nullptr && x.user->has_value() ? x.user->value().c_str() : "") +
                 "\" (HTTP 401), or the camera has locked the account after repeated refusals: "
                 "check PTZUsername and PTZPassword. Next try in " +
                 std::to_string((x.wait_us + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC) +
                 " s; a camera may keep an account locked for minutes";
    } else if (x.head_cut) {
        o.cause = "cut";
        o.line = "PTZ interface cuts its reply off inside its head";
    } else if (x.result == CURLE_COULDNT_CONNECT) {
        o.cause = "refused";
        o.line = "PTZ interface refuses the connection: nothing answers on 127.0.0.1 port 80";
    } else if (x.result == CURLE_OPERATION_TIMEDOUT) {
        o.cause = "timeout";
        o.line = "PTZ interface gives no answer within " +
                 std::to_string(REQUEST_TIMEOUT_MS / 1000) + " s";
    } else if (x.result == CURLE_GOT_NOTHING ||
               (http == 0 && (x.result == CURLE_RECV_ERROR || x.result == CURLE_SEND_ERROR))) {
        o.cause = "closed";
        o.line = "PTZ interface closes the connection without a reply";
    } else if (http >= 300 && http < 400) {
        o.cause = "redirect";
        o.line = "PTZ interface answers with a redirect (HTTP " + std::to_string(http) +
                 "), which is not followed";
    } else if (http >= 100 && !ok_status) {
        o.cause = "http-" + std::to_string(http);
        o.line = "PTZ interface answers HTTP " + std::to_string(http);
    } else if (x.result == CURLE_PARTIAL_FILE || x.result == CURLE_RECV_ERROR) {
        o.cause = "cut";
        o.line = "PTZ interface cuts its reply off before the end";
    } else if (x.result != CURLE_OK || !understood) {
        o.cause = "unparsable";
        o.line = "PTZ interface reply not understood: \"" +
                 camera_text_escape(body.substr(0, SHOWN_REPLY)) + "\"";
    }
    return o;
}

/* Makes the handles on first use, and again after they could not be made. */
static CURL *ptz_client_make(void)
{
    if (client)
        return client.get();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi.reset(curl_multi_init());
    client.reset(curl_easy_init());
    if (!multi || !client) {
        client.reset();
        multi.reset();
        return nullptr;
    }
    waker.store(multi.get());
    ptz_client_configure(client.get());
    return client.get();
}

/* Follows the reply's head line by line: a head that the connection's end cuts off may still
 * look like a whole reply to libcurl. */
static size_t ptz_client_note_header(char *data, size_t size, size_t count, void *)
{
    size_t n = size * count;
    if (n >= 5 && memcmp(data, "HTTP/", 5) == 0)
        head_open = true;
    else if ((n == 2 && data[0] == '\r') || (n == 1 && data[0] == '\n'))
        head_open = false;
    return n;
}

/* The options every request shares, on a new handle or one just reset. */
static void ptz_client_configure(CURL *c)
{
    client_cred_set = false; // the handle holds none
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    curl_easy_setopt(c, CURLOPT_PROXY, ""); // loopback only, whatever the environment says
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, REQUEST_TIMEOUT_MS);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, REQUEST_TIMEOUT_MS);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ptz_client_note_header);
}

/* Runs the transfer in the multi handle until it ends or ptz_abandon wakes the wait. */
static CURLcode ptz_client_perform(CURL *c, bool *abandoned)
{
    *abandoned = false;
    CURLM *m = multi.get();
    if (abandoning.load() || curl_multi_add_handle(m, c) != CURLM_OK) {
        *abandoned = abandoning.load();
        return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_FAILED_INIT;
    head_open = false;
    ptz_status_note_waiting(g_get_monotonic_time());
    for (;;) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK)
            break;
        int left = 0;
        CURLMsg *msg = curl_multi_info_read(m, &left);
        if (msg != nullptr && msg->msg == CURLMSG_DONE) {
            result = msg->data.result;
            break;
        }
        if (abandoning.load()) {
            *abandoned = true;
            break;
        }
        if (running == 0 || curl_multi_poll(m, nullptr, 0, WAIT_SLICE_MS, nullptr) != CURLM_OK)
            break;
    }
    ptz_status_note_waiting(0);
    curl_multi_remove_handle(m, c); // an unfinished transfer closes its connection
    return result;
}

/* The next try's time for the status, from every wait in force. */
static void ptz_client_show_retry(gint64 now)
{
    gint64 due = busy_until;
    if (refusals > 0 && client_cred == refused_cred)
        due = std::max(due, login_due);
    ptz_status_note_retry(due > now ? due : 0);
}

/* True while a wait keeps the handle's credentials, or every request, from being sent. */
static bool ptz_client_waiting(gint64 now)
{
    if (now < busy_until)
        return true;
    return refusals > 0 && now < login_due && client_cred == refused_cred;
}

/* The pause before the refused account is tried again: 10 s, doubling, at most 5 minutes. */
static void ptz_client_note_refusal(gint64 now)
{
    if (refusals > 0 && client_cred == refused_cred) {
        refusals++;
    } else {
        refused_cred = client_cred;
        refusals = 1;
    }
    gint64 wait = LONGEST_WAIT_US;
    if (refusals <= 20)
        wait = std::min(FIRST_LOGIN_WAIT_US << (refusals - 1), LONGEST_WAIT_US);
    login_due = now + wait;
    ptz_client_show_retry(now);
}

/* A 503 asks for a pause with Retry-After (seconds or a date; libcurl gives seconds). */
static void ptz_client_note_busy(CURL *c, gint64 now)
{
    curl_off_t after = 0;
    if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &after) != CURLE_OK || after <= 0)
        return;
    gint64 wait = after >= LONGEST_WAIT_US / G_USEC_PER_SEC
                      ? LONGEST_WAIT_US
                      : static_cast<gint64>(after) * G_USEC_PER_SEC;
    busy_until = std::max(busy_until, now + wait);
    ptz_client_show_retry(now);
}

/* After the third time-out in a row, a wait: 1 s, doubling, at most 30 s. */
static void ptz_client_note_timeout(gint64 now)
{
    if (++timeouts < TIMEOUTS_BEFORE_WAIT)
        return;
    unsigned doublings = std::min(timeouts - TIMEOUTS_BEFORE_WAIT, 5u);
    busy_until = std::max(
        busy_until, now + std::min(gint64{G_USEC_PER_SEC} << doublings, LONGEST_TIMEOUT_WAIT_US));
    ptz_client_show_retry(now);
}

/* One GET on the shared handle, unless a wait is in force. */
PtzExchange ptz_client_get(const char *url, const PtzSink &sink)
{
    PtzExchange x;
    gint64 now = g_get_monotonic_time();
    x.began = now;
    CURL *c = ptz_client_make();
    if (c == nullptr) {
        x.abandoned = abandoning.load();
        return x;
    }
    unsigned version = ptz_client_refresh_credentials(c);
    if (ptz_client_waiting(now)) {
        x.skipped = true;
        return x;
    }
    ptz_status_note_retry(0);
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink.write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, sink.data);
    // A try sends at most one request with credentials, so that a wrong password never locks
    // the account. The one exception: a 401 after a success with the same credentials is most
    // likely a nonce the server let expire without saying so (libcurl then takes it as a
    // refusal), and is answered once, at once, with the fresh challenge.
    bool refused_before = refusals > 0 && client_cred == refused_cred;
    for (bool again = client_proven;;) {
        sink.reset(sink.data);
        gint64 sent = g_get_monotonic_time();
        x.result = ptz_client_perform(c, &x.abandoned);
        if (!x.abandoned && x.result != CURLE_FAILED_INIT)
            ptz_status_note_duration(g_get_monotonic_time() - sent);
        x.http = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &x.http);
        // A head cut off by the connection's end, not one still arriving at the time-out.
        x.head_cut = head_open && !x.abandoned && x.result != CURLE_OPERATION_TIMEDOUT;
        if (!(again && !x.abandoned && x.result == CURLE_OK && x.http == 401))
            break;
        again = false; // once, at once: libcurl answers the fresh challenge
        client_proven = false;
    }
    x.user = &client_cred.user;
    if (x.abandoned)
        return x;
    x.stale = ptz_client_credentials_changed_since(version);
    if (x.stale)
        return x; // says nothing about the credentials the settings now hold
    now = g_get_monotonic_time();
    // A login that gets no answer while the same account is being refused is refused too: a
    // server may delay its refusals past any time-out.
    bool timed_out = x.result == CURLE_OPERATION_TIMEDOUT;
    x.refused = (x.http == 401 && !timed_out) || (timed_out && refused_before);
    if (x.refused) {
        client_proven = false;
        ptz_client_note_refusal(now);
        // After a refused login libcurl answers the next try's refusal once more on its own,
        // with the fresh challenge: two refused logins a try. Forgetting what it learnt of the
        // server's authentication (the connection stays) makes the next try ask for a challenge
        // without credentials first, then send them once.
        curl_easy_reset(c);
        ptz_client_configure(c);
        x.wait_us = login_due - now;
    } else if (x.result == CURLE_OK && x.http >= 200 && x.http < 300) {
        client_proven = true;
        // The camera accepts a login now: an account refused before, set again, is tried at once
        // (a person who saves it again wants to know), not after what is left of its old wait.
        refusals = 0;
    } else if (x.http == 503) {
        ptz_client_note_busy(c, now);
    }
    if (timed_out && !x.refused)
        ptz_client_note_timeout(now);
    else
        timeouts = 0;
    return x;
}

void ptz_global_init(void)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

void ptz_abandon(void)
{
    abandoning.store(true);
    CURLM *m = waker.load();
    if (m != nullptr)
        curl_multi_wakeup(m);
}

void ptz_client_pause(gint64 us)
{
    gint64 end = g_get_monotonic_time() + us;
    CURLM *m = ptz_client_make() != nullptr ? multi.get() : nullptr;
    for (gint64 left = us; left > 0 && !abandoning.load(); left = end - g_get_monotonic_time()) {
        int ms = static_cast<int>((left + 999) / 1000);
        if (m == nullptr || curl_multi_poll(m, nullptr, 0, ms, nullptr) != CURLM_OK)
            g_usleep(static_cast<gulong>(left));
    }
}

bool ptz_client_abandoning(void)
{
    return abandoning.load();
}

void ptz_client_forget_waits(void)
{
    refusals = 0;
    login_due = 0;
    busy_until = 0;
    timeouts = 0;
    client_proven = false;
    ptz_status_note_retry(0);
}
