/* vcam start [--port N] [--speed S] [--lenses NAME] [--scene NAME]: the camera with its
 * application. The camera itself ("vcam device") runs in a private network namespace through
 * netns-run, holding the state directory's lock that main took; this process forwards a port of the
 * host's loopback to the camera's web server, prints the banner once the camera says it is up,
 * passes Ctrl-C on as SIGTERM, and exits with the camera's status. The camera and the program end
 * with it, however it ends (a parent-death signal). Main thread only. */
#include "cli/cli.h"
#include "cli/forward.h"
#include "cli/paths.h"
#include "cli/program.h"
#include "cli/say.h"
#include "device.h"
#include "lens.h"
#include "picture.h"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

gboolean basic_auth = FALSE;
const char *lenses = nullptr; // a profile's own name (lens.h), once read

gboolean on_lenses(const char *, const char *value, gpointer, GError **error)
{
    const VcamLensProfile *p = vcam_lens_profile(value);
    if (p == nullptr || *value == '\0') {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                    "--lenses %s is not a lens pair: give one of %s", value,
                    vcam_lens_profile_names());
        return FALSE;
    }
    lenses = p->name;
    return TRUE;
}

const char *scene = nullptr; // a scene's own name (picture.h), once read

gboolean on_scene(const char *, const char *value, gpointer, GError **error)
{
    const VcamScene *s = vcam_scene(value);
    if (s == nullptr || *value == '\0') {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                    "--scene %s is not a scene: give one of %s", value, vcam_scene_names());
        return FALSE;
    }
    scene = s->name;
    return TRUE;
}

struct Started {
    guint port;
    std::string dir;
    VcamAccount admin;
    bool created; // the administrator's account, just now: its password is shown once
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

/* The camera in its namespace. It holds the directory's lock as long as it runs (fd 3; the lock
 * is taken over from run), says on fd 4 when it is up, and ends when this process ends. */
GSubprocess *spawn_camera(CliRun &run, int ready_fd, GError **error)
{
    std::vector<std::string> args = {cli_netns_run(), cli_self(), "device", "--state", run.state};
    if (run.speed >= 0)
        args.insert(args.end(), {"--speed", std::to_string(run.speed)});
    std::vector<const char *> argv;
    for (const auto &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_take_fd(launcher, run.lock, 3);
    run.lock = -1;
    g_subprocess_launcher_take_fd(launcher, ready_fd, 4);
    g_subprocess_launcher_setenv(launcher, "VCAM_READY_FD", "4", TRUE);
    // Read by the device's configuration: the hidden command takes no options of its own.
    if (basic_auth)
        g_subprocess_launcher_setenv(launcher, "VCAM_BASIC_AUTH", "1", TRUE);
    if (lenses != nullptr)
        g_subprocess_launcher_setenv(launcher, "VCAM_LENSES", lenses, TRUE);
    if (scene != nullptr)
        g_subprocess_launcher_setenv(launcher, "VCAM_SCENE", scene, TRUE);
    ProgramSetup setup{getpid(), false};
    g_subprocess_launcher_set_child_setup(launcher, program_child_setup, &setup, nullptr);
    GSubprocess *camera = g_subprocess_launcher_spawnv(launcher, argv.data(), error);
    if (camera == nullptr)
        g_prefix_error(error, "cannot start the camera: ");
    return camera; // the launcher, and with it the fds it held for the camera, go here
}

gboolean to_camera(gpointer camera)
{
    g_subprocess_send_signal(static_cast<GSubprocess *>(camera), SIGTERM);
    return G_SOURCE_CONTINUE;
}

/* Until the camera ends: the banner when it is up, signals passed on as SIGTERM. */
void run_camera(GSubprocess *camera, GInputStream *ready_in, Started &started)
{
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    g_autoptr(GCancellable) cancel = g_cancellable_new();
    g_input_stream_read_async(ready_in, started.ready, sizeof started.ready, G_PRIORITY_DEFAULT,
                              cancel, on_camera_ready, &started);
    guint term = g_unix_signal_add(SIGTERM, to_camera, camera);
    guint intr = g_unix_signal_add(SIGINT, to_camera, camera);
    g_subprocess_wait_async(
        camera, nullptr, [](GObject *, GAsyncResult *, gpointer l) { quit_loop(l); }, loop);
    g_main_loop_run(loop);
    g_source_remove(term);
    g_source_remove(intr);
    // The camera has ended: a stop signal that comes now has nothing left to stop, and must not
    // end this process with the signal's status in place of the camera's.
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    g_cancellable_cancel(cancel); // a read still pending ends before its buffer goes
    while (!started.read_done)
        g_main_context_iteration(nullptr, TRUE);
}

} // namespace

const GOptionEntry *cli_start_options()
{
    static const GOptionEntry entries[] = {
        {"basic-auth", 0, 0, G_OPTION_ARG_NONE, &basic_auth,
         "The web server accepts Basic authentication beside Digest (as for Prometheus)", nullptr},
        {"lenses", 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(on_lenses),
         "The lens pair (below; standard)", "NAME"},
        {"scene", 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(on_scene),
         "What the pictures show (below; town)", "NAME"},
        {}};
    return entries;
}

void cli_start_help(GString *out)
{
    g_string_append(out, "Lens pairs (--lenses NAME):\n");
    for (const VcamLensProfile &p : vcam_lens_profiles())
        g_string_append_printf(out, "  %-14s%s\n", p.name, p.meaning);
    g_string_append(out, "Scenes (--scene NAME):\n");
    for (const VcamScene &s : vcam_scenes())
        g_string_append_printf(out, "  %-14s%s\n", s.name, s.meaning);
}

int cli_start(CliRun &run)
{
    g_autoptr(GError) error = nullptr;
    // The host port, before anything is made and before the camera goes into its namespace.
    g_autoptr(GSocketService) service = forward_listen(run.port, &error);
    Started started{run.port, run.state, {}, false, {}};
    int ready_pipe[2];
    if (service == nullptr || !device_prepare(run.state, &error) ||
        !device_account(run.state, "admin", started.admin, &started.created, &error) ||
        !g_unix_open_pipe(ready_pipe, FD_CLOEXEC, &error)) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    g_autoptr(GInputStream) ready_in = g_unix_input_stream_new(ready_pipe[0], TRUE);
    g_autoptr(GSubprocess) camera = spawn_camera(run, ready_pipe[1], &error);
    if (camera == nullptr) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    std::string web_socket = run.state + "/web.sock";
    forward_start(service, &web_socket);
    run_camera(camera, ready_in, started);
    g_socket_service_stop(service);
    if (g_subprocess_get_if_signaled(camera)) {
        printf("vcam: the camera %s\n", program_how_it_ended(camera).c_str());
        fflush(stdout);
    }
    return program_status(camera);
}
