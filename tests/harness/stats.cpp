/*
 * Computes nearest-rank percentiles. Each entry point sorts its own copy of the samples, then rank
 * reads one sample from the sorted copy.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>

namespace
{

double rank(const std::vector<double> &sorted, double q)
{
    // i is ceil(q·n), counted from one. For n = 10 and q = 0.5, i is 5 and the index is 4. q = 0
    // gives i = 0, which is kept at index 0 rather than wrapping below zero.
    size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, i == 0 ? 0 : i - 1)];
}

} // namespace

Percentiles stats_percentiles(std::vector<double> v)
{
    Percentiles p;
    p.n = v.size();
    if (v.empty())
        return p;
    std::sort(v.begin(), v.end());
    p.p50 = rank(v, 0.5);
    p.p90 = rank(v, 0.9);
    p.p99 = rank(v, 0.99);
    p.max = v.back();
    return p;
}

double stats_percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return rank(v, q);
}
