/* Figures for the program's settings interface under load, against the real program on the
 * simulated camera: 50 clients of settings/get and settings/set at once (requests/s, latency,
 * memory, whether the store stayed valid and the last write holds), memory over 100,000
 * connections, and memory while a client sends 256 MiB chunked. Run through vcam/netns-run;
 * --duration=S shortens the load (60 s by default). */
#include "common.h"
#include "gbench.h"
#include "harness/files.h"
#include "harness/proc.h"
#include "harness/program.h"
#include "harness/stats.h"

#include <curl/curl.h>
#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Set by --duration through main's option table; BM_SettingsLoad sleeps this long while its
// clients run.
double load_seconds = 60;

// store_valid expects these credentials in the store that bench_store_write prepares.
const std::string PTZ_USER = BENCH_PROGRAM_USER, PTZ_PASS = BENCH_PASSWORD;

/* The camera and the program on it with a fresh state folder; the program stopped and the
 * folder removed at the end of the scope. */
struct Program {
    VcamPtr cam;
    TempDir dir{"tandemlens-bench"};
    // Built from dir.path, so dir must stay declared before socket: members are initialised in
    // declaration order.
    std::string socket = dir.path + "/http/tandemlens.sock";
    ChildPtr child;

    // The destructor body runs before the members are destroyed, so the program is stopped before
    // its folder is removed and before the camera goes.
    ~Program()
    {
        if (child)
            child_stop(child.get(), SIGTERM, std::chrono::seconds(30));
    }

    // Each call measures the running program again; nothing is cached.
    long rss_kb() const { return proc_memory(child_pid(child.get())).rss_kb; }
    long anon_kb() const { return proc_memory(child_pid(child.get())).anon_kb; }
    std::string store() const { return file_read(dir.file("parameters.ini")); }
};

struct Reply {
    long status = 0;
    std::string body;
};

// libcurl's write callback; returning the full byte count tells curl every byte was taken.
size_t collect(char *data, size_t size, size_t n, void *out)
{
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

// One request over the program's Unix socket, reusing handle c; the host name only fills the URL.
// status stays 0 when the transfer fails, so callers that test for 200 count a failure.
Reply get(CURL *c, const std::string &socket, const std::string &path_and_query)
{
    Reply r;
    curl_easy_setopt(c, CURLOPT_URL, ("http://localhost" + path_and_query).c_str());
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    // No request takes longer than 30 s, so a stalled program cannot hang a client for good.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    if (curl_easy_perform(c) == CURLE_OK)
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
}

/* Waits until the program answers settings/get. */
bool ready(const Program &p)
{
    CURL *c = curl_easy_init();
    bool ok = false;
    // Up to 200 tries 50 ms apart, about 10 s, before giving up.
    for (int i = 0; i < 200 && !ok; i++) {
        ok = get(c, p.socket, "/local/tandemlens/settings/get").status == 200;
        if (!ok)
            g_usleep(50000);
    }
    curl_easy_cleanup(c);
    return ok;
}

/* The camera, then the program with its store, answering; false, with the run marked failed,
 * when one of them is not. */
bool program_up(benchmark::State &state, Program &p)
{
    // The steps run in order, and the first failure marks the run failed and stops the rest.
    p.cam = gbench_camera_start(state);
    if (!p.cam)
        return false;
    g_autoptr(GError) error = nullptr;
    if (!bench_store_write(p.dir.path, &error)) {
        gbench_fail(state, error->message);
        return false;
    }
    ProgramOptions opts;
    opts.dir = p.dir.path;
    opts.quiet = true; // ready once it answers (below)
    p.child = program_start(opts, &error);
    if (!p.child) {
        gbench_fail(state, error->message);
        return false;
    }
    if (ready(p))
        return true;
    gbench_fail(state, "the program did not answer");
    return false;
}

/* The store as the parameter service keeps it: all four settings, the zoom a number. */
bool store_valid(const std::string &text, std::string *start_zoom)
{
    // Each key must start a line, after a newline; the 11 skipped characters are "\nStartZoom="
    // itself, so "\nStartZoom=1234\n" gives "1234". A value without a newline after it runs to the
    // end of the text.
    size_t at = text.find("\nStartZoom=");
    if (at == std::string::npos || text.find("\nEndZoom=2900\n") == std::string::npos ||
        text.find("\nPTZUsername=" + PTZ_USER + "\n") == std::string::npos ||
        text.find("\nPTZPassword=" + PTZ_PASS + "\n") == std::string::npos)
        return false;
    size_t end = text.find('\n', at + 1);
    *start_zoom = text.substr(at + 11, end - at - 11);
    return !start_zoom->empty() && start_zoom->find_first_not_of("0123456789") == std::string::npos;
}

constexpr int CLIENTS = 50;

/* What the clients of a load share. */
struct Load {
    // Each client writes only its own slot of latencies and last_written, so those vectors need no
    // lock; shared counts and the stop flag are atomic.
    std::atomic<bool> stop = false;
    std::atomic<long> failed = 0, invalid_reads = 0, requests = 0;
    std::vector<std::vector<double>> latencies = std::vector<std::vector<double>>(CLIENTS);
    std::vector<std::string> last_written = std::vector<std::string>(CLIENTS);
};

/* Client n: settings/get and settings/set by turns until the load stops. */
void load_client(const Program &p, Load &load, int n)
{
    CURL *c = curl_easy_init();
    for (int i = 0; !load.stop; i++) {
        // Client n's values lie in 1000 + n·100 .. +99, ranges that do not overlap for 50 clients,
        // so a stored value shows which client wrote it.
        std::string value = std::to_string(1000 + n * 100 + i % 100);
        // Even turns read, odd turns write.
        bool set = i % 2 == 1;
        gint64 t = g_get_monotonic_time();
        Reply r =
            set ? get(c, p.socket, "/local/tandemlens/settings/set?param=StartZoom&value=" + value)
                : get(c, p.socket, "/local/tandemlens/settings/get");
        load.latencies[n].push_back(static_cast<double>(g_get_monotonic_time() - t) / 1000.0);
        load.requests++;
        // A reply counts only with status 200 and the expected marker in its body.
        bool ok =
            r.status == 200 && r.body.find(set ? "<success/>" : "</settings>") != std::string::npos;
        if (!ok)
            load.failed++;
        else if (set)
            load.last_written[n] = value;
    }
    curl_easy_cleanup(c);
}

/* The last write of some client is the one in force, in the store and in the program. */
bool last_write_in_force(const Program &p, const Load &load)
{
    // Clients with no successful write leave an empty string here, which never matches, because
    // store_valid only accepts non-empty digits.
    std::set<std::string> lasts(load.last_written.begin(), load.last_written.end());
    std::string stored;
    bool valid = store_valid(p.store(), &stored);
    CURL *c = curl_easy_init();
    Reply now = get(c, p.socket, "/local/tandemlens/settings/get");
    curl_easy_cleanup(c);
    // The stored zoom must be one client's last successful write, and the live settings/get must
    // report the same value.
    return valid && lasts.count(stored) == 1 &&
           now.body.find("name='StartZoom' value='" + stored + "'") != std::string::npos;
}

void BM_SettingsLoad(benchmark::State &state)
{
    Program p;
    if (!program_up(state, p))
        return;
    for (auto _ : state) {
        long rss_before = p.rss_kb(), anon_before = p.anon_kb();
        Load load;
        std::vector<std::thread> clients;
        gint64 start = g_get_monotonic_time();
        for (int n = 0; n < CLIENTS; n++)
            clients.emplace_back(load_client, std::cref(p), std::ref(load), n);
        // Checks the store file every 10 ms during the load, counting reads that store_valid
        // rejects.
        std::thread watcher([&] {
            std::string zoom;
            while (!load.stop) {
                if (!store_valid(p.store(), &zoom))
                    load.invalid_reads++;
                g_usleep(10000);
            }
        });
        g_usleep(static_cast<gulong>(load_seconds * G_USEC_PER_SEC));
        // Clients finish their current request, at most the 30 s time-out, before they join.
        load.stop = true;
        for (auto &t : clients)
            t.join();
        watcher.join();
        // The time includes joining, so requests/s covers every request counted.
        double seconds = static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
        state.SetIterationTime(seconds);

        std::vector<double> all;
        for (auto &v : load.latencies)
            all.insert(all.end(), v.begin(), v.end());
        state.counters["clients"] = CLIENTS;
        state.counters["requests"] = static_cast<double>(load.requests);
        state.counters["requests/s"] = static_cast<double>(load.requests) / seconds;
        state.counters["p50_ms"] = stats_percentile(all, 0.50);
        state.counters["p99_ms"] = stats_percentile(all, 0.99);
        state.counters["failed"] = static_cast<double>(load.failed);
        state.counters["store_invalid_reads"] = static_cast<double>(load.invalid_reads);
        // The result is recorded as 1 or 0.
        state.counters["last_write_in_force"] = last_write_in_force(p, load);
        state.counters["rss_before_kB"] = static_cast<double>(rss_before);
        state.counters["rss_after_kB"] = static_cast<double>(p.rss_kb());
        state.counters["anon_before_kB"] = static_cast<double>(anon_before);
        state.counters["anon_after_kB"] = static_cast<double>(p.anon_kb());
    }
}
// UseManualTime makes the reported time the one given to SetIterationTime.
BENCHMARK(BM_SettingsLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Connects to a Unix socket path, cut to fit sun_path; returns -1 when the connect fails.
int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* One connection: a settings/get, or (idle) closed at once by the client. False on failure. */
bool one_connection(const std::string &socket, bool idle)
{
    int fd = connect_to(socket);
    if (fd < 0)
        return false;
    bool ok = true;
    if (!idle) {
        const char req[] = "GET /local/tandemlens/settings/get HTTP/1.1\r\nHost: x\r\n\r\n";
        // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE.
        ok = send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1);
        std::string reply;
        char buf[4096];
        ssize_t n;
        // Reads until the program closes the connection, so a reply counts only once the program
        // has closed it.
        while (ok && (n = recv(fd, buf, sizeof buf, 0)) > 0)
            reply.append(buf, static_cast<size_t>(n));
        ok = ok && reply.starts_with("HTTP/1.1 200");
    }
    close(fd);
    return ok;
}

void BM_ManyConnections(benchmark::State &state)
{
    constexpr int CONNECTIONS = 100000;
    Program p;
    if (!program_up(state, p))
        return;
    // Warm-up connections, half idle and half with a request, before the memory baseline.
    for (int i = 0; i < 2000; i++) // the allocator's pools settle first
        one_connection(p.socket, i % 2 == 1);
    g_usleep(200000);
    long anon_before = p.anon_kb();
    long failed = 0;
    for (auto _ : state) {
        // Odd connections are idle and even ones make a request, so half of the 100,000 send
        // nothing.
        for (int i = 0; i < CONNECTIONS; i++)
            failed += !one_connection(p.socket, i % 2 == 1);
    }
    g_usleep(200000); // the last closes reach the program
    state.counters["connections"] = CONNECTIONS;
    state.counters["half_closed_idle"] = 1;
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["anon_before_kB"] = static_cast<double>(anon_before);
    state.counters["anon_after_kB"] = static_cast<double>(p.anon_kb());
    // Anonymous memory is read again here, separately from anon_after_kB.
    state.counters["anon_growth_kB"] = static_cast<double>(p.anon_kb() - anon_before);
}
BENCHMARK(BM_ManyConnections)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ChunkedFlood(benchmark::State &state)
{
    // 256 MiB in 1 MiB chunks: 256 sends.
    constexpr size_t TOTAL = size_t{256} << 20, CHUNK = size_t{1} << 20;
    Program p;
    if (!program_up(state, p))
        return;
    long rss_before = p.rss_kb();
    size_t sent = 0;
    std::string reply;
    for (auto _ : state) {
        int fd = connect_to(p.socket);
        std::string head = "POST /local/tandemlens/settings/set HTTP/1.1\r\nHost: x\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n";
        send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        // The chunk size line is hexadecimal: 0x100000 is 1,048,576, exactly CHUNK.
        std::string chunk = "100000\r\n" + std::string(CHUNK, 'a') + "\r\n";
        for (size_t i = 0; i < TOTAL / CHUNK; i++) {
            // Stops at the first send that fails or takes nothing, e.g. once the program has
            // closed the connection; sent also counts the framing bytes.
            ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        char buf[4096];
        ssize_t n;
        // Whatever the program answered is read until it closes; got_413 tests its status line.
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            reply.append(buf, static_cast<size_t>(n));
        close(fd);
    }
    g_usleep(200000);
    long rss_after = p.rss_kb();
    state.counters["offered_MiB"] = static_cast<double>(TOTAL >> 20);
    // Bytes the socket took, shifted down to kB.
    state.counters["taken_kB"] = static_cast<double>(sent >> 10);
    state.counters["got_413"] = reply.starts_with("HTTP/1.1 413");
    state.counters["rss_before_kB"] = static_cast<double>(rss_before);
    state.counters["rss_after_kB"] = static_cast<double>(rss_after);
    state.counters["rss_growth_kB"] = static_cast<double>(rss_after - rss_before);
}
BENCHMARK(BM_ChunkedFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    const BenchOption options[] = {{"--duration", "S", BENCH_OPTION_NUMBER, &load_seconds}};
    // libcurl's global set-up must run once before any handle is made, ahead of the client
    // threads.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int status = gbench_main(argc, argv, options);
    curl_global_cleanup();
    return status;
}
