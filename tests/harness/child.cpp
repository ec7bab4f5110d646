/* Children of the tests and benchmarks: posix_spawn, a reader thread that polls the child's
 * pipes and a wake-up pipe, and a pidfd to wait for the exit with a time-out (a short polling
 * wait where the kernel or an emulator has no pidfd). */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

extern char **environ;

struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    bool own_group = false;
    bool reaped = false;
    int status = -1; // as child_wait_exit returns it, once reaped
    std::string ready_line;
    gint64 spawned_us = 0; // monotonic

    int wake[2] = {-1, -1}; // written by child_free to end the reader before the output ends
    std::thread reader;
    std::mutex lock;
    std::condition_variable changed;
    std::string out, err;
    bool eof = false;
    gint64 ready_us = 0; // monotonic, 0 before the ready line came
};

namespace
{

/* Reads the child's pipes until both end or the wake-up pipe is written. */
void read_output(Child *c, int out_fd, int err_fd)
{
    struct pollfd p[3] = {{c->wake[0], POLLIN, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    char buf[4096];
    for (;;) {
        if (p[1].fd < 0 && p[2].fd < 0)
            break;
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[0].revents != 0)
            break;
        for (int i = 1; i < 3; i++) {
            if (p[i].fd < 0 || p[i].revents == 0)
                continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            gint64 now = g_get_monotonic_time();
            std::lock_guard<std::mutex> g(c->lock);
            if (n <= 0) {
                close(p[i].fd);
                p[i].fd = -1;
                continue;
            }
            std::string &into = i == 1 ? c->out : c->err;
            into.append(buf, static_cast<size_t>(n));
            if (c->ready_us == 0 && !c->ready_line.empty() &&
                into.find(c->ready_line) != std::string::npos)
                c->ready_us = now;
            c->changed.notify_all();
        }
    }
    for (int i = 1; i < 3; i++)
        if (p[i].fd >= 0)
            close(p[i].fd);
    std::lock_guard<std::mutex> g(c->lock);
    c->eof = true;
    c->changed.notify_all();
}

void note_status(Child *c, int wstatus)
{
    c->reaped = true;
    c->status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

/* Waits for the exit and reaps; false past the time-out. */
bool wait_process(Child *c, std::chrono::milliseconds timeout)
{
    if (c->reaped)
        return true;
    if (c->pidfd >= 0) {
        struct pollfd p = {c->pidfd, POLLIN, 0};
        int n;
        do
            n = poll(&p, 1, static_cast<int>(timeout.count()));
        while (n < 0 && errno == EINTR);
        if (n != 1)
            return false;
    } else {
        gint64 end = g_get_monotonic_time() + timeout.count() * 1000;
        int wstatus = 0;
        while (waitpid(c->pid, &wstatus, WNOHANG) == 0) {
            if (g_get_monotonic_time() > end)
                return false;
            g_usleep(1000);
        }
        note_status(c, wstatus);
        return true;
    }
    int wstatus = 0;
    while (waitpid(c->pid, &wstatus, 0) < 0 && errno == EINTR)
        ;
    note_status(c, wstatus);
    return true;
}

void kill_and_reap(Child *c)
{
    if (c->reaped)
        return;
    kill(c->own_group ? -c->pid : c->pid, SIGKILL);
    int wstatus = 0;
    while (waitpid(c->pid, &wstatus, 0) < 0 && errno == EINTR)
        ;
    note_status(c, wstatus);
}

std::vector<std::string> environment(const std::vector<std::string> &extra)
{
    g_auto(GStrv) env = g_get_environ();
    for (const auto &kv : extra) {
        size_t eq = kv.find('=');
        env = g_environ_setenv(env, kv.substr(0, eq).c_str(),
                               eq == std::string::npos ? "" : kv.c_str() + eq + 1, TRUE);
    }
    std::vector<std::string> out;
    for (char **e = env; *e != nullptr; e++)
        out.emplace_back(*e);
    return out;
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (auto &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

/* posix_spawn's attributes: signals a benchmark ignores (SIGPIPE) are not passed on, and no
 * signal is blocked. */
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup(int out_fd, int err_fd, bool own_group)
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (out_fd < 0) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        } else {
            posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
            posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
        }
        // Nothing else of this process's descriptors (a client's socket, a server's) is held
        // open by the child, as GLib's spawn has it; after the dup2s, which read from them.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_init(&attr);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
            sigaddset(&defaults, sig);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (own_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr, 0);
        }
        posix_spawnattr_setflags(&attr, flags);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
};

void close_one(int fd)
{
    if (fd >= 0)
        close(fd);
}

void close_pair(int fds[2])
{
    close_one(fds[0]);
    close_one(fds[1]);
}

} // namespace

ChildPtr child_start(const ChildOptions &opts, GError **error)
{
    if (opts.argv.empty()) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "no program to start");
        return nullptr;
    }
    // Under user-mode emulation posix_spawn does not report a failed exec (the child just exits
    // 127), so a program that is not there is found out here, alike everywhere.
    const std::string &prog = opts.argv[0];
    g_autofree char *found =
        prog.find('/') == std::string::npos
            ? g_find_program_in_path(prog.c_str())
            : (g_file_test(prog.c_str(), G_FILE_TEST_IS_EXECUTABLE) ? g_strdup(prog.c_str())
                                                                    : nullptr);
    if (found == nullptr) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOENT, "cannot run %s: no such program",
                    prog.c_str());
        return nullptr;
    }
    ChildPtr c(new Child);
    c->own_group = opts.own_group;
    c->ready_line = opts.ready_line;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(c->wake, O_CLOEXEC) != 0 || (!opts.quiet && pipe2(out, O_CLOEXEC) != 0) ||
        (!opts.quiet && opts.split_stderr && pipe2(err, O_CLOEXEC) != 0)) {
        int e = errno;
        close_pair(out);
        close_pair(err);
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(e), "pipe: %s", g_strerror(e));
        return nullptr;
    }
    std::vector<std::string> argv = opts.argv;
    std::vector<std::string> env = environment(opts.env);
    std::vector<char *> argp = pointers(argv), envp = pointers(env);
    int rc;
    {
        SpawnSetup setup(out[1], opts.split_stderr ? err[1] : out[1], opts.own_group);
        c->spawned_us = g_get_monotonic_time();
        rc = posix_spawnp(&c->pid, argp[0], &setup.actions, &setup.attr, argp.data(), envp.data());
    }
    close_one(out[1]);
    close_one(err[1]);
    if (rc != 0) {
        close_one(out[0]);
        close_one(err[0]);
        c->pid = -1;
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(rc), "cannot start %s: %s",
                    opts.argv[0].c_str(), g_strerror(rc));
        return nullptr;
    }
    c->pidfd = static_cast<int>(syscall(SYS_pidfd_open, c->pid, 0));
    if (opts.quiet) {
        c->eof = true;
        return c;
    }
    c->reader = std::thread(read_output, c.get(), out[0], err[0]);
    return c;
}

void child_free(Child *c)
{
    if (c == nullptr)
        return;
    if (c->pid > 0) {
        kill_and_reap(c);
        if (c->own_group) // what the group's leader started goes with it
            kill(-c->pid, SIGKILL);
    }
    if (c->reader.joinable()) {
        // Whoever else holds the pipes (a grandchild) does not keep the reader.
        char byte = 0;
        if (write(c->wake[1], &byte, 1) != 1)
            g_warning("cannot wake a child's reader: %s", g_strerror(errno));
        c->reader.join();
    }
    close_pair(c->wake);
    if (c->pidfd >= 0)
        close(c->pidfd);
    delete c;
}

pid_t child_pid(const Child *c)
{
    return c->pid;
}

std::string child_output(Child *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->out;
}

std::string child_errors(Child *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->err;
}

size_t child_wait_for(Child *c, const std::string &text, std::chrono::milliseconds timeout,
                      size_t from, bool errors)
{
    std::unique_lock<std::mutex> g(c->lock);
    const std::string &in = errors ? c->err : c->out;
    size_t at = std::string::npos;
    c->changed.wait_for(g, timeout, [&] {
        at = in.find(text, from);
        return at != std::string::npos || c->eof;
    });
    at = in.find(text, from);
    return at == std::string::npos ? at : at + text.size();
}

bool child_wait_ready(Child *c, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(c->lock);
    c->changed.wait_for(g, timeout, [&] { return c->ready_us != 0 || c->eof; });
    return c->ready_us != 0;
}

gint64 child_startup_us(Child *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->ready_us == 0 ? 0 : c->ready_us - c->spawned_us;
}

void child_signal(Child *c, int sig)
{
    if (!c->reaped)
        kill(c->pid, sig);
}

void child_signal_group(Child *c, int sig)
{
    if (!c->reaped)
        kill(-c->pid, sig);
}

bool child_running(Child *c)
{
    if (c->reaped)
        return false;
    int wstatus = 0;
    if (waitpid(c->pid, &wstatus, WNOHANG) != c->pid)
        return true;
    note_status(c, wstatus);
    return false;
}

int child_wait_exit(Child *c, std::chrono::milliseconds timeout)
{
    {
        std::unique_lock<std::mutex> g(c->lock);
        c->changed.wait_for(g, timeout, [&] { return c->eof; });
    }
    // The output closes at exit; the process itself has the same time to be reaped.
    if (!wait_process(c, timeout)) {
        kill_and_reap(c);
        return -1;
    }
    return c->status;
}

gint64 child_stop(Child *c, int sig, std::chrono::milliseconds timeout, int *status)
{
    gint64 t0 = g_get_monotonic_time();
    if (!c->reaped)
        kill(c->own_group ? -c->pid : c->pid, sig);
    bool exited = wait_process(c, timeout);
    gint64 t1 = g_get_monotonic_time();
    if (!exited)
        kill_and_reap(c);
    if (status != nullptr)
        *status = exited ? c->status : -1;
    // What it wrote last is in once its output ends, at once unless something it started still
    // holds the output open (then a second is enough for what is already in the pipe).
    std::unique_lock<std::mutex> g(c->lock);
    c->changed.wait_for(g, std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(1)),
                        [&] { return c->eof; });
    return exited ? t1 - t0 : -1;
}
