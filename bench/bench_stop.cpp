/* How long a stop takes: SIGTERM to the exit of the real program on the simulated camera, with
 * the PTZ interface healthy (idle ticks) and hanging in the middle of a tick; p50, p99 and max
 * over repeated stops. Run through vcam/netns-run (port 80 and /dev/log of its own). */
#include "vcam.h"

#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

static constexpr const char *PASS = "bench-pass";

/* One start and stop; the stop's duration in milliseconds, or a negative value on failure. */
static double stop_once(const std::string &dir, bool hung)
{
    vcam_set_fault(VCAM_FAULT_NONE);
    vcam_clear_requests();
    const char *argv[] = {TANDEMLENS_BIN, nullptr};
    g_auto(GStrv) env = g_environ_setenv(g_get_environ(), "VD_PLATFORM_DIR", dir.c_str(), TRUE);
    GPid pid = 0;
    if (!g_spawn_async(nullptr, const_cast<char **>(argv), env,
                       static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &pid, nullptr))
        return -1;
    // Running once both first readings are in.
    for (int i = 0; i < 500 && vcam_requests().size() < 2; i++)
        g_usleep(10000);
    if (hung)
        vcam_set_fault(VCAM_FAULT_HANG);
    g_usleep(700000); // the next tick is under way (and hangs)
    gint64 t0 = g_get_monotonic_time();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    gint64 t1 = g_get_monotonic_time();
    g_spawn_close_pid(pid);
    vcam_set_fault(VCAM_FAULT_NONE);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? (t1 - t0) / 1000.0 : -1;
}

static void BM_Stop(benchmark::State &state)
{
    VcamConfig cfg;
    cfg.accounts.push_back({"operator", PASS, false});
    g_autoptr(GError) error = nullptr;
    if (!vcam_start(cfg, &error)) {
        state.SkipWithError(error->message);
        return;
    }
    g_autofree char *dir = g_dir_make_tmp("bench-stop-XXXXXX", nullptr);
    std::string params = std::string(dir) + "/parameters.ini";
    g_file_set_contents(
        params.c_str(),
        "[root.PTZ.Support.S2]\nAbsoluteZoom=true\n[root.tandemlens]\n"
        "StartZoom=880\nEndZoom=2900\nPTZUsername=operator\nPTZPassword=bench-pass\n",
        -1, nullptr);
    std::vector<double> times;
    for (auto _ : state) {
        double ms = stop_once(dir, state.range(0) != 0);
        if (ms < 0) {
            state.SkipWithError("the program did not start or did not exit with status 0");
            break;
        }
        state.SetIterationTime(ms / 1000);
        times.push_back(ms);
    }
    vcam_stop();
    g_remove(params.c_str());
    g_rmdir(dir);
    if (times.empty())
        return;
    std::sort(times.begin(), times.end());
    auto at = [&](double q) { return times[static_cast<size_t>(q * (times.size() - 1) + 0.5)]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = times.back();
}
BENCHMARK(BM_Stop)->ArgName("hung")->Arg(0)->Arg(1)->UseManualTime()->Iterations(20)->Unit(
    benchmark::kMillisecond);

BENCHMARK_MAIN();
