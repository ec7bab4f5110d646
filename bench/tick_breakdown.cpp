/* Where an idle tick's CPU time goes at the real period: the same timed wait as the poll thread,
 * then nothing, then libcurl's two position queries alone (one handle, everything set once: the
 * least any libcurl client of these requests spends), then the program's tick. Each is measured
 * on the calling thread only (the simulated camera's threads are not counted), with its wake-ups
 * (voluntary context switches). The differences show what the wake-up, the library and the
 * program's own code each cost. Run through vcam/netns-run.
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
};

} // namespace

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

/* CPU time and wake-ups per period of the calling thread: a timed wait, then work. */
static Figures measure(int ticks, gint64 period_us, const std::function<void()> &work)
{
    work(); // first-use set-up is not an idle tick's
    gint64 cpu0 = thread_cpu_ns();
    long wake0 = thread_wakeups();
    for (int i = 0; i < ticks; i++) {
        if (period_us > 0) {
            gint64 end_time = g_get_monotonic_time() + period_us;
            g_mutex_lock(&wait_lock);
            while (g_cond_wait_until(&wait_cond, &wait_lock, end_time))
                ;
            g_mutex_unlock(&wait_lock);
        }
        work();
    }
    return {static_cast<double>(thread_cpu_ns() - cpu0) / 1e3 / ticks,
            static_cast<double>(thread_wakeups() - wake0) / ticks};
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
    const std::pair<const char *, std::function<void()>> rows[] = {
        {"wake-up only (timed wait, nothing done)", [] {}},
        {"wake-up + libcurl alone: the two queries", library_only},
        {"wake-up + the program's idle tick", ptz_zoom_sync},
    };
    for (const auto &[name, work] : rows) {
        Figures f = measure(ticks, period_us, work);
        printf("  %-44s %8.1f us %6.2f wake-ups\n", name, f.cpu_us, f.wakeups);
        fflush(stdout);
    }
    Figures hot_floor = measure(ticks * 10, 0, library_only);
    Figures hot = measure(ticks * 10, 0, ptz_zoom_sync);
    printf("\nBack to back (no wait, warm caches):\n");
    printf("  %-44s %8.1f us %6.2f wake-ups\n", "libcurl alone: the two queries", hot_floor.cpu_us,
           hot_floor.wakeups);
    printf("  %-44s %8.1f us %6.2f wake-ups\n", "the program's idle tick", hot.cpu_us, hot.wakeups);
    floor.reset();
    vcam_stop();
    return 0;
}
