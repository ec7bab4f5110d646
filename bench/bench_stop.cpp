/* How long a stop takes: SIGTERM to the exit of the real program on the simulated camera, with
 * the PTZ interface healthy (idle ticks) and hanging in the middle of a tick; p50, p99 and max
 * over repeated stops. Run through vcam/netns-run (port 80 and /dev/log of its own). */
#include "common.h"
#include "gbench.h"
#include "harness/files.h"
#include "harness/program.h"
#include "harness/stats.h"

#include <glib.h>

#include <csignal>

#include <chrono>
#include <string>
#include <vector>

/* One start and stop; the stop's duration in milliseconds, or a negative value on failure. */
static double stop_once(Vcam *cam, const std::string &dir, bool hung)
{
    vcam_set_fault(cam, VCAM_FAULT_NONE);
    vcam_clear_requests(cam);
    ProgramOptions opts;
    opts.dir = dir;
    opts.quiet = true; // running once the camera has its first readings (below)
    ChildPtr program = program_start(opts, nullptr);
    if (!program)
        return -1;
    // Running once both first readings are in.
    for (int i = 0; i < 3000 && vcam_requests(cam).size() < 2; i++)
        g_usleep(10000);
    if (hung)
        vcam_set_fault(cam, VCAM_FAULT_HANG);
    // In the ticks: a tick's request hangs, or a tick's two queries followed the first readings.
    auto in_ticks = [cam, hung] {
        return hung ? vcam_hung_replies(cam) > 0 : vcam_requests(cam).size() >= 4;
    };
    for (int i = 0; i < 3000 && !in_ticks(); i++)
        g_usleep(10000);
    if (!in_ticks())
        return -1;
    int status = -1;
    gint64 us = child_stop(program.get(), SIGTERM, std::chrono::seconds(30), &status);
    vcam_set_fault(cam, VCAM_FAULT_NONE);
    return us >= 0 && status == 0 ? static_cast<double>(us) / 1000.0 : -1;
}

static void BM_Stop(benchmark::State &state)
{
    VcamPtr cam = gbench_camera_start(state);
    if (!cam)
        return;
    g_autoptr(GError) error = nullptr;
    TempDir dir("bench-stop");
    if (!bench_store_write(dir.path, &error)) {
        gbench_fail(state, error->message);
        return;
    }
    std::vector<double> times;
    for (auto _ : state) {
        double ms = stop_once(cam.get(), dir.path, state.range(0) != 0);
        if (ms < 0) {
            gbench_fail(state, "the program did not start or did not exit with status 0");
            break;
        }
        state.SetIterationTime(ms / 1000);
        times.push_back(ms);
    }
    if (times.empty())
        return;
    Percentiles p = stats_percentiles(times);
    state.counters["p50_ms"] = p.p50;
    state.counters["p99_ms"] = p.p99;
    state.counters["max_ms"] = p.max;
}
BENCHMARK(BM_Stop)->ArgName("hung")->Arg(0)->Arg(1)->UseManualTime()->Iterations(20)->Unit(
    benchmark::kMillisecond);

int main(int argc, char **argv)
{
    return gbench_main(argc, argv);
}
