/* vcam: a virtual camera for trying and testing the application without hardware.
 *
 *   vcam install PACKAGE_DIR            install an application package into the camera
 *   vcam start [--port N]               start the camera with its application; its web page is
 *                                       on 127.0.0.1:N (8080) of this host; Ctrl-C stops it
 *   vcam param get|set NAME [VALUE]     read or change a parameter, as the device's tools do
 *   vcam run [options] -- PROGRAM [ARG] a camera for PROGRAM that plays a scenario headless,
 *                                       prints how the thermal zoom follows, then stops it
 *   vcam serve [options]                the PTZ interface alone, until SIGTERM or SIGINT
 *
 * The camera's state lives in $VD_PLATFORM_DIR (or ~/.local/state/vd-platform). start runs the
 * camera itself ("vcam device") in a private network namespace through netns-run, and forwards
 * the host port to the camera's web server; run goes into a namespace of its own; serve expects
 * to be inside one already.
 * Everything here runs on the main thread; the camera's servers have their own (see vcam.h).
 */
#include "device.h"
#include "vcam.h"

#include "platform/vd_parameter.h"
#include "platform/vd_platform.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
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
};

// Options filled in by main's option parser and read by every command; -1 in port or speed means
// not given, and each command picks its own default: port 80 for serve and 8080 for start, speed 0
// for serve and 3000 for run and device.
Options opts;
char **original_argv = nullptr; // as given, for going into a namespace

/* Runs this same command again inside a private network namespace, unless it is in one. */
void enter_namespace()
{
    // NETNS_RUN equal to 1 is taken to mean the process already runs inside the namespace;
    // otherwise the same command is executed again through VCAM_NETNS_RUN.
    if (g_strcmp0(g_getenv("NETNS_RUN"), "1") == 0)
        return;
    // The running binary's own path, so the command run again is this same program whatever
    // argv[0] held.
    g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
    std::vector<char *> argv = {const_cast<char *>(VCAM_NETNS_RUN), self};
    // Skips argv[0] and passes every option and argument as given, so the new process parses them
    // again. original_argv is used because the parser has already removed the options from argv.
    for (char **a = original_argv + 1; *a != nullptr; a++)
        argv.push_back(*a);
    argv.push_back(nullptr);
    // Output still buffered would be lost when execv replaces the process image.
    fflush(stdout);
    // execv returns only on failure; on success nothing after this line runs.
    execv(VCAM_NETNS_RUN, argv.data());
    g_printerr("vcam: cannot run %s: %s\n", VCAM_NETNS_RUN, g_strerror(errno));
    exit(1);
}

std::string state_dir()
{
    // --state takes precedence over vd_platform_dir().
    return opts.state != nullptr ? std::string(opts.state) : vd_platform_dir();
}

bool read_password_file(const char *path, std::string &out, GError **error)
{
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, error))
        return false;
    // Drops trailing whitespace such as the file's final newline; a file of whitespace alone ends
    // up empty and is rejected below.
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
    // Keeps the source, so signal sources stay installed until removed by id; a timeout that must
    // fire once wraps this, as program_stop does.
    return G_SOURCE_CONTINUE;
}

/* ---- The application as a child process ---- */

struct Program {
    // Owned by the Program until program_stop clears it; out reads the child's stdout, with stderr
    // merged into it.
    GSubprocess *proc = nullptr;
    GDataInputStream *out = nullptr;
    std::function<void(const char *)> on_line;
    std::function<void()> on_exit;
    // Set before on_exit runs; callers test it to tell whether the child is still running.
    bool done = false;
};

// Declared ahead because it and on_program_line call each other.
void read_program_line(Program *p);

// Each finished read lands here and starts the next one, so lines arrive one at a time and in
// order.
void on_program_line(GObject *src, GAsyncResult *res, gpointer data)
{
    auto *p = static_cast<Program *>(data);
    g_autofree char *line =
        g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(src), res, nullptr, nullptr);
    // A null line means end of stream or a read error; either way no further read is queued.
    if (line == nullptr)
        return; // end of output
    // Empty lines are skipped and never reach on_line.
    if (*line != '\0')
        p->on_line(line);
    read_program_line(p);
}

void read_program_line(Program *p)
{
    // The Program's address is the user data of every pending read, so the Program must stay in
    // place until program_stop frees the stream.
    g_data_input_stream_read_line_async(p->out, G_PRIORITY_DEFAULT, nullptr, on_program_line, p);
}

void on_program_exit(GObject *, GAsyncResult *, gpointer data)
{
    // Runs when the wait started in program_start completes.
    auto *p = static_cast<Program *>(data);
    p->done = true;
    if (p->on_exit)
        p->on_exit();
}

/* Starts the program in a process group of its own, so that a Ctrl-C meant for vcam does not
 * reach it: vcam stops it with SIGTERM, as the device's platform does. */
bool program_start(Program &p, char **argv, const std::string &dir, GError **error)
{
    // With stderr merged, everything the child writes arrives through the one pipe read by
    // on_program_line.
    g_autoptr(GSubprocessLauncher) launcher =
        g_subprocess_launcher_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                G_SUBPROCESS_FLAGS_STDERR_MERGE));
    // The child is given the camera's state directory.
    g_subprocess_launcher_setenv(launcher, "VD_PLATFORM_DIR", dir.c_str(), TRUE);
    // Runs in the child before exec: setpgid(0, 0) makes the child the leader of a new process
    // group, and a terminal delivers Ctrl-C only to its foreground group.
    g_subprocess_launcher_set_child_setup(
        launcher, [](gpointer) { setpgid(0, 0); }, nullptr, nullptr);
    p.proc = g_subprocess_launcher_spawnv(launcher, argv, error);
    if (p.proc == nullptr)
        return false;
    p.out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(p.proc));
    // Both the reading and the wait start at once; their callbacks hold &p, so p must not be moved
    // or copied afterwards.
    read_program_line(&p);
    g_subprocess_wait_async(p.proc, nullptr, on_program_exit, &p);
    return true;
}

/* SIGTERM, then up to 10 s for a clean exit; returns the exit status (1 if killed). A loop of
 * its own: the caller's signal handlers, still installed, quit only the caller's loop (a Ctrl-C
 * in a terminal brings SIGINT and then, from vcam start, SIGTERM). */
int program_stop(Program &p)
{
    // A child that has already exited is not signalled; only the pending output is drained.
    if (!p.done) {
        g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
        g_subprocess_send_signal(p.proc, SIGTERM);
        // Replaces the caller's on_exit, so the child's exit now ends only this nested loop.
        // Capturing by reference is sound because on_exit is reset at the end of this block, while
        // loop still exists.
        p.on_exit = [&loop] { g_main_loop_quit(loop); };
        // The comma expression calls quit_loop and then returns G_SOURCE_REMOVE, so this timer
        // fires at most once.
        guint limit = g_timeout_add_seconds(
            10, [](gpointer l) { return quit_loop(l), G_SOURCE_REMOVE; }, loop);
        g_main_loop_run(loop);
        // The 10 s timer ended the loop while the child was still running.
        if (!p.done) {
            printf("vcam: the program did not stop within 10 s; killing it\n");
            g_subprocess_force_exit(p.proc);
            // Waits synchronously after the forced exit, so that the exit state read below is set.
            g_subprocess_wait(p.proc, nullptr, nullptr);
        } else {
            // The child exited first, so the timer still exists and must be removed; after firing
            // it would be gone already.
            g_source_remove(limit);
        }
        p.on_exit = nullptr;
    }
    // What it wrote last.
    while (g_main_context_iteration(nullptr, FALSE))
        ;
    // A child that did not exit normally, for example one killed after the 10 s limit, reports 1;
    // exit(3) reports 3.
    int status = g_subprocess_get_if_exited(p.proc) ? g_subprocess_get_exit_status(p.proc) : 1;
    // Freed only after the drain above, so lines already queued have been delivered.
    g_clear_object(&p.out);
    g_clear_object(&p.proc);
    return status;
}

/* ---- serve ---- */

int cmd_serve()
{
    VcamConfig cfg;
    if (opts.address != nullptr)
        cfg.address = opts.address;
    // serve listens on the PTZ port, 80 unless --port is given; an unset address keeps
    // VcamConfig's own default.
    cfg.port = opts.port < 0 ? 80 : static_cast<guint>(opts.port);
    cfg.speed = opts.speed < 0 ? 0 : opts.speed;
    g_autoptr(GError) error = nullptr;
    if (opts.user != nullptr) {
        VcamAccount a{opts.user, "", true};
        // Usage errors return 2; failures at run time return 1, the same split main uses.
        if (opts.password_file == nullptr) {
            g_printerr("vcam: --user needs --password-file\n");
            return 2;
        }
        if (!read_password_file(opts.password_file, a.password, &error)) {
            g_printerr("vcam: %s\n", error->message);
            return 1;
        }
        cfg.accounts.push_back(a);
    }
    // The fault is applied only after the camera has started, so an unknown fault name must stop
    // the started camera again before returning.
    if (!vcam_start(cfg, &error)) {
        g_printerr("vcam: %s\n", error->message);
        return 1;
    }
    if (opts.fault != nullptr) {
        VcamFault f;
        if (!vcam_fault_from_name(opts.fault, &f)) {
            g_printerr("vcam: unknown fault mode %s\n", opts.fault);
            vcam_stop();
            return 2;
        }
        vcam_set_fault(f);
    }
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    // Both signals only end the loop; their sources are removed afterwards, before vcam_stop runs.
    guint term = g_unix_signal_add(SIGTERM, quit_loop, loop);
    guint intr = g_unix_signal_add(SIGINT, quit_loop, loop);
    printf("vcam: listening on http://%s:%u%s\n", cfg.address.c_str(), cfg.port,
           cfg.accounts.empty() ? " (no authentication)" : "");
    // Flushed so that a process reading vcam's output through a pipe sees the line at once.
    fflush(stdout);
    g_main_loop_run(loop);
    g_source_remove(term);
    g_source_remove(intr);
    vcam_stop();
    return 0;
}

/* ---- run ---- */

struct Table {
    // Origin of the time column printed by since_start.
    gint64 t0 = 0;
    // Values of the last sample, kept for comparison; -1 before any sample has been taken.
    int last_row[3] = {-1, -1, -1};
    // follow delay: from the visual lens settling to the thermal lens settling after a command
    gint64 visual_settled_at = 0;
    // Thermal command count when the visual lens came to rest; a higher count later shows a
    // command was sent after it settled.
    guint commands_at_settle = 0;
    // Largest follow delay seen, in seconds, printed in the summary.
    double max_delay = 0;
};

// Global because on_sample is a timeout callback given no user data.
Table table;

double since_start()
{
    return static_cast<double>(g_get_monotonic_time() - table.t0) / G_USEC_PER_SEC;
}

gboolean on_sample(gpointer)
{
    // Columns: the visual zoom, the last zoom commanded to the thermal lens, and the thermal zoom.
    int row[3] = {vcam_zoom(1), vcam_last_thermal_command(), vcam_zoom(2)};
    // A row is printed only when one of the three values changed since the last sample.
    if (row[0] != table.last_row[0] || row[1] != table.last_row[1] || row[2] != table.last_row[2]) {
        printf("%6.1f  %6d  %6d  %7d\n", since_start(), row[0], row[1], row[2]);
        fflush(stdout);
    }
    gint64 now = g_get_monotonic_time();
    // While the visual lens is still moving, any measurement in progress is dropped.
    if (vcam_zoom(1) != vcam_zoom_target(1)) {
        table.visual_settled_at = 0;
    } else if (table.visual_settled_at == 0 && row[0] != table.last_row[0]) {
        table.visual_settled_at = now;
        table.commands_at_settle = vcam_thermal_commands();
    }
    // A measurement ends once a thermal command has followed the settling and the thermal lens is
    // at its target. Example: visual settles at 5.0 s, a thermal command goes out, and the thermal
    // lens arrives at 6.1 s, giving about 1.1 s, with 100 ms resolution.
    if (table.visual_settled_at != 0 && vcam_thermal_commands() > table.commands_at_settle &&
        vcam_zoom(2) == vcam_zoom_target(2)) {
        table.max_delay = std::max(
            table.max_delay, static_cast<double>(now - table.visual_settled_at) / G_USEC_PER_SEC);
        table.visual_settled_at = 0;
    }
    // Kept for the next sample's comparisons.
    std::copy(row, row + 3, table.last_row);
    return G_SOURCE_CONTINUE;
}

int cmd_run(char **program)
{
    enter_namespace(); // 127.0.0.1:80 is the camera's own, not the host's
    std::string dir;
    g_autofree char *tmp = nullptr;
    // An explicit state directory is used as it is; otherwise every run gets a new, empty
    // temporary directory.
    if (opts.state != nullptr || g_getenv("VD_PLATFORM_DIR") != nullptr) {
        dir = state_dir();
    } else {
        g_autoptr(GError) e = nullptr;
        // Creates a new directory in the system's temporary directory, with XXXXXX replaced by a
        // unique name.
        tmp = g_dir_make_tmp("vcam-XXXXXX", &e);
        if (tmp == nullptr) {
            g_printerr("vcam: %s\n", e->message);
            return 1;
        }
        dir = tmp;
    }
    const char *scenario = opts.scenario != nullptr ? opts.scenario : "sweep";
    // "still" is the name users give; it is mapped to the scenario name "stop". The error message
    // below lists the names users give.
    if (g_str_equal(scenario, "still"))
        scenario = "stop";
    if (!g_str_equal(scenario, "sweep") && !g_str_equal(scenario, "steps") &&
        !g_str_equal(scenario, "random") && !g_str_equal(scenario, "stop")) {
        g_printerr("vcam: unknown scenario %s (sweep, steps, random, still)\n", scenario);
        return 2;
    }
    VcamConfig cfg;
    // run moves the lenses at 3000 zoom units per second unless --speed says otherwise.
    cfg.speed = opts.speed < 0 ? 3000 : opts.speed;
    VcamAccount op;
    g_autoptr(GError) error = nullptr;
    // The package from --package, or VCAM_PACKAGE_DIR, is installed first; the operator account is
    // read only if that succeeded, and either failure reports through the same error.
    if (!device_install(dir, opts.package_dir ? opts.package_dir : VCAM_PACKAGE_DIR, false, nullptr,
                        &error) ||
        !device_account(dir, "operator", op, nullptr, &error)) {
        g_printerr("vcam: %s\n", error->message);
        return 1;
    }
    // Only the operator account is configured, so the PTZ interface accepts that one user.
    cfg.accounts.push_back(op);
    if (!vcam_start(cfg, &error)) {
        g_printerr("vcam: %s\n", error->message);
        return 1;
    }
    printf("vcam: camera state in %s; PTZ interface on http://127.0.0.1:%u (user %s)\n",
           dir.c_str(), cfg.port, op.user.c_str());

    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    Program prog;
    // Every output line of the program gets a time stamp and the label "program".
    prog.on_line = [](const char *line) {
        printf("%6.1f  %s | %s\n", since_start(), "program", line);
        fflush(stdout);
    };
    // A program that exits before the duration ends the run early.
    prog.on_exit = [&loop] { g_main_loop_quit(loop); };
    if (!program_start(prog, program, dir, &error)) {
        g_printerr("vcam: cannot start %s: %s\n", program[0], error->message);
        vcam_stop();
        return 1;
    }
    // Set before the loop runs, and the output and sampling callbacks run only inside the loop, so
    // every time stamp is measured from this moment.
    table.t0 = g_get_monotonic_time();
    printf("  time  visual  target  thermal\n");
    guint sample = g_timeout_add(100, on_sample, nullptr);
    // The duration in milliseconds: the default 20 s gives 20000.
    guint stop = g_timeout_add(static_cast<guint>(opts.duration * 1000), quit_loop, loop);
    guint term = g_unix_signal_add(SIGTERM, quit_loop, loop);
    guint intr = g_unix_signal_add(SIGINT, quit_loop, loop);
    // Runs once, one second after the timers are set. The scenario pointer refers either to a
    // literal or to opts.scenario, and both last until main returns.
    guint first = g_timeout_add_once(
        1000, [](gpointer s) { vcam_scenario_start(static_cast<const char *>(s)); },
        const_cast<char *>(scenario));
    g_main_loop_run(loop);
    // quit_loop keeps its source, so this id is still valid whether or not the timer fired.
    g_source_remove(stop);
    if (!prog.done)
        printf("%6.1f  vcam: sending SIGTERM to %s\n", since_start(), program[0]);
    // Sampling and the signal sources are removed only after this, so rows keep printing while the
    // program shuts down.
    int status = program_stop(prog);
    for (guint id : {sample, term, intr})
        g_source_remove(id);
    // A one-shot timeout that has fired is gone, so its id is looked up before removal.
    if (g_main_context_find_source_by_id(nullptr, first) != nullptr)
        g_source_remove(first);
    printf("summary: %u thermal zoom commands, largest follow delay %.1f s, %s exit status %d\n",
           vcam_thermal_commands(), table.max_delay, program[0], status);
    vcam_stop();
    // run exits with the program's status.
    return status;
}

/* ---- install, param ---- */

int cmd_install(const char *package)
{
    std::string dir = state_dir(), id;
    g_autoptr(GError) error = nullptr;
    // The true argument differs from run's false; id receives the installed application's id.
    if (!device_install(dir, package, true, &id, &error)) {
        g_printerr("vcam: %s\n", error->message);
        return 1;
    }
    printf("vcam: installed %s into %s\n", id.c_str(), device_app_dir(dir, id).c_str());
    return 0;
}

int cmd_param(int argc, char **argv)
{
    // argv starts at "get" or "set" here, because main passes argv + 2: get NAME gives 2 entries
    // and set NAME VALUE gives 3. main passes at least two, so argv[1] exists.
    bool get = argc == 2 && g_str_equal(argv[0], "get");
    bool set = argc == 3 && g_str_equal(argv[0], "set");
    // A name without a dot is refused: names must be given in full.
    if ((!get && !set) || strchr(argv[1], '.') == nullptr) {
        g_printerr("usage: vcam param get NAME | vcam param set NAME VALUE "
                   "(NAME in full, like root.tandemlens.StartZoom)\n");
        return 2;
    }
    // Set before vd_parameter_new, so the handle made next sees the state directory chosen here.
    g_setenv("VD_PLATFORM_DIR", state_dir().c_str(), TRUE);
    g_autoptr(GError) error = nullptr;
    VDParameter *h = vd_parameter_new("vcam", &error);
    if (h == nullptr) {
        g_printerr("vcam: %s\n", error->message);
        return 1;
    }
    g_autofree char *value = nullptr;
    bool ok = get ? vd_parameter_get(h, argv[1], &value, &error)
                  : vd_parameter_set(h, argv[1], argv[2], TRUE, &error);
    vd_parameter_free(h);
    if (!ok) {
        g_printerr("vcam: %s\n", error->message);
        return 1;
    }
    if (get) {
        g_autofree char *lower = g_ascii_strdown(argv[1], -1);
        // Any name containing "password", in any case, prints ***** instead of its value:
        // root.Foo.AdminPassword is lowered to contain "password".
        printf("%s\n", strstr(lower, "password") != nullptr ? "*****" : value);
    }
    return 0;
}

/* ---- device: the camera itself, inside its namespace ---- */

/* The system log of the camera: whatever the application sends to /dev/log. */
gboolean on_syslog(GSocket *sock, GIOCondition, gpointer file)
{
    char buf[8192];
    // One datagram per receive; the 8192-byte buffer truncates a longer one.
    gssize n = g_socket_receive(sock, buf, sizeof buf, nullptr, nullptr);
    if (n > 0) {
        auto *out = static_cast<std::ofstream *>(file);
        // Each message is written as one line and flushed at once.
        out->write(buf, n);
        *out << '\n';
        out->flush();
    }
    // The socket stays watched for further messages.
    return G_SOURCE_CONTINUE;
}

int cmd_device()
{
    std::string dir = state_dir();
    g_autoptr(GError) error = nullptr;
    // The one installed application.
    std::string apps = dir + "/apps", id, exe, access = "admin";
    g_autoptr(GDir) d = g_dir_open(apps.c_str(), 0, nullptr);
    // Stops at the first application whose manifest loads and names an executable; g_dir_read_name
    // returns names in no set order, so when several are installed the choice is not fixed.
    for (const char *name = d ? g_dir_read_name(d) : nullptr; name != nullptr && id.empty();
         name = g_dir_read_name(d)) {
        g_autoptr(GKeyFile) m = g_key_file_new();
        std::string path = apps + "/" + name + "/manifest.ini";
        if (!g_key_file_load_from_file(m, path.c_str(), G_KEY_FILE_NONE, nullptr))
            continue;
        g_autofree char *e = g_key_file_get_string(m, "application", "executable", nullptr);
        g_autofree char *a = g_key_file_get_string(m, "application", "access", nullptr);
        // The executable must be a bare file name in the application's directory; a name
        // containing a slash skips that application.
        if (e != nullptr && strchr(e, '/') == nullptr) {
            id = name;
            exe = e;
            if (a != nullptr)
                access = a;
        }
    }
    if (id.empty()) {
        g_printerr("vcam: no application is installed in %s; run vcam install PACKAGE_DIR\n",
                   dir.c_str());
        return 1;
    }
    VcamConfig cfg;
    // Same default speed as run.
    cfg.speed = opts.speed < 0 ? 3000 : opts.speed;
    cfg.web_socket = dir + "/web.sock";
    cfg.app_id = id;
    cfg.app_html = device_app_dir(dir, id) + "/html";
    // The application's socket lies under http/ and is named after its executable.
    cfg.app_socket = dir + "/http/" + exe + ".sock";
    // Checked after the manifest scan, so a bad access level fails the command with status 1.
    if (access != "admin" && access != "operator") {
        g_printerr("vcam: %s: unknown access level %s (admin or operator)\n", id.c_str(),
                   access.c_str());
        return 1;
    }
    cfg.app_admin_only = access == "admin";
    VcamAccount op, admin;
    // The state is prepared first, then both accounts are read; the first failure stops the
    // command.
    if (!device_prepare(dir, &error) || !device_account(dir, "operator", op, nullptr, &error) ||
        !device_account(dir, "admin", admin, nullptr, &error)) {
        g_printerr("vcam: %s\n", error->message);
        return 1;
    }
    cfg.accounts = {op, admin};
    g_setenv("VD_PLATFORM_DIR", dir.c_str(), TRUE);

    // Its result is not checked; if the directory cannot be made, the log streams below simply
    // fail to open.
    g_mkdir_with_parents((dir + "/logs").c_str(), 0700);
    // Opened in append mode, so logs grow across camera runs.
    std::ofstream syslog_file(dir + "/logs/syslog.log", std::ios::app);
    std::ofstream app_log(dir + "/logs/" + id + ".log", std::ios::app);
    g_autoptr(GSocket) log_sock = nullptr;
    guint log_source = 0;
    if (g_strcmp0(g_getenv("NETNS_RUN"), "1") == 0) { // /dev/log is ours only in the namespace
        log_sock = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_DATAGRAM,
                                G_SOCKET_PROTOCOL_DEFAULT, nullptr);
        g_autoptr(GSocketAddress) addr = g_unix_socket_address_new("/dev/log");
        // Best effort: if the socket cannot be made or bound, the camera runs without collecting
        // the system log.
        if (log_sock != nullptr && g_socket_bind(log_sock, addr, TRUE, nullptr)) {
            GSource *src = g_socket_create_source(log_sock, G_IO_IN, nullptr);
            // The log stream's address is the user data; the stream lives until cmd_device
            // returns, and the source is removed before then on the normal path.
            g_source_set_callback(src, G_SOURCE_FUNC(on_syslog), &syslog_file, nullptr);
            log_source = g_source_attach(src, nullptr);
            // The attached context holds its own reference; this drops the local one.
            g_source_unref(src);
        }
    }

    if (!vcam_start(cfg, &error)) {
        g_printerr("vcam: %s\n", error->message);
        return 1;
    }
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    Program prog;
    std::string label = id;
    // label is copied and app_log captured by reference; each line goes to stdout, to the
    // application's log file and to vcam_log_line.
    prog.on_line = [&app_log, label](const char *line) {
        printf("%s | %s\n", label.c_str(), line);
        fflush(stdout);
        app_log << line << '\n';
        app_log.flush();
        vcam_log_line(line);
    };
    // The application's exit ends the loop, and with it the camera.
    prog.on_exit = [&loop] { g_main_loop_quit(loop); };
    std::string path = device_app_dir(dir, id) + "/" + exe;
    // path.data() gives the mutable char * that argv needs; path outlives the spawn.
    char *argv[] = {path.data(), nullptr};
    if (!program_start(prog, argv, dir, &error)) {
        g_printerr("vcam: cannot start %s: %s\n", path.c_str(), error->message);
        vcam_stop();
        return 1;
    }
    // A signal ends the loop, and program_stop then stops the application with SIGTERM.
    guint term = g_unix_signal_add(SIGTERM, quit_loop, loop);
    guint intr = g_unix_signal_add(SIGINT, quit_loop, loop);
    g_main_loop_run(loop);
    if (!prog.done)
        printf("vcam: stopping %s with SIGTERM\n", id.c_str());
    int status = program_stop(prog);
    printf("vcam: %s exited with status %d; the camera stops\n", id.c_str(), status);
    fflush(stdout);
    g_source_remove(term);
    g_source_remove(intr);
    if (log_source != 0)
        g_source_remove(log_source);
    vcam_stop();
    // The device command returns 0 whatever the application's status, which is printed above.
    return 0;
}

/* ---- start: the camera in its namespace, its web server on a port of this host ---- */

struct Splice {
    // Each stream holds one reference, dropped in on_spliced when the splice ends.
    GIOStream *a, *b;
};

void on_spliced(GObject *, GAsyncResult *res, gpointer data)
{
    auto *s = static_cast<Splice *>(data);
    // The outcome is not checked; the streams are released either way.
    g_io_stream_splice_finish(res, nullptr);
    g_object_unref(s->a);
    g_object_unref(s->b);
    delete s;
}

/* Each browser connection to the host port is joined to the camera's web server socket. */
gboolean on_incoming(GSocketService *, GSocketConnection *conn, GObject *, gpointer data)
{
    // The user data is cmd_start's web_socket string, alive while the service runs.
    auto *web_socket = static_cast<std::string *>(data);
    g_autoptr(GSocketClient) client = g_socket_client_new();
    g_autoptr(GSocketAddress) addr = g_unix_socket_address_new(web_socket->c_str());
    // A blocking connect on the main thread.
    GSocketConnection *web =
        g_socket_client_connect(client, G_SOCKET_CONNECTABLE(addr), nullptr, nullptr);
    if (web == nullptr)
        return TRUE; // not up yet: the browser sees a closed connection and tries again
    // conn belongs to the signal for the handler's duration only; the extra reference keeps it
    // until on_spliced. The reference to web from the connect is handed over as well.
    g_io_stream_splice_async(G_IO_STREAM(g_object_ref(conn)), G_IO_STREAM(web),
                             static_cast<GIOStreamSpliceFlags>(G_IO_STREAM_SPLICE_CLOSE_STREAM1 |
                                                               G_IO_STREAM_SPLICE_CLOSE_STREAM2),
                             G_PRIORITY_DEFAULT, nullptr, on_spliced,
                             new Splice{G_IO_STREAM(conn), G_IO_STREAM(web)});
    // TRUE marks the connection as handled.
    return TRUE;
}

int cmd_start()
{
    std::string dir = state_dir();
    guint port = opts.port < 0 ? 8080 : static_cast<guint>(opts.port);
    g_autoptr(GError) error = nullptr;
    VcamAccount admin;
    bool created = false;
    // created is set when the admin account is new; only then is its password printed below.
    if (!device_prepare(dir, &error) || !device_account(dir, "admin", admin, &created, &error)) {
        g_printerr("vcam: %s\n", error->message);
        return 1;
    }
    // The host port first, before the camera goes into its namespace.
    g_autoptr(GSocketService) service = g_socket_service_new();
    g_autoptr(GInetAddress) lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    g_autoptr(GSocketAddress) sa = g_inet_socket_address_new(lo, port);
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), sa, G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, &error)) {
        g_printerr("vcam: cannot listen on 127.0.0.1:%u: %s (choose another with --port)\n", port,
                   error->message);
        return 1;
    }
    std::string web_socket = dir + "/web.sock";
    // The service is stopped before cmd_start returns, so the pointer to web_socket stays valid
    // for every call.
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &web_socket);

    g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
    // The camera is this same binary run as "device" through netns-run; --state hands it the same
    // directory even if its environment differs.
    std::vector<std::string> args = {VCAM_NETNS_RUN, self, "device", "--state", dir};
    if (opts.speed >= 0) {
        args.push_back("--speed");
        // std::to_string writes six decimals, so 3000 becomes "3000.000000", which the child
        // parses back as a double.
        args.push_back(std::to_string(opts.speed));
    }
    std::vector<const char *> argv;
    for (const auto &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // Without pipes, the camera writes straight to this terminal.
    g_autoptr(GSubprocess) camera = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, &error);
    if (camera == nullptr) {
        g_printerr("vcam: cannot start the camera: %s\n", error->message);
        return 1;
    }
    printf("\n  Camera page:  http://127.0.0.1:%u/\n", port);
    if (created)
        printf("  Log in as:    %s / %s   (kept in %s/vcam-accounts.ini)\n\n", admin.user.c_str(),
               admin.password.c_str(), dir.c_str());
    else
        printf("  Log in as:    %s (password in %s/vcam-accounts.ini)\n\n", admin.user.c_str(),
               dir.c_str());
    printf("  Ctrl-C stops the application, then the camera.\n\n");
    fflush(stdout);

    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    // Gives the signal callback the camera through a single pointer of user data.
    struct Forward {
        GSubprocess *camera;
    } fwd{camera};
    // A signal here does not end the loop: it becomes SIGTERM to the camera, and the loop ends
    // when the camera exits. A second Ctrl-C sends SIGTERM again.
    auto to_camera = [](gpointer data) -> gboolean {
        g_subprocess_send_signal(static_cast<Forward *>(data)->camera, SIGTERM);
        return G_SOURCE_CONTINUE;
    };
    guint term = g_unix_signal_add(SIGTERM, to_camera, &fwd);
    guint intr = g_unix_signal_add(SIGINT, to_camera, &fwd);
    g_subprocess_wait_async(
        camera, nullptr, [](GObject *, GAsyncResult *, gpointer l) { quit_loop(l); }, loop);
    // Listening starts after the camera is launched; connections that arrive before its socket
    // exists are closed by on_incoming.
    g_socket_service_start(service);
    g_main_loop_run(loop);
    g_socket_service_stop(service);
    g_source_remove(term);
    g_source_remove(intr);
    // The camera's exit status, or 1 if it did not exit normally.
    return g_subprocess_get_if_exited(camera) ? g_subprocess_get_exit_status(camera) : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // A copy made before parsing, which removes the options from argv.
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
        {"fault", 0, 0, G_OPTION_ARG_STRING, &opts.fault,
         "serve: start with a fault: refused, hang, empty, garbage, cut, crlf, reordered, "
         "unauthorized, unavailable, trickle, redirect, flood",
         "MODE"},
        {},
    };
    g_autoptr(GOptionContext) ctx = g_option_context_new(
        "install PACKAGE_DIR | start | param get|set NAME [VALUE] | run -- PROGRAM | serve");
    g_option_context_set_summary(ctx, "A virtual camera with a PTZ web interface.");
    g_option_context_add_main_entries(ctx, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(ctx, &argc, &argv, &error)) {
        g_printerr("vcam: %s\n", error->message);
        return 2;
    }
    int rc = 2;
    // After parsing, argv[1] is the command, with the options already removed.
    std::string cmd = argc >= 2 ? argv[1] : "";
    if (cmd == "serve" && argc == 2) {
        rc = cmd_serve();
    } else if (cmd == "run" && argc >= 3) {
        // An optional "--" before the program is skipped: vcam run -- ./app x gives first = 3, so
        // the program's argv is ./app x.
        int first = g_str_equal(argv[2], "--") ? 3 : 2;
        if (first < argc)
            rc = cmd_run(argv + first);
        else
            g_printerr("vcam: run needs a program\n");
    } else if (cmd == "install" && argc == 3) {
        rc = cmd_install(argv[2]);
    } else if (cmd == "param" && argc >= 4) {
        // At least NAME must follow get or set; cmd_param checks the exact count.
        rc = cmd_param(argc - 2, argv + 2);
    } else if (cmd == "start" && argc == 2) {
        rc = cmd_start();
    } else if (cmd == "device" && argc == 2) {
        rc = cmd_device();
    } else {
        // Any other command, or a wrong argument count, prints the help and returns 2.
        g_autofree char *help = g_option_context_get_help(ctx, TRUE, nullptr);
        g_printerr("%s", help);
    }
    // The parser allocated these strings; they are freed here once the command has finished.
    g_free(opts.address);
    g_free(opts.user);
    g_free(opts.password_file);
    g_free(opts.fault);
    g_free(opts.scenario);
    g_free(opts.package_dir);
    g_free(opts.state);
    return rc;
}
