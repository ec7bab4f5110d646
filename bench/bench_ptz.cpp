/* Figures for the zoom synchronisation: the mapping and the reply parser on their own, one idle
 * tick against the simulated PTZ interface (wall time, requests and connections per tick), and
 * how soon a parameter file change reaches its callback. Run through vcam/netns-run. */
#include "platform/vd_parameter.h"
#include "ptz.h"
#include "ptz_private.h"
#include "vcam.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <unistd.h>

#include <set>
#include <string>

static void BM_Map(benchmark::State &state)
{
    int v = 880;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ptz_map_zoom(v, 880, 2900));
        v = v == 2900 ? 880 : v + 1;
    }
}
BENCHMARK(BM_Map);

static void BM_ParseVisualReply(benchmark::State &state)
{
    const std::string body = "pan=12.500000\ntilt=-3.250000\nzoom=1570\nfocus=4200\n"
                             "brightness=5000\nautofocus=on\nautoiris=on\n";
    for (auto _ : state) {
        int zoom = -1;
        benchmark::DoNotOptimize(ptz_parse_position(1, body, &zoom));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseVisualReply);

static void BM_IdleTick(benchmark::State &state)
{
    VcamConfig cfg;
    cfg.accounts.push_back({"operator", "bench-pass", false});
    g_autoptr(GError) error = nullptr;
    if (!vcam_start(cfg, &error)) {
        state.SkipWithError(error->message);
        return;
    }
    ptz_set_username("operator");
    ptz_set_password("bench-pass");
    vcam_set_zoom(1, 1500);
    ptz_init();
    ptz_zoom_sync();
    vcam_clear_requests();
    for (auto _ : state)
        ptz_zoom_sync();
    auto log = vcam_requests();
    std::set<guint> ports;
    guint unauthorized = 0;
    for (const auto &r : log) {
        ports.insert(r.client_port);
        unauthorized += r.status == 401;
    }
    state.counters["requests/tick"] =
        static_cast<double>(log.size()) / static_cast<double>(state.iterations());
    state.counters["connections"] = static_cast<double>(ports.size());
    state.counters["401s"] = unauthorized;
    vcam_stop();
}
BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond)->Iterations(4000); // the log keeps 10000

static void on_change(const gchar *, const gchar *, gpointer data)
{
    *static_cast<bool *>(data) = true;
}

/* From an outside write of the parameter file (replaced by rename) to the callback. */
static void BM_ParameterChangeLatency(benchmark::State &state)
{
    g_autofree char *dir = g_dir_make_tmp("tandemlens-bench-XXXXXX", nullptr);
    g_setenv("VD_PLATFORM_DIR", dir, TRUE);
    g_autofree char *path = g_build_filename(dir, "parameters.ini", nullptr);
    g_file_set_contents(path, "[root.tandemlens]\nStartZoom=1\n", -1, nullptr);
    VDParameter *h = vd_parameter_new("tandemlens", nullptr);
    bool seen = false;
    vd_parameter_register_callback(h, "StartZoom", on_change, &seen, nullptr);
    int n = 0;
    for (auto _ : state) {
        // Changes come seldom; back to back, the kernel monitor batches them 100 ms apart.
        state.PauseTiming();
        g_usleep(300000);
        state.ResumeTiming();
        std::string text = "[root.tandemlens]\nStartZoom=" + std::to_string(++n + 1) + "\n";
        seen = false;
        g_file_set_contents(path, text.c_str(), -1, nullptr);
        while (!seen)
            g_main_context_iteration(nullptr, TRUE);
    }
    vd_parameter_free(h);
    unlink(path);
    rmdir(dir);
}
BENCHMARK(BM_ParameterChangeLatency)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(10);

BENCHMARK_MAIN();
