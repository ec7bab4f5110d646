/* The Google Benchmark programs' entry: their own options first (options.h), the rest Google
 * Benchmark's; a benchmark that could not run is reported and makes the exit status 1. */
#ifndef BENCH_GBENCH_H
#define BENCH_GBENCH_H

#include "common.h"
#include "options.h"

#include <benchmark/benchmark.h>

#include <span>

/* Marks the run failed and the benchmark skipped, saying why. */
void gbench_fail(benchmark::State &state, const char *why);

/* The camera with the program's account; NULL, with the run marked failed, when it does not
 * come up. */
VcamPtr gbench_camera_start(benchmark::State &state);

/* Parses options, runs the benchmarks; 0, 1 when one failed, 2 for a wrong command line. */
int gbench_main(int argc, char **argv, std::span<const BenchOption> options = {});

#endif
