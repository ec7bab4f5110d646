/* The soak: the program built with a 1 ms poll period (tandemlens-soak, configured with
 * -DTANDEMLENS_SOAK=ON) on the simulated camera for many ticks, its memory and descriptors read
 * from /proc every 10000 ticks; the growth from the first reading on is the figure (goal: 0).
 * Writes bench-soak.json. Run through vcam/netns-run.
 *
 *   bench_soak [--ticks N] [--program PATH] [--out DIR]
 */
#include "common.h"
#include "harness/files.h"
#include "harness/proc.h"
#include "harness/program.h"
#include "options.h"
#include "ptz_private.h"

#include <glib.h>
#include <json-glib/json-glib.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace
{

struct Options {
    long ticks = 100000;
    std::string program = "build-soak/bench/tandemlens-soak";
    std::string out = "build/artifacts";
};

struct Soak {
    gint64 t0 = 0; // monotonic, at the start
    long ticks = 0;
    double seconds = 0;                          // from the start to the program's exit
    std::vector<std::pair<long, long>> anon_fds; // at each report
};

/* Counts the program's ticks in the camera's log until there are enough, printing a line every
 * 10000; false when the program ended. */
bool soak_run(Vcam *cam, Child *program, long ticks, Soak &s)
{
    printf("%8s %8s %10s %10s %5s\n", "ticks", "seconds", "anon kB", "rss kB", "fds");
    gint64 last_seen = 0;
    s.t0 = g_get_monotonic_time();
    long next_report = 10000;
    while (s.ticks < ticks) {
        g_usleep(100000);
        for (const auto &r : vcam_requests(cam)) {
            if (r.time_us <= last_seen)
                continue;
            last_seen = r.time_us;
            s.ticks +=
                r.user == BENCH_PROGRAM_USER && r.status == 200 && bench_is_position_query(r, 1);
        }
        if (s.ticks >= next_report) {
            ProcMemory m = proc_memory(child_pid(program));
            long fds = proc_fds(child_pid(program));
            s.anon_fds.emplace_back(m.anon_kb, fds);
            printf("%8ld %8.1f %10ld %10ld %5ld\n", s.ticks,
                   static_cast<double>(g_get_monotonic_time() - s.t0) / 1e6, m.anon_kb, m.rss_kb,
                   fds);
            fflush(stdout);
            next_report += 10000;
        }
        if (!child_running(program)) {
            fprintf(stderr, "bench_soak: the program ended during the soak:\n%s\n",
                    child_output(program).c_str());
            return false;
        }
    }
    return true;
}

bool soak_report(const Options &o, const Soak &s)
{
    // Growth from the first report on: start-up allocations are not growth.
    double blocks = static_cast<double>(s.anon_fds.size()) - 1;
    double anon_growth =
        blocks > 0 ? (s.anon_fds.back().first - s.anon_fds.front().first) / blocks : 0;
    double fd_growth =
        blocks > 0 ? (s.anon_fds.back().second - s.anon_fds.front().second) / blocks : 0;
    printf("growth per 10000 ticks: %.1f kB anonymous, %.1f descriptors (goal: 0)\n", anon_growth,
           fd_growth);
    if (g_mkdir_with_parents(o.out.c_str(), 0755) != 0) {
        fprintf(stderr, "bench_soak: cannot make %s: %s\n", o.out.c_str(), g_strerror(errno));
        return false;
    }
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    bench_json_number(b, "ticks", static_cast<double>(s.ticks));
    bench_json_number(b, "seconds", s.seconds);
    json_builder_set_member_name(b, "every_10000_ticks");
    json_builder_begin_array(b);
    for (const auto &[anon, fds] : s.anon_fds) {
        json_builder_begin_object(b);
        bench_json_number(b, "anon_kb", static_cast<double>(anon));
        bench_json_number(b, "fds", static_cast<double>(fds));
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    bench_json_number(b, "anon_kb_growth_per_10000", anon_growth);
    bench_json_number(b, "fd_growth_per_10000", fd_growth);
    json_builder_end_object(b);
    return bench_json_write(o.out + "/bench-soak.json", b);
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    const BenchOption options[] = {
        {"--ticks", "N", BENCH_OPTION_COUNT, &o.ticks},
        {"--program", "PATH", BENCH_OPTION_TEXT, &o.program},
        {"--out", "DIR", BENCH_OPTION_TEXT, &o.out},
    };
    if (!bench_options_parse(&argc, argv, options))
        return 2;
    if (o.ticks <= 0) {
        bench_options_usage(argv[0], options);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    TempDir dir("tandemlens-bench");
    g_autoptr(GError) error = nullptr;
    if (!bench_store_write(dir.path, &error)) {
        fprintf(stderr, "bench_soak: %s\n", error->message);
        return 1;
    }
    VcamPtr cam = bench_camera_start({BENCH_PROGRAM_USER}, &error);
    if (!cam) {
        fprintf(stderr, "bench_soak: camera: %s (run through vcam/netns-run)\n", error->message);
        return 1;
    }
    vcam_set_zoom(cam.get(), 1, 1500);
    vcam_set_zoom(cam.get(), 2, ptz_map_zoom(1500, BENCH_START_ZOOM, BENCH_END_ZOOM));
    ProgramOptions opts;
    opts.dir = dir.path;
    opts.program = o.program;
    ChildPtr program = program_start(opts, &error);
    if (!program) {
        fprintf(stderr, "bench_soak: %s\n", error->message);
        return 1;
    }
    Soak s;
    if (!soak_run(cam.get(), program.get(), o.ticks, s))
        return 1;
    child_stop(program.get(), SIGTERM, std::chrono::seconds(30));
    s.seconds = static_cast<double>(g_get_monotonic_time() - s.t0) / 1e6;
    return soak_report(o, s) ? 0 : 1;
}
