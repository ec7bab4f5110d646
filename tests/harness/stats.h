/* Percentiles, one definition for every figure: the nearest rank (the smallest sample with at
 * least the share q of the samples at or below it). */
#ifndef HARNESS_STATS_H
#define HARNESS_STATS_H

#include <cstddef>
#include <vector>

struct Percentiles {
    size_t n = 0;
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

/* All zero for no samples. */
Percentiles stats_percentiles(std::vector<double> samples);
/* One of them, q in [0, 1]; 0 for no samples. */
double stats_percentile(std::vector<double> samples, double q);

#endif
