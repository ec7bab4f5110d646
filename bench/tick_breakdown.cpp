/* Where an idle tick's CPU time goes at the real period: the same timed wait as the poll thread,
 * then nothing, then libcurl's two position queries alone (one handle, everything set once: the
 * least any libcurl client of these requests spends), then the program's tick. Each is measured
 * on the calling thread only (the simulated camera's threads are not counted), with its wake-ups
 * (voluntary context switches) and heap allocations. The differences show what the wake-up, the
 * library and the program's own code each cost. Run through vcam/netns-run.
 *
 *   bench_tick [--ticks N] [--period-ms MS]
 */
#include "ptz.h"
#include "ptz_private.h"
#include "vcam.h"

#include <curl/curl.h>
#include <glib.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr const char *PASSWORD = "bench-pass";
constexpr const char *QUERY_1 = "http://127.0.0.1:80/vorda-cgi/com/ptz.cgi?query=position&camera=1";
constexpr const char *QUERY_2 = "http://127.0.0.1:80/vorda-cgi/com/ptz.cgi?query=position&camera=2";

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};

struct Figures {
    double cpu_us = 0;
    double wakeups = 0;
    double allocations = 0;
};

} // namespace

/* Allocations of the calling thread, counted by taking the allocator's entry points over. */
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
static thread_local long allocations = 0;

extern "C" void *malloc(size_t n)
{
    allocations++;
    return __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t size)
{
    allocations++;
    return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t n)
{
    allocations++;
    return __libc_realloc(p, n);
}

static GMutex wait_lock;
static GCond wait_cond; // never signalled: every wait ends at its deadline, as an idle tick's

static gint64 thread_cpu_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<gint64>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

static long thread_wakeups()
{
    struct rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

struct Row {
    const char *name;
    std::function<void()> work;
    Figures sum;
};

/* CPU time, wake-ups and allocations per period of the calling thread: a timed wait, then one
 * row's work. The rows take turns, so that the machine's other load falls on all alike. */
static void measure(int ticks, gint64 period_us, std::vector<Row> &rows)
{
    for (auto &row : rows)
        row.work(); // first-use set-up is not an idle tick's
    for (int i = 0; i < ticks; i++) {
        for (auto &row : rows) {
            gint64 cpu0 = thread_cpu_ns(); // the wait's own cost is part of every tick
            long wake0 = thread_wakeups();
            long alloc0 = allocations;
            if (period_us > 0) {
                gint64 end_time = g_get_monotonic_time() + period_us;
                g_mutex_lock(&wait_lock);
                while (g_cond_wait_until(&wait_cond, &wait_lock, end_time))
                    ;
                g_mutex_unlock(&wait_lock);
            }
            row.work();
            row.sum.cpu_us += static_cast<double>(thread_cpu_ns() - cpu0) / 1e3 / ticks;
            row.sum.wakeups += static_cast<double>(thread_wakeups() - wake0) / ticks;
            row.sum.allocations += static_cast<double>(allocations - alloc0) / ticks;
        }
    }
}

static void print_rows(const std::vector<Row> &rows)
{
    for (const auto &row : rows)
        printf("  %-44s %8.1f us %6.2f wake-ups %6.1f allocations\n", row.name, row.sum.cpu_us,
               row.sum.wakeups, row.sum.allocations);
    fflush(stdout);
}

static size_t discard(char *, size_t size, size_t n, void *)
{
    return size * n;
}

int main(int argc, char **argv)
{
    int ticks = 40;
    gint64 period_us = 500000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--ticks") == 0)
            ticks = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--period-ms") == 0)
            period_us = atoi(argv[i + 1]) * 1000;
    }
    if (ticks <= 0) {
        fprintf(stderr, "usage: bench_tick [--ticks N] [--period-ms MS]\n");
        return 2;
    }

    VcamConfig cfg;
    cfg.accounts.push_back({"operator", PASSWORD, false});
    g_autoptr(GError) error = nullptr;
    if (!vcam_start(cfg, &error)) {
        fprintf(stderr, "bench_tick: %s (run through vcam/netns-run)\n", error->message);
        return 1;
    }
    vcam_set_zoom(1, 1500);
    vcam_set_zoom(2, ptz_map_zoom(1500, 880, 2900));

    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::unique_ptr<CURL, CurlDeleter> floor(curl_easy_init());
    CURL *c = floor.get();
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_USERNAME, "operator");
    curl_easy_setopt(c, CURLOPT_PASSWORD, PASSWORD);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    auto library_only = [c] {
        curl_easy_setopt(c, CURLOPT_URL, QUERY_1);
        curl_easy_perform(c);
        curl_easy_setopt(c, CURLOPT_URL, QUERY_2);
        curl_easy_perform(c);
    };

    ptz_set_username("operator");
    ptz_set_password(PASSWORD);
    ptz_init();

    printf("CPU time and wake-ups per tick of the calling thread, %d ticks each, "
           "%.0f ms period\n\n",
           ticks, static_cast<double>(period_us) / 1000);
    std::vector<Row> rows = {
        {"wake-up only (timed wait, nothing done)", [] {}, {}},
        {"wake-up + libcurl alone: the two queries", library_only, {}},
        {"wake-up + the program's idle tick", ptz_zoom_sync, {}},
    };
    measure(ticks, period_us, rows);
    print_rows(rows);
    std::vector<Row> hot = {
        {"libcurl alone: the two queries", library_only, {}},
        {"the program's idle tick", ptz_zoom_sync, {}},
    };
    measure(ticks * 10, 0, hot);
    printf("\nBack to back (no wait, warm caches):\n");
    print_rows(hot);
    floor.reset();
    vcam_stop();
    return 0;
}
