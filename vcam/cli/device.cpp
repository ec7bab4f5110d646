/* vcam device: the camera itself, as vcam start runs it inside its network namespace: the
 * camera's servers, the one installed application as a child process with its output and system
 * log kept in <state>/logs/, and the word "ready" to vcam start once both are up (ready.h). It
 * ends when the program ends or on SIGTERM/SIGINT (which stop the program first), with the
 * program's status. Main thread only; the camera serves on its own thread. */
#include "cli/cli.h"
#include "cli/logs.h"
#include "cli/program.h"
#include "cli/ready.h"
#include "cli/say.h"
#include "device.h"
#include "vcam.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace
{

struct App {
    std::string id, exe, access = "admin";
};

/* The application a manifest describes, if it names an executable in its own folder. */
bool read_manifest(const std::string &apps, const char *name, App &app)
{
    g_autoptr(GKeyFile) m = g_key_file_new();
    std::string path = apps + "/" + name + "/manifest.ini";
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_load_from_file(m, path.c_str(), G_KEY_FILE_NONE, &error)) {
        if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            say_error("vcam: %s: %s; skipped\n", path.c_str(), error->message);
        return false;
    }
    g_autofree char *exe = g_key_file_get_string(m, "application", "executable", nullptr);
    g_autofree char *access = g_key_file_get_string(m, "application", "access", nullptr);
    if (exe == nullptr || strchr(exe, '/') != nullptr)
        return false;
    app = {name, exe, access != nullptr ? access : "admin"};
    return true;
}

/* The one installed application: the first folder of <dir>/apps with a usable manifest. */
bool find_app(const std::string &dir, App &app)
{
    std::string apps = dir + "/apps";
    g_autoptr(GDir) d = g_dir_open(apps.c_str(), 0, nullptr); // none: nothing installed
    for (const char *name = d ? g_dir_read_name(d) : nullptr; name != nullptr;
         name = g_dir_read_name(d))
        if (read_manifest(apps, name, app))
            return true;
    return false;
}

/* The camera's configuration for the application; false with the error set. */
bool configure(const CliRun &run, const App &app, VcamConfig &cfg, GError **error)
{
    if (app.access != "admin" && app.access != "operator") {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                    "%s: unknown access level %s (admin or operator)", app.id.c_str(),
                    app.access.c_str());
        return false;
    }
    cfg.speed = run.speed < 0 ? 3000 : run.speed;
    cfg.web_socket = run.state + "/web.sock";
    cfg.app_id = app.id;
    cfg.app_html = device_app_dir(run.state, app.id) + "/html";
    cfg.app_socket = run.state + "/http/" + app.exe + ".sock";
    cfg.app_admin_only = app.access == "admin";
    cfg.basic_auth = g_strcmp0(g_getenv("VCAM_BASIC_AUTH"), "1") == 0; // vcam start --basic-auth
    const char *lenses = g_getenv("VCAM_LENSES");                      // vcam start --lenses
    cfg.lenses = lenses != nullptr ? lenses : "";
    const char *scene = g_getenv("VCAM_SCENE"); // vcam start --scene
    cfg.scene = scene != nullptr ? scene : "";
    VcamAccount op, admin;
    if (!device_prepare(run.state, error) ||
        !device_account(run.state, "operator", op, nullptr, error) ||
        !device_account(run.state, "admin", admin, nullptr, error))
        return false;
    cfg.accounts = {op, admin};
    return true;
}

struct Logs {
    LogFile app, system;
    Syslog sink; // writes to system: stopped first

    Logs() = default;
    Logs(const Logs &) = delete;
    Logs &operator=(const Logs &) = delete;
    ~Logs() { syslog_stop(sink); }
};

/* The application's log and the system log, its sink on /dev/log only in a namespace of our
 * own (elsewhere /dev/log is the host's). A sink that cannot start is said, and the camera goes
 * on without it. */
bool open_logs(const std::string &dir, const App &app, Logs &logs, GError **error)
{
    if (!log_open(logs.app, dir, app.id + ".log", error) ||
        !log_open(logs.system, dir, "syslog.log", error))
        return false;
    g_autoptr(GError) sink_error = nullptr;
    if (g_strcmp0(g_getenv("NETNS_RUN"), "1") == 0 &&
        !syslog_start(logs.sink, &logs.system, &sink_error))
        say_error("vcam: %s\n", sink_error->message);
    return true;
}

/* A system log line "<PRI>Mmm dd hh:mm:ss tag[pid]: text" gives the camera page its text's
 * priority (the program's output has the same text without one). */
void note_priority(Vcam *cam, const char *line, size_t length)
{
    std::string_view l(line, length);
    size_t close = l.find('>'), text = l.find("]: ");
    if (l.empty() || l[0] != '<' || close == std::string_view::npos ||
        text == std::string_view::npos)
        return;
    int pri =
        static_cast<int>(g_ascii_strtoll(std::string(l.substr(1, close - 1)).c_str(), nullptr, 10));
    std::string_view message = l.substr(text + 3);
    while (!message.empty() && message.back() == '\n')
        message.remove_suffix(1);
    vcam_log_priority(cam, std::string(message), pri & 7); // the low three bits: the severity
}

/* The application until it ends or a signal comes; its status. */
int run_app(Vcam *cam, const CliRun &run, const App &app, const VcamConfig &cfg, LogFile &log)
{
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    Program prog;
    prog.on_line = [cam, &log, &app](const char *line) {
        printf("%s | %s\n", app.id.c_str(), line);
        fflush(stdout);
        log_write(log, line, strlen(line));
        vcam_log_line(cam, line);
    };
    prog.on_exit = [&loop] { g_main_loop_quit(loop); };
    std::string path = device_app_dir(run.state, app.id) + "/" + app.exe;
    char *argv[] = {path.data(), nullptr};
    g_autoptr(GError) error = nullptr;
    if (!program_start(prog, argv, run.state, &error)) {
        say_error("vcam: cannot start %s: %s\n", path.c_str(), error->message);
        return 1;
    }
    guint term = g_unix_signal_add(SIGTERM, quit_loop, loop);
    guint intr = g_unix_signal_add(SIGINT, quit_loop, loop);
    Ready ready;
    ready_start(ready, cfg.app_socket, app.id);
    g_main_loop_run(loop);
    ready_stop(ready);
    if (!prog.done)
        printf("vcam: stopping %s with SIGTERM\n", app.id.c_str());
    int status = 0;
    std::string ended = program_stop(prog, &status);
    printf("vcam: %s %s; the camera stops\n", app.id.c_str(), ended.c_str());
    fflush(stdout);
    g_source_remove(term);
    g_source_remove(intr);
    // The stop is under way: another stop signal (vcam start passes on each one it gets, and
    // Ctrl-C reaches the whole group) must not end the camera with its default action before
    // it has let go of its state.
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    return status;
}

} // namespace

int cli_device(CliRun &run)
{
    App app;
    if (!find_app(run.state, app)) {
        say_error("vcam: no application is installed in %s; run vcam install PACKAGE_DIR\n",
                  run.state.c_str());
        return 1;
    }
    VcamConfig cfg;
    Logs logs;
    g_autoptr(GError) error = nullptr;
    if (!configure(run, app, cfg, &error) || !open_logs(run.state, app, logs, &error)) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    g_setenv("VD_PLATFORM_DIR", run.state.c_str(), TRUE);
    Vcam *cam = vcam_new(cfg, &error);
    if (cam == nullptr) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    logs.sink.on_line = [cam](const char *line, size_t length) {
        note_priority(cam, line, length);
    };
    int status = run_app(cam, run, app, cfg, logs.app);
    syslog_stop(logs.sink); // before the camera goes, as the program's last lines are in
    vcam_free(cam);
    return status;
}
