/* End-to-end figures: the real program at its real period on the simulated camera, side by side
 * with the shell loop an integrator would write instead.
 *
 *   bench_e2e [--duration S] [--program PATH] [--loop PATH] [--out DIR]
 *             [--server vcam|vcam-cgi|lighttpd]
 *
 * With --server vcam-cgi the simulated camera answers as a camera's CGI does (its cgi fault mode:
 * tens of milliseconds late, in segments); the figures then go to DIR/vcam-cgi.
 * With --server lighttpd the camera is lighttpd running the PTZ CGI (tests/lighttpd, a process
 * per request) instead of the simulated one; its access log is the request log, and a hung
 * interface is a CGI that sleeps. The figures then go to DIR/lighttpd.
 *
 * The figures come from the outside only: CPU time and memory from /proc, requests, connections,
 * 401s and the follow latency from the camera's request log, start-up and stop from the program's
 * output and its exit. Runs in a private network namespace (vcam/netns-run), where 127.0.0.1:80 is
 * the camera's. The report (table, JSON, SVG) is bench_e2e_report.cpp's; the soak is bench_soak.
 *
 * Phases: both clients idle side by side for the duration; then the program alone follows visual
 * zoom moves made at random moments through the PTZ interface (the loop would command the thermal
 * zoom too, and the two would share the moves); then the program is started and stopped, idle and
 * while the interface hangs.
 */
#include "bench_e2e.h"

#include "common.h"
#include "harness/files.h"
#include "harness/lighttpd.h"
#include "harness/program.h"
#include "options.h"
#include "ptz_private.h"

#include <curl/curl.h>
#include <glib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{

constexpr const char *LOOP_USER = "looper";
constexpr const char *MOVER_USER = "mover";
constexpr const char *PTZ_URL = "http://127.0.0.1:80/vorda-cgi/com/ptz.cgi";
constexpr auto STOP_TIMEOUT = std::chrono::seconds(static_cast<int>(BENCH_STOP_TIMEOUT_S));

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};

struct Options {
    double duration_s = 120;
    std::string program = "build/tandemlens";
    std::string loop = "bench/shell-loop.sh";
    std::string out = "build/artifacts";
    std::string server = "vcam";
};

/* Everything a phase works on. */
struct Run {
    Options o;
    Vcam *cam = nullptr;                 // the simulated camera, or
    VcamFault healthy = VCAM_FAULT_NONE; // how it answers when nothing is wrong
    LighttpdOptions lighttpd;            // lighttpd's folder and accounts
    size_t lighttpd_log_from = 0;        // access log lines before the last clear
    std::string dir;                     // the program's state folder
    std::mt19937 rng{std::random_device{}()};
};

/* ---- The camera, whichever serves ---- */

std::vector<VcamRequest> camera_requests(const Run &run)
{
    if (run.cam != nullptr)
        return vcam_requests(run.cam);
    std::vector<VcamRequest> log;
    auto all = lighttpd_requests(run.lighttpd);
    for (size_t i = run.lighttpd_log_from; i < all.size(); i++) {
        const auto &r = all[i];
        size_t q = r.target.find('?');
        log.push_back(
            {r.time_us, r.time_us, r.user, q == std::string::npos ? "" : r.target.substr(q + 1),
             static_cast<guint>(r.status), static_cast<guint>(r.client_port), !r.user.empty()});
    }
    return log;
}

void camera_clear_requests(Run &run)
{
    if (run.cam != nullptr)
        vcam_clear_requests(run.cam);
    else
        run.lighttpd_log_from = lighttpd_requests(run.lighttpd).size();
}

int camera_zoom(const Run &run, int channel)
{
    if (run.cam != nullptr)
        return vcam_zoom(run.cam, channel);
    return atoi(
        file_read(lighttpd_state_file(run.lighttpd, "zoom" + std::to_string(channel))).c_str());
}

guint camera_thermal_commands(const Run &run)
{
    if (run.cam != nullptr)
        return vcam_thermal_commands(run.cam);
    std::string commands = file_read(lighttpd_state_file(run.lighttpd, "commands"));
    return static_cast<guint>(std::count(commands.begin(), commands.end(), '\n'));
}

/* A hung interface: the simulated camera's fault, or a CGI that sleeps far past the program's
 * time-out. */
void camera_hang(Run &run, bool hang)
{
    if (run.cam != nullptr) {
        vcam_set_fault(run.cam, hang ? VCAM_FAULT_HANG : run.healthy);
        return;
    }
    if (hang)
        file_write(lighttpd_state_file(run.lighttpd, "delay"), "60\n", nullptr);
    else
        lighttpd_state_clear(run.lighttpd, "delay");
}

/* A challenge carries no user: requests belong to the client whose account used their
 * connection. */
ClientFigures log_client(const std::vector<VcamRequest> &log, const char *user)
{
    std::set<guint> ports;
    for (const auto &r : log)
        if (r.user == user)
            ports.insert(r.client_port);
    ClientFigures f;
    f.connections = static_cast<guint>(ports.size());
    for (const auto &r : log) {
        if (ports.count(r.client_port) == 0)
            continue;
        f.requests++;
        f.unauthorized += r.status == 401;
        f.ticks += r.user == user && r.status == 200 && bench_is_position_query(r, 1);
    }
    return f;
}

/* The program, ready; ends the bench when it does not come up. */
ChildPtr program_up(const Run &run)
{
    g_autoptr(GError) error = nullptr;
    ProgramOptions opts;
    opts.dir = run.dir;
    opts.program = run.o.program;
    ChildPtr c = program_start(opts, &error);
    if (!c)
        g_error("%s", error->message);
    return c;
}

/* ---- The side-by-side run ---- */

SideBySide run_side_by_side(Run &run, Child *program)
{
    ChildOptions opts;
    opts.argv = {"/bin/bash", run.o.loop};
    opts.env = {std::string("PTZ_USER=") + LOOP_USER,
                std::string("PTZ_PASSWORD=") + BENCH_PASSWORD};
    opts.own_group = true;
    g_autoptr(GError) error = nullptr;
    ChildPtr loop = child_start(opts, &error);
    if (!loop)
        g_error("%s", error->message);
    g_usleep(2 * G_USEC_PER_SEC); // both past their first ticks
    camera_clear_requests(run);

    SideBySide s;
    pid_t prog_pid = child_pid(program), loop_pid = child_pid(loop.get());
    auto threads0 = proc_threads(prog_pid);
    gint64 loop0 = proc_cpu_with_children_ns(loop_pid);
    s.program_start = proc_memory(prog_pid);
    s.loop_start = proc_memory(loop_pid);
    gint64 t0 = g_get_monotonic_time();
    g_usleep(static_cast<gulong>(run.o.duration_s * G_USEC_PER_SEC));
    gint64 t1 = g_get_monotonic_time();
    auto threads1 = proc_threads(prog_pid);
    gint64 loop1 = proc_cpu_with_children_ns(loop_pid);
    s.program_end = proc_memory(prog_pid);
    s.loop_end = proc_memory(loop_pid);
    auto log = camera_requests(run);
    child_stop(loop.get(), SIGTERM, std::chrono::seconds(5));

    s.seconds = static_cast<double>(t1 - t0) / 1e6;
    s.program = log_client(log, BENCH_PROGRAM_USER);
    s.loop = log_client(log, LOOP_USER);
    for (const auto &[name, f] : threads1) {
        ProcThread before = threads0.count(name) ? threads0[name] : ProcThread{};
        s.threads[name] = {f.cpu_ns - before.cpu_ns, f.wakeups - before.wakeups,
                           f.preempted - before.preempted};
    }
    ProcThread total = proc_threads_total(s.threads);
    s.program_cpu_ms = static_cast<double>(total.cpu_ns) / 1e6;
    s.program_wakeups = total.wakeups;
    s.loop_cpu_ms = static_cast<double>(loop1 - loop0) / 1e6;
    camera_clear_requests(run);
    return s;
}

/* ---- Follow latency ---- */

std::unique_ptr<CURL, CurlDeleter> mover_client()
{
    std::unique_ptr<CURL, CurlDeleter> mover(curl_easy_init());
    CURL *c = mover.get();
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    curl_easy_setopt(c, CURLOPT_USERNAME, MOVER_USER);
    curl_easy_setopt(c, CURLOPT_PASSWORD, BENCH_PASSWORD);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char *, size_t size, size_t n, void *) { return size * n; });
    return mover;
}

/* Each mover's command against the program's thermal commands until the next move. */
Follow follow_of(const std::vector<VcamRequest> &log)
{
    Follow f;
    std::vector<gint64> move_times;
    for (const auto &r : log)
        if (r.user == MOVER_USER && r.status < 300 && bench_is_command(r, 1))
            move_times.push_back(r.time_us);
    f.moves = static_cast<guint>(move_times.size());
    for (size_t i = 0; i < move_times.size(); i++) {
        gint64 from = move_times[i];
        gint64 to = i + 1 < move_times.size() ? move_times[i + 1] : G_MAXINT64;
        guint n = 0;
        for (const auto &r : log) {
            if (r.user != BENCH_PROGRAM_USER || !bench_is_command(r, 2) || r.time_us < from ||
                r.time_us >= to)
                continue;
            if (n++ == 0)
                f.latency_ms.push_back(static_cast<double>(r.time_us - from) / 1e3);
        }
        f.without_command += n == 0;
        f.with_several += n > 1;
    }
    return f;
}

Follow run_moves(Run &run, guint moves)
{
    auto mover = mover_client();
    CURL *c = mover.get();
    std::uniform_int_distribution<int> zoom(BENCH_START_ZOOM, BENCH_END_ZOOM);
    std::uniform_int_distribution<int> pause_us(0, 500000);

    camera_clear_requests(run);
    int vis = camera_zoom(run, 1);
    for (guint i = 0; i < moves; i++) {
        g_usleep(static_cast<gulong>(pause_us(run.rng))); // a random moment against the ticks
        int next;
        do
            next = zoom(run.rng);
        while (ptz_map_zoom(next, BENCH_START_ZOOM, BENCH_END_ZOOM) == camera_zoom(run, 2) ||
               next == vis);
        vis = next;
        guint commands = camera_thermal_commands(run);
        std::string url = std::string(PTZ_URL) + "?zoom=" + std::to_string(vis) + "&camera=1";
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_perform(c);
        // Until the command, then long enough for a second one to show.
        gint64 deadline = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
        while (camera_thermal_commands(run) == commands && g_get_monotonic_time() < deadline)
            g_usleep(2000);
        g_usleep(600000);
    }
    Follow f = follow_of(camera_requests(run));
    camera_clear_requests(run);
    return f;
}

/* ---- Start and stop ---- */

void note_startup(Stops &s, Child *c)
{
    s.startup_ms.push_back(static_cast<double>(child_startup_us(c)) / 1e3);
}

void note_stop(Stops &s, std::vector<double> &into, gint64 us)
{
    if (us < 0)
        s.unfinished++;
    else
        into.push_back(static_cast<double>(us) / 1e3);
}

void run_stops(Run &run, ChildPtr running, guint idle, guint hung, Stops &s)
{
    std::uniform_int_distribution<int> pause_us(0, 1000000);
    note_stop(s, s.idle_ms, child_stop(running.get(), SIGTERM, STOP_TIMEOUT));
    for (guint i = 0; i < idle; i++) {
        ChildPtr c = program_up(run);
        note_startup(s, c.get());
        g_usleep(static_cast<gulong>(pause_us(run.rng)));
        note_stop(s, s.idle_ms, child_stop(c.get(), SIGTERM, STOP_TIMEOUT));
    }
    for (guint i = 0; i < hung; i++) {
        ChildPtr c = program_up(run);
        note_startup(s, c.get());
        camera_hang(run, true);
        // At least one tick in, so that the stop meets a request that hangs.
        g_usleep(600000 + static_cast<gulong>(pause_us(run.rng) / 2));
        note_stop(s, s.hung_ms, child_stop(c.get(), SIGTERM, STOP_TIMEOUT));
        camera_hang(run, false);
    }
}

/* The three phases, then the report; false when the report could not be written. */
bool run_all(Run &run)
{
    // Counts for the default 120 s; shorter runs take proportionally fewer, at least a few.
    double scale = run.o.duration_s / 120;
    auto count = [&](double full, double least) {
        return static_cast<guint>(std::max(least, std::ceil(full * scale)));
    };
    Stops stops;
    ChildPtr program = program_up(run);
    note_startup(stops, program.get());
    printf("idle side by side for %.0f s ...\n", run.o.duration_s);
    fflush(stdout);
    SideBySide s = run_side_by_side(run, program.get());
    printf("visual zoom moves ...\n");
    fflush(stdout);
    Follow f = run_moves(run, count(100, 10));
    printf("starts and stops ...\n");
    fflush(stdout);
    run_stops(run, std::move(program), count(40, 5), count(10, 3), stops);
    report_print(s, f, stops);
    return report_write(run.o.out, s, f, stops);
}

} // namespace

int main(int argc, char **argv)
{
    Run run;
    const BenchOption options[] = {
        {"--duration", "S", BENCH_OPTION_NUMBER, &run.o.duration_s},
        {"--program", "PATH", BENCH_OPTION_TEXT, &run.o.program},
        {"--loop", "PATH", BENCH_OPTION_TEXT, &run.o.loop},
        {"--out", "DIR", BENCH_OPTION_TEXT, &run.o.out},
        {"--server", "vcam|vcam-cgi|lighttpd", BENCH_OPTION_TEXT, &run.o.server},
    };
    if (!bench_options_parse(&argc, argv, options))
        return 2;
    bool lighttpd = run.o.server == "lighttpd";
    bool cgi = run.o.server == "vcam-cgi";
    if (run.o.duration_s <= 0 || (!lighttpd && !cgi && run.o.server != "vcam")) {
        bench_options_usage(argv[0], options);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    TempDir dir("tandemlens-bench");
    run.dir = dir.path;
    g_autoptr(GError) error = nullptr;
    if (!bench_store_write(run.dir, &error)) {
        fprintf(stderr, "bench_e2e: %s\n", error->message);
        return 1;
    }
    const int zoom2 = ptz_map_zoom(1500, BENCH_START_ZOOM, BENCH_END_ZOOM);
    VcamPtr cam;
    TempDir server_dir("tandemlens-bench-lighttpd");
    ChildPtr server;
    if (lighttpd) {
        run.lighttpd.dir = server_dir.path;
        for (const char *user : {BENCH_PROGRAM_USER, LOOP_USER, MOVER_USER})
            run.lighttpd.accounts.push_back({user, BENCH_PASSWORD});
        run.lighttpd.zoom1 = 1500;
        run.lighttpd.zoom2 = zoom2;
        server = lighttpd_start(run.lighttpd, &error);
        run.o.out += "/lighttpd";
        g_mkdir_with_parents(run.o.out.c_str(), 0755);
        printf("the camera: lighttpd with the PTZ CGI\n");
    } else {
        cam = bench_camera_start({BENCH_PROGRAM_USER, LOOP_USER, MOVER_USER}, &error);
        run.cam = cam.get();
        if (cam) {
            vcam_set_zoom(run.cam, 1, 1500);
            vcam_set_zoom(run.cam, 2, zoom2);
        }
        if (cam && cgi) {
            run.healthy = VCAM_FAULT_CGI;
            vcam_set_fault(run.cam, run.healthy);
            run.o.out += "/vcam-cgi";
            g_mkdir_with_parents(run.o.out.c_str(), 0755);
            printf("the camera: the simulated one, answering as a CGI does\n");
        }
    }
    if (!cam && !server) {
        fprintf(stderr, "bench_e2e: camera: %s (run through vcam/netns-run)\n", error->message);
        return 1;
    }
    return run_all(run) ? 0 : 1;
}
