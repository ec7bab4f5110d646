/* vcam run [--scenario NAME] [--duration S] -- PROGRAM [ARG...]: a camera for the program, in a
 * network namespace of its own (main enters it), that plays a scenario headless and prints how
 * the thermal zoom follows the visual zoom, as a table and a summary; then it stops the program
 * and exits with its status. Main thread only; the camera serves on its own thread. */
#include "cli/cli.h"
#include "cli/paths.h"
#include "cli/program.h"
#include "cli/say.h"
#include "device.h"
#include "vcam.h"

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace
{

char *scenario = nullptr;
double duration = 20;
char *package = nullptr;

const GOptionEntry options[] = {
    {"scenario", 0, 0, G_OPTION_ARG_STRING, &scenario,
     "How the visual zoom moves: sweep (the default), steps, random, still", "NAME"},
    {"duration", 0, 0, G_OPTION_ARG_DOUBLE, &duration,
     "Seconds from the program's first line to the stop (20)", "S"},
    {"package", 0, 0, G_OPTION_ARG_FILENAME, &package,
     "The application package (the build's package/, from make package)", "DIR"},
    {},
};

/* The table's rows as the lenses move, and the follow delay: from the visual lens settling to
 * the thermal lens settling after a command. */
struct Table {
    Vcam *cam = nullptr;
    gint64 t0 = 0;
    int last_row[3] = {-1, -1, -1};
    gint64 visual_settled_at = 0;
    guint commands_at_settle = 0;
    double max_delay = 0;
};

double since(const Table &t)
{
    return static_cast<double>(g_get_monotonic_time() - t.t0) / G_USEC_PER_SEC;
}

void measure_delay(Table &t, int visual)
{
    gint64 now = g_get_monotonic_time();
    if (visual != vcam_zoom_target(t.cam, 1)) {
        t.visual_settled_at = 0;
    } else if (t.visual_settled_at == 0 && visual != t.last_row[0]) {
        t.visual_settled_at = now;
        t.commands_at_settle = vcam_thermal_commands(t.cam);
    }
    if (t.visual_settled_at != 0 && vcam_thermal_commands(t.cam) > t.commands_at_settle &&
        vcam_zoom(t.cam, 2) == vcam_zoom_target(t.cam, 2)) {
        t.max_delay =
            std::max(t.max_delay, static_cast<double>(now - t.visual_settled_at) / G_USEC_PER_SEC);
        t.visual_settled_at = 0;
    }
}

gboolean on_sample(gpointer data)
{
    auto &t = *static_cast<Table *>(data);
    int row[3] = {vcam_zoom(t.cam, 1), vcam_last_thermal_command(t.cam), vcam_zoom(t.cam, 2)};
    if (!std::equal(row, row + 3, t.last_row)) {
        printf("%6.1f  %6d  %6d  %7d\n", since(t), row[0], row[1], row[2]);
        fflush(stdout);
    }
    measure_delay(t, row[0]);
    std::copy(row, row + 3, t.last_row);
    return G_SOURCE_CONTINUE;
}

/* "exit status N", or how a signal ended it. */
std::string ending(const std::string &ended, int status)
{
    return ended.starts_with("exited") ? "exit status " + std::to_string(status) : ended;
}

/* The program on the camera while the scenario plays, until the duration is over or a signal
 * comes; returns the program's status. */
int play(Table &t, char **program, const std::string &dir)
{
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    Program prog;
    // The duration counts from the program's first line (its settings applied, its signal
    // handlers in place): a start-up slowed down, under a sanitizer for one, is not cut short
    // by a SIGTERM that would end it before it can stop on its own.
    guint stop = 0;
    prog.on_line = [&t, &stop, &loop](const char *line) {
        printf("%6.1f  %s | %s\n", since(t), "program", line);
        fflush(stdout);
        if (stop == 0)
            stop = g_timeout_add(static_cast<guint>(duration * 1000), quit_loop, loop);
    };
    prog.on_exit = [&loop] { g_main_loop_quit(loop); };
    g_autoptr(GError) error = nullptr;
    if (!program_start(prog, program, dir, &error)) {
        say_error("vcam: cannot start %s: %s\n", program[0], error->message);
        return 1;
    }
    t.t0 = g_get_monotonic_time();
    printf("  time  visual  target  thermal\n");
    guint sources[] = {g_timeout_add(100, on_sample, &t),
                       g_unix_signal_add(SIGTERM, quit_loop, loop),
                       g_unix_signal_add(SIGINT, quit_loop, loop)};
    guint first = g_timeout_add_once(
        1000, [](gpointer cam) { vcam_scenario_start(static_cast<Vcam *>(cam), scenario); }, t.cam);
    g_main_loop_run(loop);
    if (stop != 0 && g_main_context_find_source_by_id(nullptr, stop) != nullptr)
        g_source_remove(stop);
    if (!prog.done)
        printf("%6.1f  vcam: sending SIGTERM to %s\n", since(t), program[0]);
    int status = 0;
    std::string ended = program_stop(prog, &status);
    for (guint id : sources)
        g_source_remove(id);
    if (g_main_context_find_source_by_id(nullptr, first) != nullptr)
        g_source_remove(first);
    printf("summary: %u thermal zoom commands, largest follow delay %.1f s, %s %s\n",
           vcam_thermal_commands(t.cam), t.max_delay, program[0], ending(ended, status).c_str());
    return status;
}

/* The scenario's name as the camera knows it; false for none it knows ("still" is "stop"). */
bool pick_scenario()
{
    const char *name = scenario != nullptr ? scenario : "sweep";
    if (g_str_equal(name, "still"))
        name = "stop";
    for (const char *known : {"sweep", "steps", "random", "stop"}) {
        if (g_str_equal(name, known)) {
            g_free(scenario);
            scenario = g_strdup(known);
            return true;
        }
    }
    say_error("vcam: unknown scenario %s (sweep, steps, random, still)\n", name);
    return false;
}

} // namespace

const GOptionEntry *cli_run_options()
{
    return options;
}

int cli_run(CliRun &run)
{
    if (!pick_scenario())
        return 2;
    VcamConfig cfg;
    cfg.speed = run.speed < 0 ? 3000 : run.speed;
    VcamAccount op;
    std::string from = package != nullptr ? package : cli_default_package();
    if (package == nullptr && !g_file_test((from + "/manifest.ini").c_str(), G_FILE_TEST_EXISTS)) {
        say_error("vcam: no package in %s (make package makes it); or give --package DIR\n",
                  from.c_str());
        return 1;
    }
    g_autoptr(GError) error = nullptr;
    if (!device_install(run.state, from, false, nullptr, &error) ||
        !device_account(run.state, "operator", op, nullptr, &error)) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    cfg.accounts.push_back(op);
    Table table;
    table.cam = vcam_new(cfg, &error);
    if (table.cam == nullptr) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    printf("vcam: camera state in %s; PTZ interface on http://127.0.0.1:%u (user %s)\n",
           run.state.c_str(), cfg.port, op.user.c_str());
    int status = play(table, run.program.data(), run.state);
    vcam_free(table.cam);
    return status;
}
