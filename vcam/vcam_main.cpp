/* vcam: a virtual camera for trying and testing the application without hardware.
 *
 *   vcam serve [options]                 serve the PTZ interface until SIGTERM or SIGINT
 *   vcam run [options] -- PROGRAM [ARG]  set up a camera, run PROGRAM on it, play a scenario,
 *                                        print how the thermal zoom follows, stop PROGRAM
 *
 * Both expect to run inside a private network namespace (see netns-run), where 127.0.0.1:80 is
 * theirs. Everything runs on the main thread; the PTZ server has its own (see vcam.h).
 */
#include "vcam.h"

#include "platform/vd_platform.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/random.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

constexpr const char *OPERATOR = "operator";

struct Options {
    char *address = nullptr;
    int port = 80;
    char *user = nullptr;
    char *password_file = nullptr;
    double speed = -1;
    char *fault = nullptr;
    char *scenario = nullptr;
    double duration = 20;
    char *package_dir = nullptr;
};

Options opts;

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

std::string random_password()
{
    guint8 raw[12];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
        g_error("no random numbers available"); // nothing safe to fall back to
    g_autofree char *b64 = g_base64_encode(raw, sizeof raw);
    std::string s(b64);
    for (char &c : s) // keep it easy to paste into a URL or a shell
        c = c == '+' ? 'x' : c == '/' ? 'y' : c;
    return s;
}

/* The account the PTZ interface accepts: options first, else <state dir>/vcam-accounts.ini. */
bool load_account(VcamConfig &cfg, const std::string &state_dir, GError **error)
{
    if (opts.user != nullptr) {
        if (opts.password_file == nullptr) {
            g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
                        "--user needs --password-file");
            return false;
        }
        cfg.user = opts.user;
        return read_password_file(opts.password_file, cfg.password, error);
    }
    g_autofree char *path = g_build_filename(state_dir.c_str(), "vcam-accounts.ini", nullptr);
    g_autoptr(GKeyFile) kf = g_key_file_new();
    if (!g_key_file_load_from_file(kf, path, G_KEY_FILE_NONE, nullptr))
        return true; // no account: the interface asks for none
    g_autofree char *user = g_key_file_get_string(kf, OPERATOR, "user", nullptr);
    g_autofree char *pass = g_key_file_get_string(kf, OPERATOR, "password", nullptr);
    if (user == nullptr || pass == nullptr || *pass == '\0') {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s: [%s] needs user and password",
                    path, OPERATOR);
        return false;
    }
    cfg.user = user;
    cfg.password = pass;
    return true;
}

gboolean quit_loop(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_CONTINUE;
}

int cmd_serve()
{
    VcamConfig cfg;
    if (opts.address != nullptr)
        cfg.address = opts.address;
    cfg.port = static_cast<guint>(opts.port);
    cfg.speed = opts.speed < 0 ? 0 : opts.speed;
    g_autoptr(GError) error = nullptr;
    if (!load_account(cfg, vd_platform_dir(), &error) || !vcam_start(cfg, &error)) {
        g_printerr("vcam: %s\n", error->message);
        return 1;
    }
    if (opts.fault != nullptr) {
        VcamFault f;
        if (!vcam_fault_from_name(opts.fault, &f)) {
            g_printerr("vcam: unknown fault mode %s\n", opts.fault);
            vcam_stop();
            return 1;
        }
        vcam_set_fault(f);
    }
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    guint term = g_unix_signal_add(SIGTERM, quit_loop, loop);
    guint intr = g_unix_signal_add(SIGINT, quit_loop, loop);
    printf("vcam: listening on http://%s:%u%s\n", cfg.address.c_str(), cfg.port,
           cfg.user.empty() ? " (no authentication)" : "");
    fflush(stdout);
    g_main_loop_run(loop);
    g_source_remove(term);
    g_source_remove(intr);
    vcam_stop();
    return 0;
}

/* ---- run ---- */

/* Prepares the state directory: the device parameters, the application's declared parameters,
 * and an operator account that the application's settings name. Values already set are kept. */
bool prepare_device(const std::string &dir, VcamConfig &cfg, GError **error)
{
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "cannot create %s", dir.c_str());
        return false;
    }
    g_autofree char *params = g_build_filename(dir.c_str(), "parameters.ini", nullptr);
    g_autoptr(GKeyFile) kf = g_key_file_new();
    g_autoptr(GError) local = nullptr;
    if (!g_key_file_load_from_file(kf, params, G_KEY_FILE_KEEP_COMMENTS, &local) &&
        !g_error_matches(local, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
        g_propagate_prefixed_error(error, g_steal_pointer(&local), "%s: ", params);
        return false;
    }
    g_autofree char *decl = g_build_filename(opts.package_dir ? opts.package_dir : VCAM_PACKAGE_DIR,
                                             "parameters.ini", nullptr);
    g_autoptr(GKeyFile) pkg = g_key_file_new();
    if (!g_key_file_load_from_file(pkg, decl, G_KEY_FILE_NONE, error)) {
        g_prefix_error(error, "%s: ", decl);
        return false;
    }
    gsize ngroups = 0;
    g_auto(GStrv) groups = g_key_file_get_groups(pkg, &ngroups);
    for (gsize g = 0; g < ngroups; g++) {
        g_auto(GStrv) keys = g_key_file_get_keys(pkg, groups[g], nullptr, nullptr);
        for (char **k = keys; k != nullptr && *k != nullptr; k++) {
            if (g_key_file_has_key(kf, groups[g], *k, nullptr))
                continue;
            g_autofree char *v = g_key_file_get_string(pkg, groups[g], *k, nullptr);
            g_key_file_set_string(kf, groups[g], *k, v != nullptr ? v : "");
        }
    }
    if (!g_key_file_has_key(kf, "root.PTZ.Support.S2", "AbsoluteZoom", nullptr))
        g_key_file_set_string(kf, "root.PTZ.Support.S2", "AbsoluteZoom", "true");

    if (!load_account(cfg, dir, error))
        return false;
    if (cfg.user.empty()) {
        cfg.user = OPERATOR;
        cfg.password = random_password();
        g_autoptr(GKeyFile) acc = g_key_file_new();
        g_key_file_set_string(acc, OPERATOR, "user", cfg.user.c_str());
        g_key_file_set_string(acc, OPERATOR, "password", cfg.password.c_str());
        g_autofree char *accpath = g_build_filename(dir.c_str(), "vcam-accounts.ini", nullptr);
        g_autofree char *data = g_key_file_to_data(acc, nullptr, nullptr);
        if (!g_file_set_contents_full(accpath, data, -1, G_FILE_SET_CONTENTS_CONSISTENT, 0600,
                                      error))
            return false;
        g_key_file_set_string(kf, "root.tandemlens", "PTZUsername", cfg.user.c_str());
        g_key_file_set_string(kf, "root.tandemlens", "PTZPassword", cfg.password.c_str());
    }
    g_autofree char *data = g_key_file_to_data(kf, nullptr, nullptr);
    return g_file_set_contents_full(params, data, -1, G_FILE_SET_CONTENTS_CONSISTENT, 0600, error);
}

struct Run {
    GMainLoop *loop = nullptr;
    GSubprocess *proc = nullptr;
    GDataInputStream *out = nullptr;
    gint64 t0 = 0;
    // scenario
    std::vector<int> targets;
    size_t next_target = 0;
    // table
    int last_row[3] = {-1, -1, -1};
    // follow delay: from the visual lens settling to the thermal lens settling after a command
    gint64 visual_settled_at = 0;
    guint commands_at_settle = 0;
    double max_delay = 0;
    bool program_done = false;
};

Run run;

double since_start()
{
    return static_cast<double>(g_get_monotonic_time() - run.t0) / G_USEC_PER_SEC;
}

void read_program_line();

void on_program_line(GObject *src, GAsyncResult *res, gpointer)
{
    g_autofree char *line =
        g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(src), res, nullptr, nullptr);
    if (line == nullptr)
        return; // end of output
    if (*line != '\0')
        printf("%6.1f  tandemlens | %s\n", since_start(), line);
    fflush(stdout);
    read_program_line();
}

void read_program_line()
{
    g_data_input_stream_read_line_async(run.out, G_PRIORITY_DEFAULT, nullptr, on_program_line,
                                        nullptr);
}

gboolean on_scenario(gpointer)
{
    if (run.targets.empty()) // the still scenario leaves the zoom to the user
        return G_SOURCE_CONTINUE;
    vcam_move_zoom(1, run.targets[run.next_target]);
    run.next_target = (run.next_target + 1) % run.targets.size();
    return G_SOURCE_CONTINUE;
}

gboolean on_sample(gpointer)
{
    int row[3] = {vcam_zoom(1), vcam_last_thermal_command(), vcam_zoom(2)};
    if (row[0] != run.last_row[0] || row[1] != run.last_row[1] || row[2] != run.last_row[2]) {
        printf("%6.1f  %6d  %6d  %7d\n", since_start(), row[0], row[1], row[2]);
        fflush(stdout);
    }
    gint64 now = g_get_monotonic_time();
    bool visual_still = vcam_zoom(1) == vcam_zoom_target(1);
    if (!visual_still) {
        run.visual_settled_at = 0;
    } else if (run.visual_settled_at == 0 && row[0] != run.last_row[0]) {
        run.visual_settled_at = now;
        run.commands_at_settle = vcam_thermal_commands();
    }
    if (run.visual_settled_at != 0 && vcam_thermal_commands() > run.commands_at_settle &&
        vcam_zoom(2) == vcam_zoom_target(2)) {
        run.max_delay = std::max(run.max_delay,
                                 static_cast<double>(now - run.visual_settled_at) / G_USEC_PER_SEC);
        run.visual_settled_at = 0;
    }
    std::copy(row, row + 3, run.last_row);
    return G_SOURCE_CONTINUE;
}

void on_program_exit(GObject *, GAsyncResult *, gpointer)
{
    run.program_done = true;
    g_main_loop_quit(run.loop);
}

gboolean on_stop_request(gpointer)
{
    g_main_loop_quit(run.loop);
    return G_SOURCE_CONTINUE;
}

int cmd_run(char **program)
{
    std::string dir;
    g_autofree char *tmp = nullptr;
    if (g_getenv("VD_PLATFORM_DIR") != nullptr) {
        dir = g_getenv("VD_PLATFORM_DIR");
    } else {
        g_autoptr(GError) e = nullptr;
        tmp = g_dir_make_tmp("vcam-XXXXXX", &e);
        if (tmp == nullptr) {
            g_printerr("vcam: %s\n", e->message);
            return 1;
        }
        dir = tmp;
    }
    VcamConfig cfg;
    cfg.speed = opts.speed < 0 ? 3000 : opts.speed;
    g_autoptr(GError) error = nullptr;
    if (!prepare_device(dir, cfg, &error) || !vcam_start(cfg, &error)) {
        g_printerr("vcam: %s\n", error->message);
        return 1;
    }
    printf("vcam: camera state in %s; PTZ interface on http://127.0.0.1:%u (user %s)\n",
           dir.c_str(), cfg.port, cfg.user.c_str());

    const char *scenario = opts.scenario != nullptr ? opts.scenario : "sweep";
    if (g_str_equal(scenario, "sweep"))
        run.targets = {1500, 2400, 3200, 1000, 2000, 880, 2900};
    else if (g_str_equal(scenario, "steps"))
        run.targets = {1000, 1200, 1400, 1600, 1800, 2000, 2200, 2400, 2600, 2800};
    else if (!g_str_equal(scenario, "still")) {
        g_printerr("vcam: unknown scenario %s (sweep, steps, still)\n", scenario);
        vcam_stop();
        return 1;
    }

    g_autoptr(GSubprocessLauncher) launcher =
        g_subprocess_launcher_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                G_SUBPROCESS_FLAGS_STDERR_MERGE));
    g_subprocess_launcher_setenv(launcher, "VD_PLATFORM_DIR", dir.c_str(), TRUE);
    run.proc = g_subprocess_launcher_spawnv(launcher, program, &error);
    if (run.proc == nullptr) {
        g_printerr("vcam: cannot start %s: %s\n", program[0], error->message);
        vcam_stop();
        return 1;
    }
    run.loop = g_main_loop_new(nullptr, FALSE);
    run.t0 = g_get_monotonic_time();
    printf("  time  visual  target  thermal\n");
    run.out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(run.proc));
    read_program_line();
    g_subprocess_wait_async(run.proc, nullptr, on_program_exit, nullptr);
    guint sample = g_timeout_add(100, on_sample, nullptr);
    guint step = g_timeout_add(3000, on_scenario, nullptr);
    guint stop = g_timeout_add(static_cast<guint>(opts.duration * 1000), on_stop_request, nullptr);
    guint term = g_unix_signal_add(SIGTERM, on_stop_request, nullptr);
    guint intr = g_unix_signal_add(SIGINT, on_stop_request, nullptr);
    g_timeout_add_once(
        1000, [](gpointer) { on_scenario(nullptr); }, nullptr);
    g_main_loop_run(run.loop);

    if (!run.program_done) {
        printf("%6.1f  vcam: sending SIGTERM to %s\n", since_start(), program[0]);
        g_subprocess_send_signal(run.proc, SIGTERM);
        guint kill = g_timeout_add_seconds(10, on_stop_request, nullptr);
        g_main_loop_run(run.loop);
        if (!run.program_done) {
            printf("vcam: %s did not stop within 10 s; killing it\n", program[0]);
            g_subprocess_force_exit(run.proc);
            g_subprocess_wait(run.proc, nullptr, nullptr);
        } else {
            g_source_remove(kill);
        }
    }
    // Drain what the program wrote last.
    while (g_main_context_iteration(nullptr, FALSE))
        ;
    for (guint id : {sample, step, stop, term, intr})
        g_source_remove(id);

    int status = 1;
    if (g_subprocess_get_if_exited(run.proc))
        status = g_subprocess_get_exit_status(run.proc);
    printf("summary: %u thermal zoom commands, largest follow delay %.1f s, %s exit status %d\n",
           vcam_thermal_commands(), run.max_delay, program[0], status);
    g_clear_object(&run.out);
    g_clear_object(&run.proc);
    g_clear_pointer(&run.loop, g_main_loop_unref);
    vcam_stop();
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    GOptionEntry entries[] = {
        {"address", 0, 0, G_OPTION_ARG_STRING, &opts.address, "Address to serve (127.0.0.1)", "A"},
        {"port", 0, 0, G_OPTION_ARG_INT, &opts.port, "Port to serve (80)", "N"},
        {"user", 0, 0, G_OPTION_ARG_STRING, &opts.user, "Operator account name", "NAME"},
        {"password-file", 0, 0, G_OPTION_ARG_FILENAME, &opts.password_file,
         "File holding the operator's password", "FILE"},
        {"speed", 0, 0, G_OPTION_ARG_DOUBLE, &opts.speed,
         "Lens speed in zoom units per second; 0 moves at once", "S"},
        {"fault", 0, 0, G_OPTION_ARG_STRING, &opts.fault,
         "Start with a fault: refused, hang, empty, garbage, cut, crlf, reordered, unauthorized",
         "MODE"},
        {"scenario", 0, 0, G_OPTION_ARG_STRING, &opts.scenario,
         "run: how the visual zoom moves: sweep, steps, still", "NAME"},
        {"duration", 0, 0, G_OPTION_ARG_DOUBLE, &opts.duration, "run: seconds before the stop",
         "S"},
        {"package", 0, 0, G_OPTION_ARG_FILENAME, &opts.package_dir,
         "run: the application package's directory", "DIR"},
        {},
    };
    g_autoptr(GOptionContext) ctx = g_option_context_new("serve | run -- PROGRAM [ARG...]");
    g_option_context_set_summary(ctx, "A virtual camera with a PTZ web interface.");
    g_option_context_add_main_entries(ctx, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(ctx, &argc, &argv, &error)) {
        g_printerr("vcam: %s\n", error->message);
        return 2;
    }
    int rc = 2;
    if (argc >= 2 && g_str_equal(argv[1], "serve") && argc == 2) {
        rc = cmd_serve();
    } else if (argc >= 3 && g_str_equal(argv[1], "run")) {
        int first = g_str_equal(argv[2], "--") ? 3 : 2;
        if (first < argc)
            rc = cmd_run(argv + first);
        else
            g_printerr("vcam: run needs a program\n");
    } else {
        g_autofree char *help = g_option_context_get_help(ctx, TRUE, nullptr);
        g_printerr("%s", help);
    }
    g_free(opts.address);
    g_free(opts.user);
    g_free(opts.password_file);
    g_free(opts.fault);
    g_free(opts.scenario);
    g_free(opts.package_dir);
    return rc;
}
