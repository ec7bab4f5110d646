/* vcam: a virtual camera for trying and testing the application without hardware.
 *
 *   vcam install [--fresh] PACKAGE_DIR  install an application package into the camera
 *   vcam start [--port N]               start the camera with its application; its web page is
 *                                       on 127.0.0.1:N (8080) of this host; Ctrl-C stops it
 *   vcam param get|set NAME [VALUE]     read or change a parameter, as the device's tools do
 *   vcam run [options] -- PROGRAM [ARG] a camera for PROGRAM that plays a scenario headless,
 *                                       prints how the thermal zoom follows, then stops it
 *   vcam serve [options]                the PTZ interface alone, until SIGTERM or SIGINT
 *   vcam check [--port N]               whether start could run: the state directory free, the
 *                                       port free
 *
 * The camera's state lives in $VD_PLATFORM_DIR (or ~/.local/state/vd-platform). start runs the
 * camera itself ("vcam device") in a private network namespace through netns-run, and forwards
 * the host port to the camera's web server; run goes into a namespace of its own; serve expects
 * to be inside one already. One camera at a time uses a state directory (device_lock); the
 * camera's processes end with the vcam that started them (a parent-death signal).
 * Everything here runs on the main thread; the camera's servers have their own (see vcam.h).
 */
#include "device.h"
#include "vcam.h"

#include "platform/vd_parameter.h"
#include "platform/vd_platform.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gio/gunixconnection.h>
#include <gio/gunixinputstream.h>
#include <ftw.h>
#include <glib-unix.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace
{

struct Options {
    char *address = nullptr;
    int port = -1;
    char *user = nullptr;
    char *password_file = nullptr;
    double speed = -1;
    char *fault = nullptr;
    char *scenario = nullptr;
    double duration = 20;
    char *package_dir = nullptr;
    char *state = nullptr;
    gboolean keep = FALSE;
    gboolean fresh = FALSE;
    gboolean version = FALSE;
};

Options opts;
char **original_argv = nullptr; // as given, for going into a namespace

/* An error message on stderr, its quotes plain ASCII: GLib's messages quote with U+201C and
 * U+201D, which g_printerr turns into '?' in a locale that is not UTF-8. */
void say_error(const char *format, ...) G_GNUC_PRINTF(1, 2);
void say_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_autofree char *text = g_strdup_vprintf(format, args);
    va_end(args);
    std::string out;
    for (const char *c = text; *c != '\0'; c++) {
        if (strncmp(c, "\u201c", 3) == 0 || strncmp(c, "\u201d", 3) == 0) {
            out += '"';
            c += 2;
        } else if (strncmp(c, "\u2018", 3) == 0 || strncmp(c, "\u2019", 3) == 0) {
            out += '\'';
            c += 2;
        } else {
            out += *c;
        }
    }
    fflush(stdout);
    fputs(out.c_str(), stderr);
}

/* How a child process ended, in words: "exited with status 0", "was ended by SIGKILL". */
std::string how_it_ended(GSubprocess *proc)
{
    if (g_subprocess_get_if_signaled(proc)) {
        int sig = g_subprocess_get_term_sig(proc);
        const char *name = sigabbrev_np(sig);
        return "was ended by " +
               (name != nullptr ? "SIG" + std::string(name) : "signal " + std::to_string(sig));
    }
    return "exited with status " + std::to_string(g_subprocess_get_exit_status(proc));
}

/* A shell's convention for a status: the exit status, or 128 + the signal. */
int status_of(GSubprocess *proc)
{
    return g_subprocess_get_if_signaled(proc) ? 128 + g_subprocess_get_term_sig(proc)
                                              : g_subprocess_get_exit_status(proc);
}

/* What every child of vcam does before it runs: it ends (SIGTERM, a clean stop) when the vcam
 * that started it ends, however that ends, SIGKILL included. */
struct ChildSetup {
    pid_t parent;
    bool own_group; // out of the terminal's process group, away from its Ctrl-C
};

void child_setup(gpointer data)
{
    auto *s = static_cast<ChildSetup *>(data);
    if (s->own_group)
        setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != s->parent) // ended before the signal was armed
        _exit(1);
}

/* Runs this same command again inside a private network namespace, unless it is in one. */
void enter_namespace()
{
    if (g_strcmp0(g_getenv("NETNS_RUN"), "1") == 0)
        return;
    g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
    std::vector<char *> argv = {const_cast<char *>(VCAM_NETNS_RUN), self};
    for (char **a = original_argv + 1; *a != nullptr; a++)
        argv.push_back(*a);
    argv.push_back(nullptr);
    fflush(stdout);
    execv(VCAM_NETNS_RUN, argv.data());
    say_error("vcam: cannot run %s: %s\n", VCAM_NETNS_RUN, g_strerror(errno));
    exit(1);
}

std::string state_dir()
{
    return opts.state != nullptr ? std::string(opts.state) : vd_platform_dir();
}

bool read_password_file(const char *path, std::string &out, GError **error)
{
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, error))
        return false;
    g_strchomp(text);
    if (*text == '\0') {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s holds no password", path);
        return false;
    }
    out = text;
    return true;
}

gboolean quit_loop(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_CONTINUE;
}

/* ---- The application as a child process ---- */

struct Program {
    GSubprocess *proc = nullptr;
    GDataInputStream *out = nullptr;
    std::function<void(const char *)> on_line;
    std::function<void()> on_exit;
    bool done = false;
};

void read_program_line(Program *p);

void on_program_line(GObject *src, GAsyncResult *res, gpointer data)
{
    auto *p = static_cast<Program *>(data);
    g_autofree char *line =
        g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(src), res, nullptr, nullptr);
    if (line == nullptr)
        return; // end of output
    if (*line != '\0')
        p->on_line(line);
    read_program_line(p);
}

void read_program_line(Program *p)
{
    g_data_input_stream_read_line_async(p->out, G_PRIORITY_DEFAULT, nullptr, on_program_line, p);
}

void on_program_exit(GObject *, GAsyncResult *, gpointer data)
{
    auto *p = static_cast<Program *>(data);
    p->done = true;
    if (p->on_exit)
        p->on_exit();
}

/* Starts the program in a process group of its own, so that a Ctrl-C meant for vcam does not
 * reach it: vcam stops it with SIGTERM, as the device's platform does. */
bool program_start(Program &p, char **argv, const std::string &dir, GError **error)
{
    g_autoptr(GSubprocessLauncher) launcher =
        g_subprocess_launcher_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                G_SUBPROCESS_FLAGS_STDERR_MERGE));
    g_subprocess_launcher_setenv(launcher, "VD_PLATFORM_DIR", dir.c_str(), TRUE);
    g_subprocess_launcher_unsetenv(launcher, "VCAM_READY_FD");
    static ChildSetup setup;
    setup = {getpid(), true};
    g_subprocess_launcher_set_child_setup(launcher, child_setup, &setup, nullptr);
    p.proc = g_subprocess_launcher_spawnv(launcher, argv, error);
    if (p.proc == nullptr)
        return false;
    p.out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(p.proc));
    read_program_line(&p);
    g_subprocess_wait_async(p.proc, nullptr, on_program_exit, &p);
    return true;
}

/* SIGTERM, then up to 10 s for a clean exit; returns how it ended. A loop of
 * its own: the caller's signal handlers, still installed, quit only the caller's loop (a Ctrl-C
 * in a terminal brings SIGINT and then, from vcam start, SIGTERM). */
std::string program_stop(Program &p, int *status)
{
    if (!p.done) {
        g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
        g_subprocess_send_signal(p.proc, SIGTERM);
        p.on_exit = [&loop] { g_main_loop_quit(loop); };
        guint limit = g_timeout_add_seconds(
            10, [](gpointer l) { return quit_loop(l), G_SOURCE_REMOVE; }, loop);
        g_main_loop_run(loop);
        if (!p.done) {
            printf("vcam: the program did not stop within 10 s; killing it\n");
            g_subprocess_force_exit(p.proc);
            g_subprocess_wait(p.proc, nullptr, nullptr);
        } else {
            g_source_remove(limit);
        }
        p.on_exit = nullptr;
    }
    // What it wrote last.
    while (g_main_context_iteration(nullptr, FALSE))
        ;
    *status = status_of(p.proc);
    std::string ended = how_it_ended(p.proc);
    g_clear_object(&p.out);
    g_clear_object(&p.proc);
    return ended;
}

/* ---- serve ---- */

int cmd_serve()
{
    VcamConfig cfg;
    if (opts.address != nullptr)
        cfg.address = opts.address;
    cfg.port = opts.port < 0 ? 80 : static_cast<guint>(opts.port);
    cfg.speed = opts.speed < 0 ? 0 : opts.speed;
    g_autoptr(GError) error = nullptr;
    if (opts.user != nullptr) {
        VcamAccount a{opts.user, "", true};
        if (opts.password_file == nullptr) {
            say_error("vcam: --user needs --password-file\n");
            return 2;
        }
        if (!read_password_file(opts.password_file, a.password, &error)) {
            say_error("vcam: %s\n", error->message);
            return 1;
        }
        cfg.accounts.push_back(a);
    }
    if (!vcam_start(cfg, &error)) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    if (opts.fault != nullptr) {
        VcamFault f;
        if (!vcam_fault_from_name(opts.fault, &f)) {
            say_error("vcam: unknown fault mode %s\n", opts.fault);
            vcam_stop();
            return 2;
        }
        vcam_set_fault(f);
    }
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    guint term = g_unix_signal_add(SIGTERM, quit_loop, loop);
    guint intr = g_unix_signal_add(SIGINT, quit_loop, loop);
    printf("vcam: listening on http://%s:%u%s\n", cfg.address.c_str(), cfg.port,
           cfg.accounts.empty() ? " (no authentication)" : "");
    fflush(stdout);
    g_main_loop_run(loop);
    g_source_remove(term);
    g_source_remove(intr);
    vcam_stop();
    return 0;
}

/* ---- run ---- */

struct Table {
    gint64 t0 = 0;
    int last_row[3] = {-1, -1, -1};
    // follow delay: from the visual lens settling to the thermal lens settling after a command
    gint64 visual_settled_at = 0;
    guint commands_at_settle = 0;
    double max_delay = 0;
};

Table table;

double since_start()
{
    return static_cast<double>(g_get_monotonic_time() - table.t0) / G_USEC_PER_SEC;
}

gboolean on_sample(gpointer)
{
    int row[3] = {vcam_zoom(1), vcam_last_thermal_command(), vcam_zoom(2)};
    if (row[0] != table.last_row[0] || row[1] != table.last_row[1] || row[2] != table.last_row[2]) {
        printf("%6.1f  %6d  %6d  %7d\n", since_start(), row[0], row[1], row[2]);
        fflush(stdout);
    }
    gint64 now = g_get_monotonic_time();
    if (vcam_zoom(1) != vcam_zoom_target(1)) {
        table.visual_settled_at = 0;
    } else if (table.visual_settled_at == 0 && row[0] != table.last_row[0]) {
        table.visual_settled_at = now;
        table.commands_at_settle = vcam_thermal_commands();
    }
    if (table.visual_settled_at != 0 && vcam_thermal_commands() > table.commands_at_settle &&
        vcam_zoom(2) == vcam_zoom_target(2)) {
        table.max_delay = std::max(
            table.max_delay, static_cast<double>(now - table.visual_settled_at) / G_USEC_PER_SEC);
        table.visual_settled_at = 0;
    }
    std::copy(row, row + 3, table.last_row);
    return G_SOURCE_CONTINUE;
}

/* The camera and the program on it, the scenario played, until the duration is over. */
int run_camera(char **program, const std::string &dir, const char *scenario)
{
    VcamConfig cfg;
    cfg.speed = opts.speed < 0 ? 3000 : opts.speed;
    VcamAccount op;
    g_autoptr(GError) error = nullptr;
    if (!device_install(dir, opts.package_dir ? opts.package_dir : VCAM_PACKAGE_DIR, false, nullptr,
                        &error) ||
        !device_account(dir, "operator", op, nullptr, &error)) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    cfg.accounts.push_back(op);
    if (!vcam_start(cfg, &error)) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    printf("vcam: camera state in %s; PTZ interface on http://127.0.0.1:%u (user %s)\n",
           dir.c_str(), cfg.port, op.user.c_str());

    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    Program prog;
    prog.on_line = [](const char *line) {
        printf("%6.1f  %s | %s\n", since_start(), "program", line);
        fflush(stdout);
    };
    prog.on_exit = [&loop] { g_main_loop_quit(loop); };
    if (!program_start(prog, program, dir, &error)) {
        say_error("vcam: cannot start %s: %s\n", program[0], error->message);
        vcam_stop();
        return 1;
    }
    table.t0 = g_get_monotonic_time();
    printf("  time  visual  target  thermal\n");
    guint sample = g_timeout_add(100, on_sample, nullptr);
    guint stop = g_timeout_add(static_cast<guint>(opts.duration * 1000), quit_loop, loop);
    guint term = g_unix_signal_add(SIGTERM, quit_loop, loop);
    guint intr = g_unix_signal_add(SIGINT, quit_loop, loop);
    guint first = g_timeout_add_once(
        1000, [](gpointer s) { vcam_scenario_start(static_cast<const char *>(s)); },
        const_cast<char *>(scenario));
    g_main_loop_run(loop);
    g_source_remove(stop);
    if (!prog.done)
        printf("%6.1f  vcam: sending SIGTERM to %s\n", since_start(), program[0]);
    int status = 0;
    std::string ended = program_stop(prog, &status);
    for (guint id : {sample, term, intr})
        g_source_remove(id);
    if (g_main_context_find_source_by_id(nullptr, first) != nullptr)
        g_source_remove(first);
    printf("summary: %u thermal zoom commands, largest follow delay %.1f s, %s %s\n",
           vcam_thermal_commands(), table.max_delay, program[0],
           ended.starts_with("exited") ? ("exit status " + std::to_string(status)).c_str()
                                       : ended.c_str());
    vcam_stop();
    return status;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

int cmd_run(char **program)
{
    enter_namespace(); // 127.0.0.1:80 is the camera's own, not the host's
    const char *scenario = opts.scenario != nullptr ? opts.scenario : "sweep";
    if (g_str_equal(scenario, "still"))
        scenario = "stop";
    if (!g_str_equal(scenario, "sweep") && !g_str_equal(scenario, "steps") &&
        !g_str_equal(scenario, "random") && !g_str_equal(scenario, "stop")) {
        say_error("vcam: unknown scenario %s (sweep, steps, random, still)\n", scenario);
        return 2;
    }
    g_autoptr(GError) error = nullptr;
    if (opts.state != nullptr || g_getenv("VD_PLATFORM_DIR") != nullptr) {
        std::string dir = state_dir();
        int lock = -1;
        if (!device_lock(dir, "run", 0, &lock, &error)) {
            say_error("vcam: %s\n", error->message);
            return 1;
        }
        int rc = run_camera(program, dir, scenario);
        close(lock);
        return rc;
    }
    // A camera of its own, gone at the end unless asked to keep it.
    g_autofree char *tmp = g_dir_make_tmp("vcam-XXXXXX", &error);
    if (tmp == nullptr) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    int rc = run_camera(program, tmp, scenario);
    if (opts.keep)
        printf("vcam: the camera's state is kept in %s\n", tmp);
    else if (nftw(tmp, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        say_error("vcam: cannot remove %s: %s\n", tmp, g_strerror(errno));
    return rc;
}

/* ---- install, param ---- */

/* With --fresh, what the directory holds goes first, under the lock: a camera running on it
 * keeps the lock, and then nothing is removed. */
bool empty_state_dir(const std::string &dir, GError **error)
{
    g_autoptr(GDir) d = g_dir_open(dir.c_str(), 0, error);
    if (d == nullptr)
        return false;
    for (const char *name = g_dir_read_name(d); name != nullptr; name = g_dir_read_name(d)) {
        if (g_str_equal(name, "vcam.lock"))
            continue;
        std::string path = dir + "/" + name;
        if (nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
            int saved = errno;
            g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "cannot remove %s: %s",
                        path.c_str(), g_strerror(saved));
            return false;
        }
    }
    return true;
}

int cmd_install(const char *package)
{
    std::string dir = state_dir(), id;
    g_autoptr(GError) error = nullptr;
    int lock = -1;
    if (!device_lock(dir, "install", 0, &lock, &error) ||
        (opts.fresh && !empty_state_dir(dir, &error)) ||
        !device_install(dir, package, true, &id, &error)) {
        if (lock >= 0)
            close(lock);
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    close(lock);
    printf("vcam: installed %s into %s\n", id.c_str(), device_app_dir(dir, id).c_str());
    return 0;
}

int cmd_param(int argc, char **argv)
{
    bool get = argc == 2 && g_str_equal(argv[0], "get");
    bool set = argc == 3 && g_str_equal(argv[0], "set");
    if ((!get && !set) || strchr(argv[1], '.') == nullptr) {
        say_error("usage: vcam param get NAME | vcam param set NAME VALUE "
                  "(NAME in full, like root.tandemlens.StartZoom)\n");
        return 2;
    }
    g_setenv("VD_PLATFORM_DIR", state_dir().c_str(), TRUE);
    g_autoptr(GError) error = nullptr;
    VDParameter *h = vd_parameter_new("vcam", &error);
    if (h == nullptr) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    g_autofree char *value = nullptr;
    bool ok = get ? vd_parameter_get(h, argv[1], &value, &error)
                  : vd_parameter_set(h, argv[1], argv[2], TRUE, &error);
    vd_parameter_free(h);
    if (!ok) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    if (get) {
        g_autofree char *lower = g_ascii_strdown(argv[1], -1);
        printf("%s\n", strstr(lower, "password") != nullptr ? "*****" : value);
    }
    return 0;
}

/* ---- device: the camera itself, inside its namespace ---- */

/* The system log of the camera: whatever the application sends to /dev/log. */
gboolean on_syslog(GSocket *sock, GIOCondition, gpointer file)
{
    char buf[8192];
    gssize n = g_socket_receive(sock, buf, sizeof buf, nullptr, nullptr);
    if (n > 0) {
        auto *out = static_cast<std::ofstream *>(file);
        out->write(buf, n);
        *out << '\n';
        out->flush();
    }
    return G_SOURCE_CONTINUE;
}

/* Whoever started the camera learns when it is up: its servers answer, and the program has
 * done its start-up and first tick (its status reply says so; it answers other requests during
 * start-up already, with a 400 for paths it registers later). A program without a status reply
 * counts as up once it has answered anything for 5 s. */
struct Ready {
    std::string socket_path, request;
    int fd = -1; // where to write "ready", until it is written
    GCancellable *cancel = nullptr;
    GSocketConnection *conn = nullptr;
    bool asking = false;
    guint retry = 0;
    gint64 first_answer = 0; // monotonic time of the first answer of any kind
    char reply[4096];
};

void ready_ask(Ready *r);

/* Asks again in a moment; the connection of this try goes. */
void ready_again(Ready *r)
{
    r->asking = false;
    g_clear_object(&r->conn);
    if (g_cancellable_is_cancelled(r->cancel))
        return;
    r->retry = g_timeout_add_once(
        50,
        [](gpointer d) {
            static_cast<Ready *>(d)->retry = 0;
            ready_ask(static_cast<Ready *>(d));
        },
        r);
}

void on_ready_reply(GObject *in, GAsyncResult *res, gpointer data)
{
    auto *r = static_cast<Ready *>(data);
    gsize len = 0;
    if (!g_input_stream_read_all_finish(G_INPUT_STREAM(in), res, &len, nullptr) || len == 0) {
        ready_again(r);
        return;
    }
    std::string text(r->reply, len);
    bool up = (text.starts_with("HTTP/1.1 200") || text.starts_with("HTTP/1.0 200")) &&
              text.find("state='starting'") == std::string::npos;
    if (r->first_answer == 0)
        r->first_answer = g_get_monotonic_time();
    if (!up && g_get_monotonic_time() - r->first_answer > 5 * G_USEC_PER_SEC)
        up = true;
    if (!up) {
        ready_again(r);
        return;
    }
    r->asking = false;
    g_clear_object(&r->conn);
    // The lines the program wrote before it answered go out first: they are in its pipe,
    // whose reads run at a higher priority than this.
    r->retry = g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer d) -> gboolean {
            auto *ready = static_cast<Ready *>(d);
            ready->retry = 0;
            if (write(ready->fd, "ready\n", 6) != 6) {
                // whoever waited is gone: nothing to tell
            }
            close(ready->fd);
            ready->fd = -1;
            return G_SOURCE_REMOVE;
        },
        r, nullptr);
}

void on_ready_sent(GObject *out, GAsyncResult *res, gpointer data)
{
    auto *r = static_cast<Ready *>(data);
    if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(out), res, nullptr, nullptr)) {
        ready_again(r);
        return;
    }
    // HTTP/1.0: the reply ends with the connection.
    g_input_stream_read_all_async(g_io_stream_get_input_stream(G_IO_STREAM(r->conn)), r->reply,
                                  sizeof r->reply, G_PRIORITY_DEFAULT, r->cancel, on_ready_reply,
                                  r);
}

void on_ready_connected(GObject *client, GAsyncResult *res, gpointer data)
{
    auto *r = static_cast<Ready *>(data);
    r->conn = g_socket_client_connect_finish(G_SOCKET_CLIENT(client), res, nullptr);
    if (r->conn == nullptr) {
        ready_again(r);
        return;
    }
    g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(r->conn)),
                                    r->request.data(), r->request.size(), G_PRIORITY_DEFAULT,
                                    r->cancel, on_ready_sent, r);
}

void ready_ask(Ready *r)
{
    g_autoptr(GSocketClient) client = g_socket_client_new();
    g_socket_client_set_timeout(client, 2);
    g_autoptr(GSocketAddress) addr = g_unix_socket_address_new(r->socket_path.c_str());
    r->asking = true;
    g_socket_client_connect_async(client, G_SOCKET_CONNECTABLE(addr), r->cancel, on_ready_connected,
                                  r);
}

void ready_start(Ready &r, const std::string &app_socket, const std::string &app_id)
{
    const char *fd = g_getenv("VCAM_READY_FD");
    r.fd = fd != nullptr ? atoi(fd) : -1;
    if (r.fd <= 2) {
        r.fd = -1;
        return;
    }
    r.socket_path = app_socket;
    r.request = "GET /local/" + app_id + "/status HTTP/1.0\r\nHost: localhost\r\n\r\n";
    r.cancel = g_cancellable_new();
    ready_ask(&r);
}

void ready_stop(Ready &r)
{
    if (r.cancel == nullptr)
        return;
    g_cancellable_cancel(r.cancel);
    if (r.retry != 0)
        g_source_remove(r.retry);
    while (r.asking)
        g_main_context_iteration(nullptr, TRUE);
    if (r.fd >= 0)
        close(r.fd);
    g_clear_object(&r.conn);
    g_clear_object(&r.cancel);
}

int cmd_device()
{
    std::string dir = state_dir();
    g_autoptr(GError) error = nullptr;
    // The one installed application.
    std::string apps = dir + "/apps", id, exe, access = "admin";
    g_autoptr(GDir) d = g_dir_open(apps.c_str(), 0, nullptr);
    for (const char *name = d ? g_dir_read_name(d) : nullptr; name != nullptr && id.empty();
         name = g_dir_read_name(d)) {
        g_autoptr(GKeyFile) m = g_key_file_new();
        std::string path = apps + "/" + name + "/manifest.ini";
        if (!g_key_file_load_from_file(m, path.c_str(), G_KEY_FILE_NONE, nullptr))
            continue;
        g_autofree char *e = g_key_file_get_string(m, "application", "executable", nullptr);
        g_autofree char *a = g_key_file_get_string(m, "application", "access", nullptr);
        if (e != nullptr && strchr(e, '/') == nullptr) {
            id = name;
            exe = e;
            if (a != nullptr)
                access = a;
        }
    }
    if (id.empty()) {
        say_error("vcam: no application is installed in %s; run vcam install PACKAGE_DIR\n",
                  dir.c_str());
        return 1;
    }
    VcamConfig cfg;
    cfg.speed = opts.speed < 0 ? 3000 : opts.speed;
    cfg.web_socket = dir + "/web.sock";
    cfg.app_id = id;
    cfg.app_html = device_app_dir(dir, id) + "/html";
    cfg.app_socket = dir + "/http/" + exe + ".sock";
    if (access != "admin" && access != "operator") {
        say_error("vcam: %s: unknown access level %s (admin or operator)\n", id.c_str(),
                  access.c_str());
        return 1;
    }
    cfg.app_admin_only = access == "admin";
    VcamAccount op, admin;
    if (!device_prepare(dir, &error) || !device_account(dir, "operator", op, nullptr, &error) ||
        !device_account(dir, "admin", admin, nullptr, &error)) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    cfg.accounts = {op, admin};
    g_setenv("VD_PLATFORM_DIR", dir.c_str(), TRUE);

    g_mkdir_with_parents((dir + "/logs").c_str(), 0700);
    std::ofstream syslog_file(dir + "/logs/syslog.log", std::ios::app);
    std::ofstream app_log(dir + "/logs/" + id + ".log", std::ios::app);
    g_autoptr(GSocket) log_sock = nullptr;
    guint log_source = 0;
    if (g_strcmp0(g_getenv("NETNS_RUN"), "1") == 0) { // /dev/log is ours only in the namespace
        log_sock = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_DATAGRAM,
                                G_SOCKET_PROTOCOL_DEFAULT, nullptr);
        g_autoptr(GSocketAddress) addr = g_unix_socket_address_new("/dev/log");
        if (log_sock != nullptr && g_socket_bind(log_sock, addr, TRUE, nullptr)) {
            GSource *src = g_socket_create_source(log_sock, G_IO_IN, nullptr);
            g_source_set_callback(src, G_SOURCE_FUNC(on_syslog), &syslog_file, nullptr);
            log_source = g_source_attach(src, nullptr);
            g_source_unref(src);
        }
    }

    if (!vcam_start(cfg, &error)) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    Program prog;
    std::string label = id;
    prog.on_line = [&app_log, label](const char *line) {
        printf("%s | %s\n", label.c_str(), line);
        fflush(stdout);
        app_log << line << '\n';
        app_log.flush();
        vcam_log_line(line);
    };
    prog.on_exit = [&loop] { g_main_loop_quit(loop); };
    std::string path = device_app_dir(dir, id) + "/" + exe;
    char *argv[] = {path.data(), nullptr};
    if (!program_start(prog, argv, dir, &error)) {
        say_error("vcam: cannot start %s: %s\n", path.c_str(), error->message);
        vcam_stop();
        return 1;
    }
    guint term = g_unix_signal_add(SIGTERM, quit_loop, loop);
    guint intr = g_unix_signal_add(SIGINT, quit_loop, loop);
    Ready ready;
    ready_start(ready, cfg.app_socket, id);
    g_main_loop_run(loop);
    ready_stop(ready);
    if (!prog.done)
        printf("vcam: stopping %s with SIGTERM\n", id.c_str());
    int status = 0;
    std::string ended = program_stop(prog, &status);
    printf("vcam: %s %s; the camera stops\n", id.c_str(), ended.c_str());
    fflush(stdout);
    g_source_remove(term);
    g_source_remove(intr);
    if (log_source != 0)
        g_source_remove(log_source);
    vcam_stop();
    return 0;
}

/* ---- start: the camera in its namespace, its web server on a port of this host ---- */

/* A browser's connection joined to the camera's web server socket, one direction per Pump.
 * When either side stops sending, both are closed at once: HTTP clients do not half-close, and
 * a server that keeps an idle connection open after its client left (libsoup 3.2 does) must
 * not keep the browser's side waiting in FIN-WAIT-2. */
struct Link;
struct Pump {
    Link *link;
    GInputStream *in;
    GOutputStream *out;
    char buf[16384];
};
struct Link {
    GSocketConnection *browser, *camera;
    Pump up, down; // browser to camera, camera to browser
    int running = 2;
    GCancellable *cancel;
};

void pump_read(Pump *p);

void pump_done(Pump *p)
{
    Link *l = p->link;
    g_cancellable_cancel(l->cancel); // the other direction ends too
    if (--l->running > 0)
        return;
    g_io_stream_close(G_IO_STREAM(l->browser), nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(l->camera), nullptr, nullptr);
    g_object_unref(l->browser);
    g_object_unref(l->camera);
    g_object_unref(l->cancel);
    delete l;
}

void on_pump_written(GObject *out, GAsyncResult *res, gpointer data)
{
    auto *p = static_cast<Pump *>(data);
    if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(out), res, nullptr, nullptr)) {
        pump_done(p);
        return;
    }
    pump_read(p);
}

void on_pump_read(GObject *in, GAsyncResult *res, gpointer data)
{
    auto *p = static_cast<Pump *>(data);
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(in), res, nullptr);
    if (n <= 0) {
        pump_done(p);
        return;
    }
    g_output_stream_write_all_async(p->out, p->buf, static_cast<gsize>(n), G_PRIORITY_DEFAULT,
                                    p->link->cancel, on_pump_written, p);
}

void pump_read(Pump *p)
{
    g_input_stream_read_async(p->in, p->buf, sizeof p->buf, G_PRIORITY_DEFAULT, p->link->cancel,
                              on_pump_read, p);
}

gboolean on_incoming(GSocketService *, GSocketConnection *conn, GObject *, gpointer data)
{
    auto *web_socket = static_cast<std::string *>(data);
    g_autoptr(GSocketClient) client = g_socket_client_new();
    g_autoptr(GSocketAddress) addr = g_unix_socket_address_new(web_socket->c_str());
    GSocketConnection *web =
        g_socket_client_connect(client, G_SOCKET_CONNECTABLE(addr), nullptr, nullptr);
    if (web == nullptr)
        return TRUE; // not up yet: the browser sees a closed connection and tries again
    auto *l = new Link;
    l->browser = G_SOCKET_CONNECTION(g_object_ref(conn));
    l->camera = web;
    l->cancel = g_cancellable_new();
    GIOStream *b = G_IO_STREAM(l->browser), *c = G_IO_STREAM(l->camera);
    l->up = {l, g_io_stream_get_input_stream(b), g_io_stream_get_output_stream(c), {}};
    l->down = {l, g_io_stream_get_input_stream(c), g_io_stream_get_output_stream(b), {}};
    pump_read(&l->up);
    pump_read(&l->down);
    return TRUE;
}

/* The host port, or a message that says why not. */
GSocketService *listen_on_port(guint port, GError **error)
{
    g_autoptr(GSocketService) service = g_socket_service_new();
    g_autoptr(GInetAddress) lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    g_autoptr(GSocketAddress) sa = g_inet_socket_address_new(lo, port);
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), sa, G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, error)) {
        g_prefix_error(error, "cannot listen on 127.0.0.1:%u: ", port);
        return nullptr;
    }
    return static_cast<GSocketService *>(g_steal_pointer(&service));
}

/* Whether start could run here: the state directory free and the port free. Touches nothing. */
int cmd_check()
{
    guint port = opts.port < 0 ? 8080 : static_cast<guint>(opts.port);
    g_autoptr(GError) error = nullptr;
    std::string holder;
    if (!device_lock_free(state_dir(), &error)) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    g_autoptr(GSocketService) service = listen_on_port(port, &error);
    if (service == nullptr) {
        say_error("vcam: %s (choose another with --port)\n", error->message);
        return 1;
    }
    return 0;
}

struct Started {
    GMainLoop *loop;
    GSubprocess *camera;
    guint port;
    std::string dir;
    VcamAccount admin;
    bool created;
    char ready[16];
    bool read_done = false;
};

/* The banner, once the camera says it is up: last, and set apart from the lines before. */
void on_camera_ready(GObject *in, GAsyncResult *res, gpointer data)
{
    auto *s = static_cast<Started *>(data);
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(in), res, nullptr);
    s->read_done = true;
    if (n < 5 || strncmp(s->ready, "ready", 5) != 0)
        return; // it ended before: what it said is all there is
    printf("\n  -------------------------------------------------------------------------\n");
    printf("  Camera page:  http://127.0.0.1:%u/\n", s->port);
    if (s->created)
        printf("  Log in as:    %s / %s   (kept in %s/vcam-accounts.ini)\n", s->admin.user.c_str(),
               s->admin.password.c_str(), s->dir.c_str());
    else
        printf("  Log in as:    %s (password in %s/vcam-accounts.ini)\n", s->admin.user.c_str(),
               s->dir.c_str());
    printf("\n  Ctrl-C stops the application, then the camera.\n");
    printf("  -------------------------------------------------------------------------\n\n");
    fflush(stdout);
}

int cmd_start()
{
    std::string dir = state_dir();
    guint port = opts.port < 0 ? 8080 : static_cast<guint>(opts.port);
    g_autoptr(GError) error = nullptr;
    // Nothing is touched while another camera uses the directory.
    int lock = -1;
    if (!device_lock(dir, "start", port, &lock, &error)) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    // The host port, before anything is made and before the camera goes into its namespace.
    g_autoptr(GSocketService) service = listen_on_port(port, &error);
    if (service == nullptr) {
        say_error("vcam: %s (choose another with --port)\n", error->message);
        close(lock);
        return 1;
    }
    VcamAccount admin;
    bool created = false;
    if (!device_prepare(dir, &error) || !device_account(dir, "admin", admin, &created, &error)) {
        say_error("vcam: %s\n", error->message);
        close(lock);
        return 1;
    }
    std::string web_socket = dir + "/web.sock";
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &web_socket);

    g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
    std::vector<std::string> args = {VCAM_NETNS_RUN, self, "device", "--state", dir};
    if (opts.speed >= 0) {
        args.push_back("--speed");
        args.push_back(std::to_string(opts.speed));
    }
    std::vector<const char *> argv;
    for (const auto &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // The camera holds the directory's lock as long as it runs (fd 3), and says on fd 4 when it
    // is up; it ends when this process ends.
    int ready_pipe[2];
    if (!g_unix_open_pipe(ready_pipe, FD_CLOEXEC, &error)) {
        say_error("vcam: %s\n", error->message);
        close(lock);
        return 1;
    }
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_take_fd(launcher, lock, 3);
    g_subprocess_launcher_take_fd(launcher, ready_pipe[1], 4);
    g_subprocess_launcher_setenv(launcher, "VCAM_READY_FD", "4", TRUE);
    ChildSetup setup{getpid(), false};
    g_subprocess_launcher_set_child_setup(launcher, child_setup, &setup, nullptr);
    g_autoptr(GSubprocess) camera = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_clear_object(&launcher); // the fds it holds for the camera are closed here
    g_autoptr(GInputStream) ready_in = g_unix_input_stream_new(ready_pipe[0], TRUE);
    if (camera == nullptr) {
        say_error("vcam: cannot start the camera: %s\n", error->message);
        return 1;
    }

    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    Started started{loop, camera, port, dir, admin, created, {}};
    g_autoptr(GCancellable) cancel = g_cancellable_new();
    g_input_stream_read_async(ready_in, started.ready, sizeof started.ready, G_PRIORITY_DEFAULT,
                              cancel, on_camera_ready, &started);
    auto to_camera = [](gpointer data) -> gboolean {
        g_subprocess_send_signal(static_cast<Started *>(data)->camera, SIGTERM);
        return G_SOURCE_CONTINUE;
    };
    guint term = g_unix_signal_add(SIGTERM, to_camera, &started);
    guint intr = g_unix_signal_add(SIGINT, to_camera, &started);
    g_subprocess_wait_async(
        camera, nullptr, [](GObject *, GAsyncResult *, gpointer l) { quit_loop(l); }, loop);
    g_socket_service_start(service);
    g_main_loop_run(loop);
    g_socket_service_stop(service);
    g_source_remove(term);
    g_source_remove(intr);
    g_cancellable_cancel(cancel); // a read still pending ends before its buffer goes
    while (!started.read_done)
        g_main_context_iteration(nullptr, TRUE);
    if (g_subprocess_get_if_signaled(camera)) {
        printf("vcam: the camera %s\n", how_it_ended(camera).c_str());
        fflush(stdout);
    }
    return status_of(camera);
}

} // namespace

/* The GObject classes the main thread uses beside the camera's server thread, made before that
 * thread starts: GObject's class set-up is thread-safe, but under locks that ThreadSanitizer
 * cannot see, so two threads setting up classes at once read as a race. */
void prepare_classes()
{
    for (GType t : {G_TYPE_SUBPROCESS_LAUNCHER, G_TYPE_SUBPROCESS, G_TYPE_DATA_INPUT_STREAM,
                    G_TYPE_SOCKET_CLIENT, G_TYPE_UNIX_SOCKET_ADDRESS, G_TYPE_UNIX_INPUT_STREAM,
                    G_TYPE_SOCKET_CONNECTION, G_TYPE_UNIX_CONNECTION, G_TYPE_SOCKET,
                    G_TYPE_CANCELLABLE, G_TYPE_SOCKET_SERVICE})
        g_type_class_unref(g_type_class_ref(t));
}

int main(int argc, char **argv)
{
    prepare_classes();
    g_auto(GStrv) given = g_strdupv(argv);
    original_argv = given;
    GOptionEntry entries[] = {
        {"state", 0, 0, G_OPTION_ARG_FILENAME, &opts.state,
         "The camera's state directory ($VD_PLATFORM_DIR)", "DIR"},
        {"port", 0, 0, G_OPTION_ARG_INT, &opts.port,
         "start: host port of the web page (8080); serve: PTZ port (80)", "N"},
        {"speed", 0, 0, G_OPTION_ARG_DOUBLE, &opts.speed,
         "Lens speed in zoom units per second; 0 moves at once", "S"},
        {"scenario", 0, 0, G_OPTION_ARG_STRING, &opts.scenario,
         "run: how the visual zoom moves: sweep, steps, random, still", "NAME"},
        {"duration", 0, 0, G_OPTION_ARG_DOUBLE, &opts.duration, "run: seconds before the stop",
         "S"},
        {"package", 0, 0, G_OPTION_ARG_FILENAME, &opts.package_dir,
         "run: the application package's directory", "DIR"},
        {"address", 0, 0, G_OPTION_ARG_STRING, &opts.address, "serve: address (127.0.0.1)", "A"},
        {"user", 0, 0, G_OPTION_ARG_STRING, &opts.user, "serve: the account's name", "NAME"},
        {"password-file", 0, 0, G_OPTION_ARG_FILENAME, &opts.password_file,
         "serve: file holding the account's password", "FILE"},
        {"keep", 0, 0, G_OPTION_ARG_NONE, &opts.keep,
         "run: keep the temporary camera state at the end, and say where", nullptr},
        {"fresh", 0, 0, G_OPTION_ARG_NONE, &opts.fresh,
         "install: into an emptied state directory (refused while a camera runs on it)", nullptr},
        {"version", 0, 0, G_OPTION_ARG_NONE, &opts.version, "Print the version and exit", nullptr},
        {"fault", 0, 0, G_OPTION_ARG_STRING, &opts.fault,
         "serve: start with a fault: refused, hang, empty, garbage, cut, crlf, reordered, "
         "unauthorized, unavailable, trickle, redirect, flood",
         "MODE"},
        {},
    };
    g_autoptr(GOptionContext) ctx = g_option_context_new(
        "install PACKAGE_DIR | start | check | param get|set NAME [VALUE] | run -- PROGRAM | "
        "serve");
    g_option_context_set_summary(ctx, "A virtual camera with a PTZ web interface.");
    g_option_context_add_main_entries(ctx, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(ctx, &argc, &argv, &error)) {
        say_error("vcam: %s\n", error->message);
        return 2;
    }
    int rc = 2;
    std::string cmd = argc >= 2 ? argv[1] : "";
    const char *commands[] = {"install", "start", "check", "param", "run", "serve", "device"};
    bool known = std::find_if(std::begin(commands), std::end(commands),
                              [&cmd](const char *c) { return cmd == c; }) != std::end(commands);
    if (opts.version) {
        printf("vcam %s\n", VCAM_VERSION);
        rc = 0;
    } else if (opts.port != -1 && (opts.port < 1 || opts.port > 65535)) {
        say_error("vcam: --port %d is not a port: give one of 1..65535\n", opts.port);
    } else if (!cmd.empty() && !known) {
        say_error("vcam: unknown command \"%s\" (install, start, check, param, run, serve; "
                  "vcam --help says more)\n",
                  cmd.c_str());
    } else if (cmd == "serve" && argc == 2) {
        rc = cmd_serve();
    } else if (cmd == "run" && argc >= 3) {
        int first = g_str_equal(argv[2], "--") ? 3 : 2;
        if (first < argc)
            rc = cmd_run(argv + first);
        else
            say_error("vcam: run needs a program\n");
    } else if (cmd == "install" && argc == 3) {
        rc = cmd_install(argv[2]);
    } else if (cmd == "param" && argc >= 4) {
        rc = cmd_param(argc - 2, argv + 2);
    } else if (cmd == "start" && argc == 2) {
        rc = cmd_start();
    } else if (cmd == "check" && argc == 2) {
        rc = cmd_check();
    } else if (cmd == "device" && argc == 2) {
        rc = cmd_device();
    } else {
        g_autofree char *help = g_option_context_get_help(ctx, TRUE, nullptr);
        fputs(help, stderr);
    }
    g_free(opts.address);
    g_free(opts.user);
    g_free(opts.password_file);
    g_free(opts.fault);
    g_free(opts.scenario);
    g_free(opts.package_dir);
    g_free(opts.state);
    return rc;
}
