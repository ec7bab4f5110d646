/*
 * Runs a program's Google Benchmark cases after its own options: gbench_main parses and runs, and
 * gbench_fail, called from inside a benchmark, sets the flag that turns the exit status into 1.
 */
#include "gbench.h"

#include <cstdio>

namespace
{

bool failed = false; // main's thread only: benchmarks run one after the other on it

} // namespace

void gbench_fail(benchmark::State &state, const char *why)
{
    failed = true;
    fprintf(stderr, "%s\n", why);
    state.SkipWithError(why);
}

VcamPtr gbench_camera_start(benchmark::State &state)
{
    g_autoptr(GError) error = nullptr;
    VcamPtr cam = bench_camera_start({BENCH_PROGRAM_USER}, &error);
    if (!cam)
        gbench_fail(state, error->message);
    return cam;
}

int gbench_main(int argc, char **argv, std::span<const BenchOption> options)
{
    // Passing true leaves the arguments the table does not name in argv, so Google Benchmark's own
    // flags reach Initialize.
    if (!bench_options_parse(&argc, argv, options, true))
        return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return failed ? 1 : 0;
}
