/* End-to-end figures: the real program at its real period on the simulated camera, side by side
 * with the shell loop an integrator would write instead, and a soak of a short-period build.
 *
 *   bench_e2e [--duration S] [--program PATH] [--loop PATH] [--out DIR]
 *   bench_e2e --soak [--ticks N] [--program PATH] [--out DIR]
 *
 * The figures come from the outside only: CPU time and memory from /proc, requests, connections,
 * 401s and the follow latency from the camera's request log, start-up and stop from the program's
 * output and its exit. Runs in a private network namespace (vcam/netns-run), where 127.0.0.1:80 is
 * the camera's.
 *
 * Phases: both clients idle side by side for the duration; then the program alone follows visual
 * zoom moves made at random moments through the PTZ interface (the loop would command the thermal
 * zoom too, and the two would share the moves); then the program is started and stopped, idle and
 * while the interface hangs.
 */
#include "ptz_private.h"
#include "vcam.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <json-glib/json-glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// Passed to posix_spawn, so children inherit the variables this process sets with g_setenv, such
// as PTZ_USER and VD_PLATFORM_DIR.
extern char **environ;

namespace
{

// One account per client, all with PASSWORD, so the request log tells the program, the shell loop
// and the mover apart by user.
constexpr const char *PROGRAM_USER = "operator";
constexpr const char *LOOP_USER = "looper";
constexpr const char *MOVER_USER = "mover";
constexpr const char *PASSWORD = "bench-pass";
// The output text whose first appearance marks the program as started; start-up time runs from the
// spawn to the read that brings it.
constexpr const char *READY_LINE = "Initializing PTZ library";
// The zoom window written to the parameter store; run_moves draws visual zooms inside it and maps
// them to thermal zooms through ptz_map_zoom with the same bounds.
constexpr int START_ZOOM = 880;
constexpr int END_ZOOM = 2900;
constexpr const char *PTZ_URL = "http://127.0.0.1:80/vorda-cgi/com/ptz.cgi";

/* A child process whose standard output and error are read, as they arrive, on a thread. */
struct Child {
    pid_t pid = -1;
    // Set for a child spawned as leader of its own process group, so signals go to -pid and reach
    // every process in that group.
    bool own_group = false;
    std::thread reader;
    std::mutex lock;
    std::condition_variable changed;
    // Everything the child wrote to standard output and error so far; out, eof and ready_us are
    // guarded by lock, and changed is notified after each update.
    std::string out;
    bool eof = false;
    gint64 spawned_us = 0; // monotonic
    gint64 ready_us = 0;   // when the first readings' line arrived; 0 before
};

struct ChildDeleter {
    // Reached when a ChildPtr is dropped with the child still running. Killing and reaping first
    // lets the pipe's write end close, so the reader sees end of file and the join returns.
    void operator()(Child *c) const
    {
        if (c->pid > 0) {
            kill(c->own_group ? -c->pid : c->pid, SIGKILL);
            waitpid(c->pid, nullptr, 0);
        }
        if (c->reader.joinable())
            c->reader.join();
        delete c;
    }
};
using ChildPtr = std::unique_ptr<Child, ChildDeleter>;

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};

// Counters read from /proc per thread name; run_side_by_side keeps their differences over the
// measured run.
struct ThreadFigures {
    gint64 cpu_ns = 0;
    gint64 wakeups = 0; // voluntary context switches
    gint64 preempted = 0;
};

struct Memory {
    long anon_kb = 0;
    long rss_kb = 0;
};

// A client's share of the request log; log_client decides which requests belong to it.
struct ClientFigures {
    guint ticks = 0;
    guint requests = 0;
    guint connections = 0;
    guint unauthorized = 0;
};

// Nearest-rank percentiles of n samples in ms; all zero when n is 0.
struct Percentiles {
    size_t n = 0;
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

struct Options {
    double duration_s = 120;
    std::string program = "build/tandemlens";
    std::string loop = "bench/shell-loop.sh";
    std::string out = "build/artifacts";
    bool soak = false;
    long ticks = 100000;
};

} // namespace

// The temporary folder that holds parameters.ini and is exported as VD_PLATFORM_DIR for the
// program.
static std::string state_dir;

/* ---- Children ---- */

static ChildPtr child_spawn(const std::vector<std::string> &argv, bool own_group)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the dup2 copies on descriptors 1 and 2
    // do not carry the flag, so only they survive the exec.
    if (pipe2(fds, O_CLOEXEC) != 0)
        g_error("pipe: %s", g_strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so a child never waits on the bench's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child leader of a new group whose id equals its pid, which is what
        // kill(-pid) relies on.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    ChildPtr c(new Child);
    c->own_group = own_group;
    // Taken before the spawn, so the start-up time includes the exec itself.
    c->spawned_us = g_get_monotonic_time();
    int rc = posix_spawn(&c->pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's copy of the write end must be closed, or the reader would never see end of file
    // after the child exits.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        c->pid = -1;
        g_error("cannot start %s: %s", argv[0].c_str(), g_strerror(rc));
    }
    Child *raw = c.get();
    int in = fds[0];
    // The thread keeps a raw pointer; it stays valid because both the deleter and child_stop join
    // the thread before the Child is freed.
    c->reader = std::thread([raw, in] {
        char buf[4096];
        for (;;) {
            ssize_t n = read(in, buf, sizeof buf);
            // Taken before locking, so ready_us is when the read returned, not when the lock was
            // won.
            gint64 now = g_get_monotonic_time();
            std::lock_guard<std::mutex> g(raw->lock);
            if (n <= 0) {
                raw->eof = true;
                raw->changed.notify_all();
                close(in);
                return;
            }
            raw->out.append(buf, static_cast<size_t>(n));
            // Searching all of out, not just this chunk, finds the line even when it arrives split
            // across two reads.
            if (raw->ready_us == 0 && raw->out.find(READY_LINE) != std::string::npos)
                raw->ready_us = now;
            raw->changed.notify_all();
        }
    });
    return c;
}

static bool child_wait_ready(Child &c, double timeout_s)
{
    std::unique_lock<std::mutex> g(c.lock);
    // Wakes on each notify. The final check makes a time-out, or an end of output before the ready
    // line, return false.
    return c.changed.wait_for(g, std::chrono::duration<double>(timeout_s), [&] {
        return c.ready_us != 0 || c.eof;
    }) && c.ready_us != 0;
}

/* Sends sig and waits for the exit; the time from the signal to the exit in µs, -1 past the
 * time-out (the child is then killed). */
static gint64 child_stop(Child &c, int sig, double timeout_s)
{
    // A pidfd turns readable when the process exits, so poll can wait for the exit with a time-out
    // while leaving the reaping to waitpid.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
    gint64 t0 = g_get_monotonic_time();
    kill(c.own_group ? -c.pid : c.pid, sig);
    struct pollfd p = {pidfd, POLLIN, 0};
    // Without a pidfd the stop counts as unfinished, and the child is killed below.
    bool exited = pidfd >= 0 && poll(&p, 1, static_cast<int>(timeout_s * 1000)) == 1;
    gint64 t1 = g_get_monotonic_time();
    if (pidfd >= 0)
        close(pidfd);
    if (!exited)
        kill(c.own_group ? -c.pid : c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    // Marks the child reaped, so the deleter neither signals nor waits for it again.
    c.pid = -1;
    if (c.reader.joinable())
        c.reader.join();
    return exited ? t1 - t0 : -1;
}

/* ---- /proc ---- */

static std::string read_text(const std::string &path)
{
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
        return "";
    return text;
}

static long status_field(const std::string &status, const char *name)
{
    // The name must follow a newline and precede a colon, so one field name cannot match inside
    // another. Callers prepend "\n" so the first line can match too; an absent field gives 0.
    size_t at = status.find(std::string("\n") + name + ":");
    if (at == std::string::npos)
        return 0;
    // Skips the name, newline and colon. strtol skips the whitespace before the number and stops
    // at " kB", so "\nVmRSS:\t  5120 kB" gives 5120.
    return strtol(status.c_str() + at + strlen(name) + 2, nullptr, 10);
}

/* Every thread's CPU time (ns, from the scheduler) and wake-ups, by thread name. */
static std::map<std::string, ThreadFigures> proc_threads(pid_t pid)
{
    std::map<std::string, ThreadFigures> out;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    g_autoptr(GDir) dir = g_dir_open(task.c_str(), 0, nullptr);
    if (dir == nullptr)
        return out;
    while (const char *tid = g_dir_read_name(dir)) {
        std::string base = task + "/" + tid;
        std::string name = read_text(base + "/comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        std::string status = "\n" + read_text(base + "/status");
        // Threads that share a name are summed into one entry.
        ThreadFigures &f = out[name];
        // The first number in schedstat is the thread's time on the CPU, in ns.
        f.cpu_ns += strtoll(read_text(base + "/schedstat").c_str(), nullptr, 10);
        f.wakeups += status_field(status, "voluntary_ctxt_switches");
        f.preempted += status_field(status, "nonvoluntary_ctxt_switches");
    }
    return out;
}

static ThreadFigures sum_threads(const std::map<std::string, ThreadFigures> &threads)
{
    ThreadFigures s;
    for (const auto &[name, f] : threads) {
        s.cpu_ns += f.cpu_ns;
        s.wakeups += f.wakeups;
        s.preempted += f.preempted;
    }
    return s;
}

/* A process's own CPU time and that of its children it waited for, in ns. */
static gint64 proc_cpu_with_children_ns(pid_t pid)
{
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The last ')' ends the command name, which may itself hold spaces or parentheses; the state
    // field starts two characters after it.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return 0;
    std::istringstream in(stat.substr(close_paren + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(in), {}};
    // Fields 14 to 17 of the line (utime, stime, cutime, cstime); here counted from field 3.
    long long ticks = 0;
    for (size_t i = 11; i <= 14 && i < fields.size(); i++)
        ticks += strtoll(fields[i].c_str(), nullptr, 10);
    // Converts clock ticks to ns; at 100 ticks per second each tick is 10,000,000 ns.
    return ticks * (1000000000LL / sysconf(_SC_CLK_TCK));
}

static Memory proc_memory(pid_t pid)
{
    // RssAnon and VmRSS in kB; each is 0 if the field is missing or the process is gone.
    std::string status = "\n" + read_text("/proc/" + std::to_string(pid) + "/status");
    return {status_field(status, "RssAnon"), status_field(status, "VmRSS")};
}

static long proc_fds(pid_t pid)
{
    g_autoptr(GDir) dir = g_dir_open(("/proc/" + std::to_string(pid) + "/fd").c_str(), 0, nullptr);
    long n = 0;
    // Each entry of /proc/PID/fd is one open descriptor; the count is 0 if the folder cannot be
    // opened.
    while (dir != nullptr && g_dir_read_name(dir) != nullptr)
        n++;
    return n;
}

/* ---- The camera's request log ---- */

static bool is_position_query(const VcamRequest &r, int channel)
{
    return r.query == "query=position&camera=" + std::to_string(channel);
}

static bool is_command(const VcamRequest &r, int channel)
{
    return g_str_has_prefix(r.query.c_str(), "zoom=") &&
           g_str_has_suffix(r.query.c_str(), ("&camera=" + std::to_string(channel)).c_str());
}

/* A challenge carries no user: requests belong to the client whose account used their
 * connection. */
static ClientFigures log_client(const std::vector<VcamRequest> &log, const char *user)
{
    // A connection is identified by its client port; this collects every one on which the user
    // authenticated at least once.
    std::set<guint> ports;
    for (const auto &r : log)
        if (r.user == user)
            ports.insert(r.client_port);
    ClientFigures f;
    f.connections = static_cast<guint>(ports.size());
    for (const auto &r : log) {
        // Requests on those connections count for the client even when they carry no user, such as
        // the 401 challenges that precede authentication.
        if (ports.count(r.client_port) == 0)
            continue;
        f.requests++;
        f.unauthorized += r.status == 401;
        // A tick is a successful position query on channel 1 made under the user's own account.
        f.ticks += r.user == user && r.status == 200 && is_position_query(r, 1);
    }
    return f;
}

/* ---- Figures ---- */

static Percentiles percentiles(std::vector<double> v)
{
    Percentiles p;
    p.n = v.size();
    if (v.empty())
        return p;
    std::sort(v.begin(), v.end());
    auto rank = [&](double q) {
        // Nearest rank: the ceil(q*n)-th smallest value. With 10 samples, p50 is the 5th, p90 the
        // 9th and p99 the 10th.
        size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
        // The rank is turned into an index and capped at the last element.
        return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
    };
    p.p50 = rank(0.5);
    p.p90 = rank(0.9);
    p.p99 = rank(0.99);
    p.max = v.back();
    return p;
}

static std::string format_percentiles(const Percentiles &p)
{
    g_autofree char *text =
        g_strdup_printf("%.0f / %.0f / %.0f / %.0f ms (n=%zu)", p.p50, p.p90, p.p99, p.max, p.n);
    return text;
}

static void json_percentiles(JsonBuilder *b, const char *name, const Percentiles &p)
{
    json_builder_set_member_name(b, name);
    json_builder_begin_object(b);
    const std::pair<const char *, double> items[] = {
        {"p50_ms", p.p50}, {"p90_ms", p.p90}, {"p99_ms", p.p99}, {"max_ms", p.max}};
    for (const auto &[key, value] : items) {
        json_builder_set_member_name(b, key);
        json_builder_add_double_value(b, value);
    }
    json_builder_set_member_name(b, "samples");
    json_builder_add_int_value(b, static_cast<gint64>(p.n));
    json_builder_end_object(b);
}

static void json_number(JsonBuilder *b, const char *name, double value)
{
    json_builder_set_member_name(b, name);
    json_builder_add_double_value(b, value);
}

static void write_json(const std::string &path, JsonBuilder *b)
{
    g_autoptr(JsonGenerator) gen = json_generator_new();
    g_autoptr(JsonNode) root = json_builder_get_root(b);
    json_generator_set_root(gen, root);
    json_generator_set_pretty(gen, TRUE);
    g_autoptr(GError) error = nullptr;
    if (!json_generator_to_file(gen, path.c_str(), &error))
        g_printerr("bench_e2e: %s\n", error->message);
}

/* ---- Set-up ---- */

static void write_parameters(const std::string &dir)
{
    // Writes two groups. One sets AbsoluteZoom for S2, and the tandemlens group carries the bench
    // zoom window and the account the program uses for PTZ requests.
    std::string text = "[root.PTZ.Support.S2]\nAbsoluteZoom=true\n\n[root.tandemlens]\nStartZoom=" +
                       std::to_string(START_ZOOM) + "\nEndZoom=" + std::to_string(END_ZOOM) +
                       "\nPTZUsername=" + PROGRAM_USER + "\nPTZPassword=" + PASSWORD + "\n";
    g_autofree char *path = g_build_filename(dir.c_str(), "parameters.ini", nullptr);
    g_file_set_contents(path, text.c_str(), -1, nullptr);
}

static void camera_start()
{
    VcamConfig cfg;
    for (const char *user : {PROGRAM_USER, LOOP_USER, MOVER_USER})
        cfg.accounts.push_back({user, PASSWORD, false});
    g_autoptr(GError) error = nullptr;
    // g_error ends the bench; the camera needs a port 80 of its own, which netns-run provides.
    if (!vcam_start(cfg, &error))
        g_error("camera: %s (run through vcam/netns-run)", error->message);
    // The thermal channel starts at the zoom ptz_map_zoom gives for the visual one, so no follow
    // is pending when the clients start.
    vcam_set_zoom(1, 1500);
    vcam_set_zoom(2, ptz_map_zoom(1500, START_ZOOM, END_ZOOM));
}

static ChildPtr program_start(const Options &o)
{
    // The program stays in the bench's process group; only the shell loop gets a group of its own.
    ChildPtr c = child_spawn({o.program}, false);
    // On failure the bench stops, printing what the program wrote so far.
    if (!child_wait_ready(*c, 10))
        g_error("%s did not start: %s", o.program.c_str(), c->out.c_str());
    return c;
}

/* ---- The side-by-side run ---- */

struct SideBySide {
    double seconds = 0;
    ClientFigures program, loop;
    double program_cpu_ms = 0, loop_cpu_ms = 0;
    gint64 program_wakeups = 0;
    std::map<std::string, ThreadFigures> threads; // the program's, over the run
    Memory program_start, program_end, loop_start, loop_end;
};

static SideBySide run_side_by_side(const Options &o, Child &program)
{
    // The loop inherits its account through the environment at spawn. The password is removed
    // right after so later children do not get it, while PTZ_USER stays set.
    g_setenv("PTZ_USER", LOOP_USER, TRUE);
    g_setenv("PTZ_PASSWORD", PASSWORD, TRUE);
    ChildPtr loop = child_spawn({"/bin/bash", o.loop}, true);
    g_unsetenv("PTZ_PASSWORD");
    // Two seconds takes both clients past their first ticks, and clearing the log keeps their
    // start-up requests out of the counts.
    g_usleep(2 * G_USEC_PER_SEC); // both past their first ticks
    vcam_clear_requests();

    SideBySide s;
    // Snapshots on both sides of the sleep bound the measured window for CPU, memory and requests.
    auto threads0 = proc_threads(program.pid);
    gint64 loop0 = proc_cpu_with_children_ns(loop->pid);
    s.program_start = proc_memory(program.pid);
    s.loop_start = proc_memory(loop->pid);
    gint64 t0 = g_get_monotonic_time();
    g_usleep(static_cast<gulong>(o.duration_s * G_USEC_PER_SEC));
    gint64 t1 = g_get_monotonic_time();
    auto threads1 = proc_threads(program.pid);
    gint64 loop1 = proc_cpu_with_children_ns(loop->pid);
    s.program_end = proc_memory(program.pid);
    s.loop_end = proc_memory(loop->pid);
    // The log is copied before the loop is stopped, so requests made while it shuts down are not
    // counted.
    auto log = vcam_requests();
    child_stop(*loop, SIGTERM, 5);

    s.seconds = static_cast<double>(t1 - t0) / 1e6;
    s.program = log_client(log, PROGRAM_USER);
    s.loop = log_client(log, LOOP_USER);
    for (const auto &[name, f] : threads1) {
        // A thread absent at the start counts from zero; one that ended during the run has no
        // entry in threads1 and is left out.
        ThreadFigures before = threads0.count(name) ? threads0[name] : ThreadFigures{};
        s.threads[name] = {f.cpu_ns - before.cpu_ns, f.wakeups - before.wakeups,
                           f.preempted - before.preempted};
    }
    ThreadFigures total = sum_threads(s.threads);
    s.program_cpu_ms = static_cast<double>(total.cpu_ns) / 1e6;
    s.program_wakeups = total.wakeups;
    // Includes the CPU of children the loop has waited for, read from the cutime and cstime
    // fields.
    s.loop_cpu_ms = static_cast<double>(loop1 - loop0) / 1e6;
    // Cleared so run_moves starts from an empty log.
    vcam_clear_requests();
    return s;
}

/* ---- Follow latency ---- */

struct Follow {
    std::vector<double> latency_ms;
    guint moves = 0, without_command = 0, with_several = 0;
};

static Follow run_moves(guint moves, std::mt19937 &rng)
{
    std::unique_ptr<CURL, CurlDeleter> mover(curl_easy_init());
    CURL *c = mover.get();
    // An empty proxy keeps curl from using any proxy named in the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    curl_easy_setopt(c, CURLOPT_USERNAME, MOVER_USER);
    curl_easy_setopt(c, CURLOPT_PASSWORD, PASSWORD);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char *, size_t size, size_t n, void *) { return size * n; });
    std::uniform_int_distribution<int> zoom(START_ZOOM, END_ZOOM);
    std::uniform_int_distribution<int> pause_us(0, 500000);

    vcam_clear_requests();
    int vis = vcam_zoom(1);
    for (guint i = 0; i < moves; i++) {
        // A random pause of up to 0.5 s spreads the moves over different points of the program's
        // polling.
        g_usleep(static_cast<gulong>(pause_us(rng))); // a random moment against the ticks
        int next;
        // Redraw until the visual zoom changes and its mapped thermal zoom differs from the
        // camera's current one, so every move calls for a new thermal command.
        do
            next = zoom(rng);
        while (ptz_map_zoom(next, START_ZOOM, END_ZOOM) == vcam_zoom(2) || next == vis);
        vis = next;
        // The thermal command count before the move, so the wait below can tell when the program
        // has reacted.
        guint commands = vcam_thermal_commands();
        std::string url = std::string(PTZ_URL) + "?zoom=" + std::to_string(vis) + "&camera=1";
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_perform(c);
        // Until the command, then long enough for a second one to show.
        gint64 deadline = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
        while (vcam_thermal_commands() == commands && g_get_monotonic_time() < deadline)
            g_usleep(2000);
        g_usleep(600000);
    }

    Follow f;
    auto log = vcam_requests();
    std::vector<gint64> move_times;
    // Moves are taken from the log, so a move counts only if the camera answered it below 300.
    for (const auto &r : log)
        if (r.user == MOVER_USER && r.status < 300 && is_command(r, 1))
            move_times.push_back(r.time_us);
    f.moves = static_cast<guint>(move_times.size());
    for (size_t i = 0; i < move_times.size(); i++) {
        gint64 from = move_times[i];
        // Each move's window runs until the next move; the last one's stays open.
        gint64 to = i + 1 < move_times.size() ? move_times[i + 1] : G_MAXINT64;
        guint n = 0;
        for (const auto &r : log) {
            if (r.user != PROGRAM_USER || !is_command(r, 2) || r.time_us < from || r.time_us >= to)
                continue;
            // Only the first thermal command in a window gives the latency. For example, a move
            // logged at 1,000,000 µs and answered at 1,180,000 µs gives 180 ms.
            if (n++ == 0)
                f.latency_ms.push_back(static_cast<double>(r.time_us - from) / 1e3);
        }
        f.without_command += n == 0;
        f.with_several += n > 1;
    }
    vcam_clear_requests();
    return f;
}

/* ---- Start and stop ---- */

struct Stops {
    std::vector<double> startup_ms, idle_ms, hung_ms;
    guint unfinished = 0; // stops that took longer than the time-out
};

// A stop that runs past this is killed and counted as unfinished rather than timed.
static constexpr double STOP_TIMEOUT_S = 30;

static void note_startup(Stops &s, const Child &c)
{
    // From the spawn to the read that brought the ready line; program_start has already made sure
    // ready_us is set.
    s.startup_ms.push_back(static_cast<double>(c.ready_us - c.spawned_us) / 1e3);
}

static void note_stop(Stops &s, std::vector<double> &into, gint64 us)
{
    if (us < 0)
        s.unfinished++;
    else
        into.push_back(static_cast<double>(us) / 1e3);
}

static void run_stops(const Options &o, ChildPtr running, guint idle, guint hung, Stops &s,
                      std::mt19937 &rng)
{
    std::uniform_int_distribution<int> pause_us(0, 1000000);
    // First the program started in main, whose start-up is already noted, is stopped while idle;
    // this function owns it and frees it on return.
    note_stop(s, s.idle_ms, child_stop(*running, SIGTERM, STOP_TIMEOUT_S));
    for (guint i = 0; i < idle; i++) {
        ChildPtr c = program_start(o);
        note_startup(s, *c);
        // A random pause of up to 1 s, so the stop lands at different points of the program's
        // work.
        g_usleep(static_cast<gulong>(pause_us(rng)));
        note_stop(s, s.idle_ms, child_stop(*c, SIGTERM, STOP_TIMEOUT_S));
    }
    for (guint i = 0; i < hung; i++) {
        ChildPtr c = program_start(o);
        note_startup(s, *c);
        // Set after the start, so start-up completes normally and the ticks that follow hang.
        vcam_set_fault(VCAM_FAULT_HANG);
        // At least one tick in, so that the stop meets a request that hangs.
        g_usleep(600000 + static_cast<gulong>(pause_us(rng) / 2));
        note_stop(s, s.hung_ms, child_stop(*c, SIGTERM, STOP_TIMEOUT_S));
        // Cleared after each stop, so the next start meets a working interface.
        vcam_set_fault(VCAM_FAULT_NONE);
    }
}

/* ---- Output ---- */

static std::string svg_of(const SideBySide &s, const Follow &f)
{
    std::ostringstream svg;
    svg << "<svg xmlns='http://www.w3.org/2000/svg' width='900' height='340' "
           "font-family='sans-serif' font-size='12'>\n"
        << "<rect width='900' height='340' fill='white'/>\n";
    // Left: the follow latency's distribution, 25 ms bins.
    const double x0 = 50, y0 = 290, w = 380, h = 230, bin = 25;
    double top = 0;
    for (double v : f.latency_ms)
        top = std::max(top, v);
    // The axis ends at a multiple of 100 ms and is at least 600. A largest latency of 437 ms gives
    // 600; one of 1,234 ms gives 1,300.
    top = std::max(600.0, std::ceil(top / 100) * 100);
    // One bin more than top / bin, so a value equal to top has a bin too: top 600 gives bins 0 to
    // 24, and 600 ms lands in bin 24.
    std::vector<int> bins(static_cast<size_t>(top / bin) + 1);
    for (double v : f.latency_ms)
        bins[static_cast<size_t>(v / bin)]++;
    // At least 1, so bar heights never divide by zero when there are no samples.
    int most = std::max(1, *std::max_element(bins.begin(), bins.end()));
    svg << "<text x='" << x0 << "' y='30' font-size='14'>Follow latency: visual move to thermal "
        << "command (" << f.latency_ms.size() << " moves)</text>\n";
    for (size_t i = 0; i < bins.size(); i++) {
        double bh = h * bins[i] / most;
        // Each bin's x is its start as a fraction of top; the 1 px taken off the width leaves a
        // gap between bars.
        svg << "<rect x='" << x0 + w * (static_cast<double>(i) * bin / top) << "' y='" << y0 - bh
            << "' width='" << w * bin / top - 1 << "' height='" << bh << "' fill='#3b7dd8'/>\n";
    }
    svg << "<line x1='" << x0 << "' y1='" << y0 << "' x2='" << x0 + w << "' y2='" << y0
        << "' stroke='black'/>\n";
    // Axis labels every 100 ms from 0 up to top.
    for (double t = 0; t <= top; t += 100)
        svg << "<text x='" << x0 + w * t / top << "' y='" << y0 + 16 << "' text-anchor='middle'>"
            << t << "</text>\n";
    svg << "<text x='" << x0 + w / 2 << "' y='" << y0 + 34 << "' text-anchor='middle'>ms</text>\n";
    svg << "<text x='" << x0 - 6 << "' y='" << y0 - h << "' text-anchor='end'>" << most
        << "</text>\n";
    Percentiles p = percentiles(f.latency_ms);
    svg << "<text x='" << x0 + w << "' y='" << y0 - h << "' text-anchor='end'>p50 "
        << std::lround(p.p50) << " ms, p99 " << std::lround(p.p99) << " ms</text>\n";
    // Right: CPU per idle tick, on a log scale from 0.01 to 1000 ms.
    const double x1 = 500, bw = 360;
    // A client with no ticks gets 0 rather than a division by zero.
    double prog = s.program.ticks ? s.program_cpu_ms / s.program.ticks : 0;
    double loop = s.loop.ticks ? s.loop_cpu_ms / s.loop.ticks : 0;
    auto at = [&](double ms) {
        // Maps 0.01 ms to x1 and 1000 ms to x1 + bw, each decade a fifth of the width; 1 ms lands
        // at x1 + 144. Values below 0.01 are drawn at 0.01.
        return x1 + bw * (std::log10(std::max(ms, 0.01)) + 2) / 5; // 0.01 .. 1000
    };
    svg << "<text x='" << x1
        << "' y='30' font-size='14'>CPU per idle tick (ms, log scale)</text>\n";
    const std::pair<const char *, double> bars[] = {{"tandemlens", prog}, {"shell loop", loop}};
    double y = 80;
    for (const auto &[name, ms] : bars) {
        g_autofree char *value = g_strdup_printf("%.3g", ms);
        svg << "<text x='" << x1 << "' y='" << y - 6 << "'>" << name << ": " << value
            << " ms</text>\n";
        svg << "<rect x='" << x1 << "' y='" << y << "' width='" << at(ms) - x1
            << "' height='40' fill='" << (name[0] == 't' ? "#3b7dd8" : "#d8763b") << "'/>\n";
        y += 90;
    }
    // A grid line and label at each decade from 0.01 to 1000 ms.
    for (double ms = 0.01; ms <= 1000; ms *= 10)
        svg << "<line x1='" << at(ms) << "' y1='60' x2='" << at(ms) << "' y2='" << y0
            << "' stroke='#ccc'/>\n<text x='" << at(ms) << "' y='" << y0 + 16
            << "' text-anchor='middle'>" << ms << "</text>\n";
    svg << "</svg>\n";
    return svg.str();
}

static void print_table(const SideBySide &s, const Follow &f, const Stops &st)
{
    double prog = s.program.ticks ? s.program_cpu_ms / s.program.ticks : 0;
    double loop = s.loop.ticks ? s.loop_cpu_ms / s.loop.ticks : 0;
    auto per_tick = [](const ClientFigures &c) {
        return c.ticks ? static_cast<double>(c.requests) / c.ticks : 0.0;
    };
    printf("\nSide by side for %.0f s at the real period (0.5 s), idle:\n\n", s.seconds);
    printf("| | tandemlens | shell loop |\n|---|---|---|\n");
    printf("| ticks | %u | %u |\n", s.program.ticks, s.loop.ticks);
    printf("| CPU per idle tick (user+sys) | %.3f ms | %.1f ms |\n", prog, loop);
    // How many times the loop's CPU per tick exceeds the program's; 0 when the program used none.
    printf("| ratio | 1 | %.0f |\n", prog > 0 ? loop / prog : 0);
    // CPU ms per second divided by 10 gives percent of one core: 60 ms over 120 s is 0.05 %.
    printf("| share of one core | %.3f %% | %.2f %% |\n", s.program_cpu_ms / s.seconds / 10,
           s.loop_cpu_ms / s.seconds / 10);
    printf("| requests per tick | %.2f | %.2f |\n", per_tick(s.program), per_tick(s.loop));
    printf("| TCP connections | %u | %u |\n", s.program.connections, s.loop.connections);
    printf("| 401 replies | %u | %u |\n", s.program.unauthorized, s.loop.unauthorized);
    printf("| anonymous memory, start / end | %ld / %ld kB | %ld / %ld kB (bash) |\n",
           s.program_start.anon_kb, s.program_end.anon_kb, s.loop_start.anon_kb,
           s.loop_end.anon_kb);
    printf("| resident memory, start / end | %ld / %ld kB | %ld / %ld kB (bash) |\n",
           s.program_start.rss_kb, s.program_end.rss_kb, s.loop_start.rss_kb, s.loop_end.rss_kb);
    printf("\nThe program alone, p50 / p90 / p99 / max:\n\n| | |\n|---|---|\n");
    printf("| follow latency (move to command) | %s |\n",
           format_percentiles(percentiles(f.latency_ms)).c_str());
    printf("| moves without a command / with more than one | %u / %u (of %u) |\n",
           f.without_command, f.with_several, f.moves);
    printf("| stop, idle | %s |\n", format_percentiles(percentiles(st.idle_ms)).c_str());
    printf("| stop, interface hung | %s |\n", format_percentiles(percentiles(st.hung_ms)).c_str());
    printf("| stops past %.0f s | %u |\n", STOP_TIMEOUT_S, st.unfinished);
    printf("| start-up (exec to first readings) | %s |\n",
           format_percentiles(percentiles(st.startup_ms)).c_str());
    printf("\nThe program's threads over the idle run, per tick: CPU, wake-ups, preemptions\n");
    // Each thread's figures are divided by the program's ticks, so the rows read per tick.
    for (const auto &[name, t] : s.threads)
        printf("  %-16s %8.4f ms %6.2f %6.2f\n", name.c_str(),
               s.program.ticks ? static_cast<double>(t.cpu_ns) / 1e6 / s.program.ticks : 0,
               s.program.ticks ? static_cast<double>(t.wakeups) / s.program.ticks : 0,
               s.program.ticks ? static_cast<double>(t.preempted) / s.program.ticks : 0);
}

static void write_figures(const Options &o, const SideBySide &s, const Follow &f, const Stops &st)
{
    g_mkdir_with_parents(o.out.c_str(), 0755);
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    json_number(b, "seconds", s.seconds);
    // Both clients fill the same block of members; the tuples hold copies of their figures.
    for (const auto &[name, c, cpu, m0, m1] :
         {std::tuple{"tandemlens", s.program, s.program_cpu_ms, s.program_start, s.program_end},
          std::tuple{"shell_loop", s.loop, s.loop_cpu_ms, s.loop_start, s.loop_end}}) {
        json_builder_set_member_name(b, name);
        json_builder_begin_object(b);
        json_number(b, "ticks", c.ticks);
        json_number(b, "cpu_ms_per_tick", c.ticks ? cpu / c.ticks : 0);
        json_number(b, "core_percent", cpu / s.seconds / 10);
        json_number(b, "requests_per_tick",
                    c.ticks ? static_cast<double>(c.requests) / c.ticks : 0);
        json_number(b, "connections", c.connections);
        json_number(b, "unauthorized", c.unauthorized);
        json_number(b, "anon_kb_start", static_cast<double>(m0.anon_kb));
        json_number(b, "anon_kb_end", static_cast<double>(m1.anon_kb));
        json_number(b, "rss_kb_start", static_cast<double>(m0.rss_kb));
        json_number(b, "rss_kb_end", static_cast<double>(m1.rss_kb));
        json_builder_end_object(b);
    }
    json_builder_set_member_name(b, "tandemlens_threads");
    json_builder_begin_object(b);
    for (const auto &[name, t] : s.threads) {
        json_builder_set_member_name(b, name.c_str());
        json_builder_begin_object(b);
        json_number(b, "cpu_ms", static_cast<double>(t.cpu_ns) / 1e6);
        json_number(b, "wakeups", static_cast<double>(t.wakeups));
        json_number(b, "preemptions", static_cast<double>(t.preempted));
        json_builder_end_object(b);
    }
    json_builder_end_object(b);
    json_percentiles(b, "follow_latency", percentiles(f.latency_ms));
    json_builder_set_member_name(b, "follow_latency_ms");
    json_builder_begin_array(b);
    for (double v : f.latency_ms)
        json_builder_add_double_value(b, v);
    json_builder_end_array(b);
    json_number(b, "moves", f.moves);
    json_number(b, "moves_without_command", f.without_command);
    json_number(b, "moves_with_several_commands", f.with_several);
    json_percentiles(b, "stop_idle", percentiles(st.idle_ms));
    json_percentiles(b, "stop_hung", percentiles(st.hung_ms));
    json_number(b, "stops_past_timeout", st.unfinished);
    json_percentiles(b, "startup", percentiles(st.startup_ms));
    json_builder_end_object(b);
    write_json(o.out + "/bench-e2e.json", b);
    g_file_set_contents((o.out + "/bench-e2e.svg").c_str(), svg_of(s, f).c_str(), -1, nullptr);
    printf("\nFigures: %s/bench-e2e.json, %s/bench-e2e.svg\n", o.out.c_str(), o.out.c_str());
}

/* ---- Soak ---- */

static int run_soak(const Options &o)
{
    ChildPtr c = program_start(o);
    printf("%8s %8s %10s %10s %5s\n", "ticks", "seconds", "anon kB", "rss kB", "fds");
    // last_seen is the time of the newest log entry already counted.
    gint64 t0 = g_get_monotonic_time(), last_seen = 0;
    long ticks = 0, next_report = 10000;
    std::vector<std::pair<long, long>> anon_fds; // at each report
    while (ticks < o.ticks) {
        g_usleep(100000);
        // The log is never cleared here. Entries no later than the last one seen were counted on
        // an earlier poll, so each poll adds only new ticks.
        for (const auto &r : vcam_requests()) {
            if (r.time_us <= last_seen)
                continue;
            last_seen = r.time_us;
            ticks += r.user == PROGRAM_USER && r.status == 200 && is_position_query(r, 1);
        }
        // One report per 10,000 ticks; the threshold moves on by one step per report.
        if (ticks >= next_report) {
            Memory m = proc_memory(c->pid);
            long fds = proc_fds(c->pid);
            anon_fds.emplace_back(m.anon_kb, fds);
            printf("%8ld %8.1f %10ld %10ld %5ld\n", ticks,
                   static_cast<double>(g_get_monotonic_time() - t0) / 1e6, m.anon_kb, m.rss_kb,
                   fds);
            fflush(stdout);
            next_report += 10000;
        }
        // Non-zero means the program was reaped or cannot be waited for; either way the soak ends
        // with an error.
        if (waitpid(c->pid, nullptr, WNOHANG) != 0)
            g_error("the program ended during the soak");
    }
    child_stop(*c, SIGTERM, STOP_TIMEOUT_S);
    // Growth from the first report on: start-up allocations are not growth.
    double blocks = static_cast<double>(anon_fds.size() - 1);
    // Averaged per interval between reports: ten reports from 10,000 to 100,000 ticks span nine
    // intervals.
    double anon_growth = blocks > 0 ? (anon_fds.back().first - anon_fds.front().first) / blocks : 0;
    double fd_growth = blocks > 0 ? (anon_fds.back().second - anon_fds.front().second) / blocks : 0;
    printf("growth per 10000 ticks: %.1f kB anonymous, %.1f descriptors (goal: 0)\n", anon_growth,
           fd_growth);
    g_mkdir_with_parents(o.out.c_str(), 0755);
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    json_number(b, "ticks", static_cast<double>(ticks));
    json_number(b, "seconds", static_cast<double>(g_get_monotonic_time() - t0) / 1e6);
    json_builder_set_member_name(b, "every_10000_ticks");
    json_builder_begin_array(b);
    for (const auto &[anon, fds] : anon_fds) {
        json_builder_begin_object(b);
        json_number(b, "anon_kb", static_cast<double>(anon));
        json_number(b, "fds", static_cast<double>(fds));
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_number(b, "anon_kb_growth_per_10000", anon_growth);
    json_number(b, "fd_growth_per_10000", fd_growth);
    json_builder_end_object(b);
    write_json(o.out + "/bench-soak.json", b);
    return 0;
}

/* ---- Entry ---- */

static bool parse_options(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // A flag that needs a value but comes last falls through to the final branch and fails the
        // parse.
        bool has_value = i + 1 < argc;
        if (a == "--soak") {
            o.soak = true;
        } else if (a == "--duration" && has_value) {
            o.duration_s = g_ascii_strtod(argv[++i], nullptr);
        } else if (a == "--ticks" && has_value) {
            o.ticks = strtol(argv[++i], nullptr, 10);
        } else if (a == "--program" && has_value) {
            o.program = argv[++i];
        } else if (a == "--loop" && has_value) {
            o.loop = argv[++i];
        } else if (a == "--out" && has_value) {
            o.out = argv[++i];
        } else {
            return false;
        }
    }
    // Unparsable numbers read as 0 and fail this check.
    return o.duration_s > 0 && o.ticks > 0;
}

int main(int argc, char **argv)
{
    Options o;
    if (!parse_options(argc, argv, o)) {
        fprintf(stderr, "usage: bench_e2e [--duration S] [--program PATH] [--loop PATH] "
                        "[--out DIR]\n       bench_e2e --soak [--ticks N] [--program PATH] "
                        "[--out DIR]\n");
        return 2;
    }
    // A write to a closed pipe or socket then returns an error instead of ending the bench.
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    g_autofree char *dir = g_dir_make_tmp("tandemlens-bench-XXXXXX", nullptr);
    state_dir = dir;
    // The program inherits this variable pointing at the folder where write_parameters puts
    // parameters.ini.
    g_setenv("VD_PLATFORM_DIR", dir, TRUE);
    write_parameters(state_dir);
    camera_start();

    int status = 0;
    if (o.soak) {
        status = run_soak(o);
    } else {
        std::mt19937 rng(std::random_device{}());
        // Counts for the default 120 s; shorter runs take proportionally fewer, at least a few.
        double scale = o.duration_s / 120;
        auto count = [&](double full, double least) {
            // With --duration 30, scale is 0.25: 25 moves, 10 idle stops and max(3, ceil(2.5)) = 3
            // hung stops.
            return static_cast<guint>(std::max(least, std::ceil(full * scale)));
        };
        Stops stops;
        // Started once and kept through the side-by-side run and the moves; its start-up is the
        // first sample.
        ChildPtr program = program_start(o);
        note_startup(stops, *program);
        printf("idle side by side for %.0f s ...\n", o.duration_s);
        fflush(stdout);
        SideBySide s = run_side_by_side(o, *program);
        printf("visual zoom moves ...\n");
        fflush(stdout);
        Follow f = run_moves(count(100, 10), rng);
        printf("starts and stops ...\n");
        fflush(stdout);
        // Ownership of the running program passes to run_stops, which stops it first.
        run_stops(o, std::move(program), count(40, 5), count(10, 3), stops, rng);
        print_table(s, f, stops);
        write_figures(o, s, f, stops);
    }
    vcam_stop();
    const char *rm[] = {"rm", "-rf", dir, nullptr};
    // Removes the temporary state folder and everything in it.
    g_spawn_sync(nullptr, const_cast<char **>(rm), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                 nullptr, nullptr, nullptr, nullptr);
    return status;
}
