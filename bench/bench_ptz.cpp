/* Figures for the zoom synchronisation: the mapping and the reply parser on their own, one idle
 * tick against the simulated PTZ interface (wall time, requests and connections per tick), and
 * how soon a parameter file change reaches its callback. Run through vcam/netns-run. */
#include "platform/vd_parameter.h"
#include "ptz.h"
#include "ptz_private.h"

#include "common.h"
#include "gbench.h"
#include "harness/files.h"
#include "harness/params.h"

#include <glib.h>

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
    VcamPtr cam = gbench_camera_start(state);
    if (!cam)
        return;
    ptz_set_username(BENCH_PROGRAM_USER);
    ptz_set_password(BENCH_PASSWORD);
    vcam_set_zoom(cam.get(), 1, 1500);
    ptz_init();
    ptz_zoom_sync();
    vcam_clear_requests(cam.get());
    for (auto _ : state)
        ptz_zoom_sync();
    auto log = vcam_requests(cam.get());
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
}
BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond)->Iterations(4000); // the log keeps 10000

static void on_change(const gchar *, const gchar *, gpointer data)
{
    *static_cast<bool *>(data) = true;
}

/* From an outside write of the parameter file (replaced by rename) to the callback. */
static void BM_ParameterChangeLatency(benchmark::State &state)
{
    TempDir dir("tandemlens-bench");
    g_setenv("VD_PLATFORM_DIR", dir.path.c_str(), TRUE);
    g_autoptr(GError) error = nullptr;
    if (!params_write(dir.path, "[root.tandemlens]\nStartZoom=1\n", &error)) {
        gbench_fail(state, error->message);
        return;
    }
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
        if (!params_write(dir.path, text, &error)) {
            gbench_fail(state, error->message);
            break;
        }
        while (!seen)
            g_main_context_iteration(nullptr, TRUE);
    }
    vd_parameter_free(h);
}
BENCHMARK(BM_ParameterChangeLatency)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(10);

int main(int argc, char **argv)
{
    return gbench_main(argc, argv);
}
