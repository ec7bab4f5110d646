/* An idle tick's cost as the machine sees it: the real program (the built tandemlens, started
 * as the suites start it, on a store with the bench window and account) and a bare libcurl client
 * (bench_bare_client: one easy handle, the same two position queries with the same account every
 * 0.5 s, nothing else) run side by side against the same camera over the same window. Each is a
 * process measured from the outside, every thread of it, from /proc/PID/task/TID: CPU time from
 * schedstat (time on a CPU), wake-ups from the voluntary context switches (each one a sleep that
 * a wake-up ended), preemptions from the involuntary ones. A tick of either is one of its position
 * queries of channel 1 answered with 2xx within the window, in the camera's request log; the
 * connections' ports tell the two clients apart (the bare client notes its own, bare_client.h).
 * The program's threads are then shown one by one. With --no-auth the simulated camera has no
 * account. With --server lighttpd the camera is lighttpd running the PTZ CGI (tests/lighttpd): a
 * reply comes from a process per request. With --server vcam-cgi the simulated camera answers as
 * a camera's CGI does (its cgi fault mode: tens of milliseconds late, in segments). Run through
 * vcam/netns-run.
 *
 * --split instead splits an idle tick's CPU time on one thread of this process, at the real
 * period: the same timed wait as the poll thread, then nothing; then the two position queries as
 * bare socket exchanges (libcurl's own request bytes, captured once and written again on one
 * kept-alive connection, read with blocking receives: what the kernel and the machine charge any
 * client of these two requests); then libcurl's two queries alone (one handle, everything set
 * once); then the program's tick, called here as a library. Each is measured on the calling
 * thread only (the simulated camera's threads are not counted), with its wake-ups and heap
 * allocations: what the wake-up, the exchanges, the library and the program's own code each cost.
 *
 *   bench_tick [--seconds S] [--program PATH] [--no-auth] [--server vcam|vcam-cgi|lighttpd]
 *   bench_tick --split [--ticks N] [--period-ms MS] [--no-auth] [--server ...]
 */
#include "ptz.h"
#include "ptz_private.h"

#include "bare_client.h"
#include "common.h"
#include "harness/files.h"
#include "harness/lighttpd.h"
#include "harness/proc.h"
#include "harness/program.h"
#include "options.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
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
    LighttpdOptions lighttpd; // its folder, when it serves
    ChildPtr lighttpd_child;
    const char *name = "";
};

/* Starts the camera named by --server with the visual zoom at 1500 and the thermal zoom at its
 * target, so that every tick is idle. Without an account the simulated camera asks for no
 * authentication. */
static bool server_start(Server *out, const std::string &server, bool no_auth,
                         const std::string &dir, GError **error)
{
    const int zoom2 = ptz_map_zoom(1500, BENCH_START_ZOOM, BENCH_END_ZOOM);
    if (server == "lighttpd") {
        out->name = "lighttpd with the PTZ CGI";
        out->lighttpd.dir = dir;
        out->lighttpd.accounts = {{BENCH_PROGRAM_USER, PASSWORD}};
        out->lighttpd.zoom1 = 1500;
        out->lighttpd.zoom2 = zoom2;
        out->lighttpd_child = lighttpd_start(out->lighttpd, error);
        return out->lighttpd_child != nullptr;
    }
    out->name = server == "vcam-cgi" ? "the simulated camera answering as a CGI does"
                                     : "the simulated camera";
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

/* ---- --split: one thread of this process ---- */

static int split_run(long ticks, long period_ms, bool no_auth, const Server &camera)
{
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

    printf("CPU time and wake-ups per tick of the calling thread (this process, the tick called as "
           "a library), %d ticks each, %.0f ms period, %s, %s\n\n",
           static_cast<int>(ticks), static_cast<double>(period_ms),
           no_auth ? "no authentication" : "Digest authentication", camera.name);
    measure_all(static_cast<int>(ticks), period_ms * 1000, bare_only, library_only);
    return 0;
}

/* ---- Side by side: the program and the bare client, each a process ---- */

/* A process's threads over the window: each thread's figures at the end less those at the
 * start. */
static std::map<std::string, ProcThread>
threads_between(std::map<std::string, ProcThread> before,
                const std::map<std::string, ProcThread> &after)
{
    std::map<std::string, ProcThread> out;
    for (const auto &[name, f] : after) {
        ProcThread b = before[name];
        out[name] = {f.cpu_ns - b.cpu_ns, f.wakeups - b.wakeups, f.preempted - b.preempted};
    }
    return out;
}

/* One client's requests in the window, from the camera's log. */
struct ClientLog {
    long ticks = 0; // position queries of channel 1 answered with 2xx
    long requests = 0;
    long unauthorized = 0;
    std::set<guint> ports; // its connections that sent a request in the window
};

/* A request of the camera's log: the simulated camera's or lighttpd's access log. */
struct Logged {
    gint64 time_us; // wall clock
    guint port;
    std::string query;
    guint status;
};

static std::vector<Logged> server_log(const Server &camera)
{
    std::vector<Logged> out;
    if (camera.cam) {
        for (const auto &r : vcam_requests(camera.cam.get()))
            out.push_back({r.time_us, r.client_port, r.query, r.status});
        return out;
    }
    for (const auto &r : lighttpd_requests(camera.lighttpd)) {
        size_t q = r.target.find('?');
        out.push_back({r.time_us, static_cast<guint>(r.client_port),
                       q == std::string::npos ? "" : r.target.substr(q + 1),
                       static_cast<guint>(r.status)});
    }
    return out;
}

static void count_request(ClientLog &c, const Logged &r)
{
    c.requests++;
    c.unauthorized += r.status == 401;
    c.ticks += r.query == "query=position&camera=1" && r.status >= 200 && r.status < 300;
    c.ports.insert(r.port);
}

/* Maps the file the bare client writes its ticks and ports to; NULL after saying why. */
static BareClientShared *bare_shared_map(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(BareClientShared)) != 0) {
        perror(path.c_str());
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    void *map = mmap(nullptr, sizeof(BareClientShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        perror(path.c_str());
        return nullptr;
    }
    return static_cast<BareClientShared *>(map);
}

static void print_client_row(const char *name, double program, double bare, const char *format)
{
    printf("  %-44s", name);
    printf(format, program);
    printf(format, bare);
    printf("\n");
}

static int side_by_side_run(double seconds, const std::string &program, bool no_auth,
                            const Server &camera, const std::string &dir)
{
    std::string store = dir + "/program"; // the program's folder: its store, its sockets
    g_autoptr(GError) error = nullptr;
    if (g_mkdir_with_parents(store.c_str(), 0700) != 0 || !bench_store_write(store, &error)) {
        fprintf(stderr, "bench_tick: %s\n", error != nullptr ? error->message : store.c_str());
        return 1;
    }
    std::string shared_path = dir + "/bare-client";
    BareClientShared *shared = bare_shared_map(shared_path);
    if (shared == nullptr)
        return 1;

    ProgramOptions po;
    po.dir = store;
    po.program = program;
    ChildPtr prog = program_start(po, &error);
    if (!prog) {
        fprintf(stderr, "bench_tick: %s\n", error->message);
        return 1;
    }
    ChildOptions co;
    co.argv = {BENCH_BARE_CLIENT, shared_path, BENCH_PROGRAM_USER, PASSWORD, QUERY_1, QUERY_2};
    co.quiet = true;
    ChildPtr bare = child_start(co, &error);
    if (!bare) {
        fprintf(stderr, "bench_tick: %s\n", error->message);
        return 1;
    }
    // Both past their first ticks: authentication settled, connections open.
    g_usleep(3 * G_USEC_PER_SEC);
    if (std::atomic_ref<uint64_t>(shared->ticks).load() < 2 || !child_running(prog.get())) {
        fprintf(stderr, "bench_tick: the bare client or the program does not tick\n");
        return 1;
    }

    pid_t prog_pid = child_pid(prog.get()), bare_pid = child_pid(bare.get());
    auto prog0 = proc_threads(prog_pid);
    auto bare0 = proc_threads(bare_pid);
    gint64 t0 = g_get_real_time();
    g_usleep(static_cast<gulong>(seconds * G_USEC_PER_SEC));
    auto prog1 = proc_threads(prog_pid);
    auto bare1 = proc_threads(bare_pid);
    gint64 t1 = g_get_real_time();
    // A log line may be written a moment after its request.
    g_usleep(2 * G_USEC_PER_SEC);

    std::set<guint> bare_ports;
    uint32_t noted = std::atomic_ref<uint32_t>(shared->port_count).load();
    for (uint32_t i = 0; i < noted; i++)
        bare_ports.insert(std::atomic_ref<uint16_t>(shared->ports[i]).load());
    ClientLog prog_log, bare_log;
    for (const Logged &r : server_log(camera))
        if (r.time_us >= t0 && r.time_us < t1)
            count_request(bare_ports.count(r.port) > 0 ? bare_log : prog_log, r);
    if (noted >= BARE_CLIENT_PORTS) {
        fprintf(stderr, "bench_tick: the bare client opened more connections than it notes\n");
        return 1;
    }
    if (prog_log.ticks == 0 || bare_log.ticks == 0) {
        fprintf(stderr, "bench_tick: no ticks of %s in the camera's log\n",
                prog_log.ticks == 0 ? "the program" : "the bare client");
        return 1;
    }

    auto prog_threads = threads_between(prog0, prog1);
    ProcThread p = proc_threads_total(prog_threads);
    ProcThread b = proc_threads_total(threads_between(bare0, bare1));
    double pt = static_cast<double>(prog_log.ticks), bt = static_cast<double>(bare_log.ticks);
    double p_ms = static_cast<double>(p.cpu_ns) / 1e6 / pt;
    double b_ms = static_cast<double>(b.cpu_ns) / 1e6 / bt;

    printf("Idle ticks side by side for %.1f s against %s, %s:\nthe program (%s) and a "
           "bare libcurl client (one easy handle, the same two queries\nand account every %ld "
           "ms, nothing else), each a process measured whole from /proc/PID/task/*\n\n",
           static_cast<double>(t1 - t0) / 1e6, camera.name,
           no_auth ? "no authentication" : "Digest authentication", program.c_str(),
           BARE_CLIENT_PERIOD_MS);
    printf("  %-44s%14s%14s\n", "", "the program", "bare client");
    print_client_row("ticks", pt, bt, "%14.0f");
    print_client_row("CPU per tick, every thread (ms)", p_ms, b_ms, "%14.3f");
    print_client_row("wake-ups per tick (voluntary switches)", static_cast<double>(p.wakeups) / pt,
                     static_cast<double>(b.wakeups) / bt, "%14.2f");
    print_client_row("preemptions per tick (involuntary switches)",
                     static_cast<double>(p.preempted) / pt, static_cast<double>(b.preempted) / bt,
                     "%14.2f");
    print_client_row("requests per tick", static_cast<double>(prog_log.requests) / pt,
                     static_cast<double>(bare_log.requests) / bt, "%14.2f");
    print_client_row("401 replies", static_cast<double>(prog_log.unauthorized),
                     static_cast<double>(bare_log.unauthorized), "%14.0f");
    print_client_row("connections", static_cast<double>(prog_log.ports.size()),
                     static_cast<double>(bare_log.ports.size()), "%14.0f");
    printf("\n  the program / the bare client, CPU per tick: %.2f\n", p_ms / b_ms);
    printf("\nThe program's threads, per tick of the program:\n");
    for (const auto &[name, f] : prog_threads)
        printf("  %-16s %8.3f ms %6.2f wake-ups %6.2f preemptions\n", name.c_str(),
               static_cast<double>(f.cpu_ns) / 1e6 / pt, static_cast<double>(f.wakeups) / pt,
               static_cast<double>(f.preempted) / pt);
    fflush(stdout);
    return 0;
}

int main(int argc, char **argv)
{
    long ticks = 40, period_ms = 500;
    double seconds = 60;
    bool no_auth = false, split = false;
    std::string server = "vcam", program = program_default_path();
    const BenchOption options[] = {
        {"--seconds", "S", BENCH_OPTION_NUMBER, &seconds},
        {"--program", "PATH", BENCH_OPTION_TEXT, &program},
        {"--no-auth", nullptr, BENCH_OPTION_FLAG, &no_auth},
        {"--server", "vcam|vcam-cgi|lighttpd", BENCH_OPTION_TEXT, &server},
        {"--split", nullptr, BENCH_OPTION_FLAG, &split},
        {"--ticks", "N", BENCH_OPTION_COUNT, &ticks},
        {"--period-ms", "MS", BENCH_OPTION_COUNT, &period_ms},
    };
    if (!bench_options_parse(&argc, argv, options))
        return 2;
    bool lighttpd = server == "lighttpd";
    if (ticks <= 0 || period_ms < 0 || seconds <= 0 ||
        (!lighttpd && server != "vcam-cgi" && server != "vcam") || (lighttpd && no_auth)) {
        bench_options_usage(argv[0], options);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);

    TempDir dir("tandemlens-bench-tick");
    Server camera;
    g_autoptr(GError) error = nullptr;
    if (!server_start(&camera, server, no_auth, dir.path + "/server", &error)) {
        fprintf(stderr, "bench_tick: %s (run through vcam/netns-run)\n", error->message);
        return 1;
    }
    if (split)
        return split_run(ticks, period_ms, no_auth, camera);
    return side_by_side_run(seconds, program, no_auth, camera, dir.path);
}
