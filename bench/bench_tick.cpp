/* Where an idle tick's CPU time goes at the real period: the same timed wait as the poll thread,
 * then nothing; then the two position queries as bare socket exchanges (libcurl's own request
 * bytes, captured once and written again on one kept-alive connection, read with blocking
 * receives: what the kernel and the machine charge any client of these two requests); then
 * libcurl's two queries alone (one handle, everything set once: the least any libcurl client
 * spends); then the program's tick. Each is measured on the calling thread only (the simulated
 * camera's threads are not counted), with its wake-ups (voluntary context switches) and heap
 * allocations. The differences show what the wake-up, the exchanges, the library and the
 * program's own code each cost. With --no-auth the camera has no account, so nothing is
 * authenticated: the difference to a normal run is what Digest authentication costs each query.
 * With --server lighttpd the camera is lighttpd running the PTZ CGI (tests/lighttpd) instead of
 * the simulated one: a reply then comes from a process per request, chunked. Run through
 * vcam/netns-run. With --server vcam-cgi the simulated camera answers as a camera's CGI does (its
 * cgi fault mode: tens of milliseconds late, in segments).
 *
 *   bench_tick [--ticks N] [--period-ms MS] [--no-auth] [--server vcam|vcam-cgi|lighttpd]
 */
#include "ptz.h"
#include "ptz_private.h"

#include "common.h"
#include "harness/files.h"
#include "harness/lighttpd.h"
#include "options.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr const char *PASSWORD = BENCH_PASSWORD;
constexpr const char *QUERY_1 = "http://127.0.0.1:80/vorda-cgi/com/ptz.cgi?query=position&camera=1";
constexpr const char *QUERY_2 = "http://127.0.0.1:80/vorda-cgi/com/ptz.cgi?query=position&camera=2";

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};

struct Socket { // closed on every way out
    int fd;
    ~Socket()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct Figures {
    double cpu_us = 0;
    double wakeups = 0;
    double allocations = 0;
};

} // namespace

/* Allocations of the calling thread, counted by taking the allocator's entry points over. */
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
static thread_local long allocations = 0;

extern "C" void *malloc(size_t n)
{
    allocations++;
    return __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t size)
{
    allocations++;
    return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t n)
{
    allocations++;
    return __libc_realloc(p, n);
}

static GMutex wait_lock;
static GCond wait_cond; // never signalled: every wait ends at its deadline, as an idle tick's

static gint64 thread_cpu_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<gint64>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

static long thread_wakeups()
{
    struct rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

struct Row {
    const char *name;
    std::function<void()> work;
    Figures sum;
};

/* CPU time, wake-ups and allocations per period of the calling thread: a timed wait, then one
 * row's work. The rows take turns, so that the machine's other load falls on all alike. */
static void measure(int ticks, gint64 period_us, std::vector<Row> &rows)
{
    for (auto &row : rows)
        row.work(); // first-use set-up is not an idle tick's
    for (int i = 0; i < ticks; i++) {
        for (auto &row : rows) {
            gint64 cpu0 = thread_cpu_ns(); // the wait's own cost is part of every tick
            long wake0 = thread_wakeups();
            long alloc0 = allocations;
            if (period_us > 0) {
                gint64 end_time = g_get_monotonic_time() + period_us;
                g_mutex_lock(&wait_lock);
                while (g_cond_wait_until(&wait_cond, &wait_lock, end_time))
                    ;
                g_mutex_unlock(&wait_lock);
            }
            row.work();
            row.sum.cpu_us += static_cast<double>(thread_cpu_ns() - cpu0) / 1e3 / ticks;
            row.sum.wakeups += static_cast<double>(thread_wakeups() - wake0) / ticks;
            row.sum.allocations += static_cast<double>(allocations - alloc0) / ticks;
        }
    }
}

static void print_rows(const std::vector<Row> &rows)
{
    for (const auto &row : rows)
        printf("  %-44s %8.1f us %6.2f wake-ups %6.1f allocations\n", row.name, row.sum.cpu_us,
               row.sum.wakeups, row.sum.allocations);
    fflush(stdout);
}

static size_t discard(char *, size_t size, size_t n, void *)
{
    return size * n;
}

/* The request head libcurl writes, kept from the last transfer of the handle it is set on. */
static int keep_request(CURL *, curl_infotype type, char *data, size_t size, void *user)
{
    if (type == CURLINFO_HEADER_OUT)
        static_cast<std::string *>(user)->assign(data, size);
    return 0;
}

/* libcurl's request for url, once authentication is settled: the bytes a bare client replays. */
static std::string request_bytes(CURL *c, const char *url)
{
    std::string head;
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, keep_request);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &head);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_perform(c);
    curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    return head;
}

/* One exchange on a bare socket: the request written whole, then blocking receives until the
 * reply's head and its Content-Length of body, or its chunked ending, are in. Returns the
 * status, or 0. */
static int bare_exchange(int fd, const std::string &request)
{
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return 0;
    static char reply[16384];
    size_t have = 0;
    for (;;) {
        ssize_t n = recv(fd, reply + have, sizeof reply - 1 - have, 0);
        if (n <= 0)
            return 0;
        have += static_cast<size_t>(n);
        reply[have] = '\0';
        const char *end = strstr(reply, "\r\n\r\n");
        if (end == nullptr)
            continue;
        const char *chunked = strcasestr(reply, "\r\nTransfer-Encoding: chunked");
        if (chunked != nullptr && chunked < end) {
            if (have >= 5 && memcmp(reply + have - 5, "0\r\n\r\n", 5) == 0)
                return atoi(reply + 9);
            continue;
        }
        const char *length = strcasestr(reply, "\r\nContent-Length:");
        size_t body = length != nullptr && length < end ? strtoul(length + 17, nullptr, 10) : 0;
        if (have >= static_cast<size_t>(end + 4 - reply) + body)
            return atoi(reply + 9);
    }
}

/* One libcurl handle for both queries, everything set once: the least any libcurl client
 * spends. */
static std::unique_ptr<CURL, CurlDeleter> library_client()
{
    std::unique_ptr<CURL, CurlDeleter> floor(curl_easy_init());
    CURL *c = floor.get();
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_USERNAME, BENCH_PROGRAM_USER);
    curl_easy_setopt(c, CURLOPT_PASSWORD, PASSWORD);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    return floor;
}

/* A kept-alive TCP connection to the camera, Nagle off as libcurl has it; false after saying
 * why. */
static bool bare_connect(Socket &holder)
{
    holder.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in camera = {};
    camera.sin_family = AF_INET;
    camera.sin_port = htons(80);
    camera.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    if (holder.fd < 0 ||
        connect(holder.fd, reinterpret_cast<struct sockaddr *>(&camera), sizeof camera) != 0 ||
        setsockopt(holder.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        perror("bench_tick: the bare connection");
        return false;
    }
    return true;
}

/* The rows at the period, then back to back. */
static void measure_all(int ticks, gint64 period_us, const std::function<void()> &bare_only,
                        const std::function<void()> &library_only)
{
    std::vector<Row> rows = {
        {"wake-up only (timed wait, nothing done)", [] {}, {}},
        {"wake-up + the two exchanges on a bare socket", bare_only, {}},
        {"wake-up + libcurl alone: the two queries", library_only, {}},
        {"wake-up + the program's idle tick", ptz_zoom_sync, {}},
    };
    measure(ticks, period_us, rows);
    print_rows(rows);
    std::vector<Row> hot = {
        {"the two exchanges on a bare socket", bare_only, {}},
        {"libcurl alone: the two queries", library_only, {}},
        {"the program's idle tick", ptz_zoom_sync, {}},
    };
    measure(ticks * 10, 0, hot);
    printf("\nBack to back (no wait, warm caches):\n");
    print_rows(hot);
}

/* The camera the ticks go to: the simulated one, or lighttpd with the PTZ CGI. */
struct Server {
    VcamPtr cam;
    ChildPtr lighttpd;
};

/* Starts the camera named by --server with the visual zoom at 1500 and the thermal zoom at its
 * target, so that every tick is idle. Without an account the simulated camera asks for no
 * authentication. */
static bool server_start(Server *out, const std::string &server, bool no_auth,
                         const std::string &dir, GError **error)
{
    const int zoom2 = ptz_map_zoom(1500, BENCH_START_ZOOM, BENCH_END_ZOOM);
    if (server == "lighttpd") {
        LighttpdOptions lo;
        lo.dir = dir;
        lo.accounts = {{BENCH_PROGRAM_USER, PASSWORD}};
        lo.zoom1 = 1500;
        lo.zoom2 = zoom2;
        out->lighttpd = lighttpd_start(lo, error);
        return out->lighttpd != nullptr;
    }
    std::vector<std::string> users;
    if (!no_auth)
        users.push_back(BENCH_PROGRAM_USER);
    out->cam = bench_camera_start(users, error);
    if (!out->cam)
        return false;
    vcam_set_zoom(out->cam.get(), 1, 1500);
    vcam_set_zoom(out->cam.get(), 2, zoom2);
    if (server == "vcam-cgi")
        vcam_set_fault(out->cam.get(), VCAM_FAULT_CGI);
    return true;
}

int main(int argc, char **argv)
{
    long ticks = 40, period_ms = 500;
    bool no_auth = false;
    std::string server = "vcam";
    const BenchOption options[] = {
        {"--ticks", "N", BENCH_OPTION_COUNT, &ticks},
        {"--period-ms", "MS", BENCH_OPTION_COUNT, &period_ms},
        {"--no-auth", nullptr, BENCH_OPTION_FLAG, &no_auth},
        {"--server", "vcam|vcam-cgi|lighttpd", BENCH_OPTION_TEXT, &server},
    };
    if (!bench_options_parse(&argc, argv, options))
        return 2;
    bool lighttpd = server == "lighttpd";
    bool cgi = server == "vcam-cgi";
    if (ticks <= 0 || period_ms < 0 || (!lighttpd && !cgi && server != "vcam") ||
        (lighttpd && no_auth)) {
        bench_options_usage(argv[0], options);
        return 2;
    }

    TempDir server_dir("tandemlens-bench-lighttpd");
    Server camera;
    g_autoptr(GError) error = nullptr;
    if (!server_start(&camera, server, no_auth, server_dir.path, &error)) {
        fprintf(stderr, "bench_tick: %s (run through vcam/netns-run)\n", error->message);
        return 1;
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::unique_ptr<CURL, CurlDeleter> floor = library_client();
    CURL *c = floor.get();
    auto library_only = [c] {
        curl_easy_setopt(c, CURLOPT_URL, QUERY_1);
        curl_easy_perform(c);
        curl_easy_setopt(c, CURLOPT_URL, QUERY_2);
        curl_easy_perform(c);
    };

    const std::string request_1 = request_bytes(c, QUERY_1);
    const std::string request_2 = request_bytes(c, QUERY_2);
    Socket holder{-1};
    if (!bare_connect(holder))
        return 1;
    int bare_status = bare_exchange(holder.fd, request_1);
    if (bare_status != 200) {
        fprintf(stderr, "bench_tick: the camera answers a replayed request with %d\n", bare_status);
        return 1;
    }
    // A server that closes kept-alive connections after some requests (lighttpd's
    // max-keep-alive-requests) costs the bare client a new connection too, as it costs libcurl.
    auto bare_only = [&holder, &request_1, &request_2] {
        for (const std::string *request : {&request_1, &request_2}) {
            if (bare_exchange(holder.fd, *request) != 0)
                continue;
            close(holder.fd);
            if (bare_connect(holder))
                bare_exchange(holder.fd, *request);
        }
    };

    ptz_set_username(BENCH_PROGRAM_USER);
    ptz_set_password(PASSWORD);
    ptz_init();

    printf("CPU time and wake-ups per tick of the calling thread, %d ticks each, "
           "%.0f ms period, %s, %s\n\n",
           static_cast<int>(ticks), static_cast<double>(period_ms),
           no_auth ? "no authentication" : "Digest authentication",
           lighttpd ? "lighttpd with the PTZ CGI"
           : cgi    ? "the simulated camera answering as a CGI does"
                    : "the simulated camera");
    measure_all(static_cast<int>(ticks), period_ms * 1000, bare_only, library_only);
    floor.reset();
    return 0;
}
