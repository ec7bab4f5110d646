/* The processes vcam starts and watches: the application (its output read line by line, its
 * exit noticed, its stop with SIGTERM and a time limit) and what every child does before it runs.
 * Main thread only; the callbacks run on the main context. */
#ifndef VCAM_CLI_PROGRAM_H
#define VCAM_CLI_PROGRAM_H

#include <gio/gio.h>

#include <functional>
#include <string>

/* What every child of vcam does before it runs: it ends (SIGTERM, a clean stop) when the vcam
 * that started it ends, however that ends, SIGKILL included. For g_subprocess_launcher_set_child_
 * setup, with a ProgramSetup that lives until the child is spawned. */
struct ProgramSetup {
    pid_t parent;
    bool own_group; // out of the terminal's process group, away from its Ctrl-C
};
void program_child_setup(gpointer setup);

struct Program {
    GSubprocess *proc = nullptr;
    GDataInputStream *out = nullptr;
    std::function<void(const char *)> on_line; // each line of its output but empty ones
    std::function<void()> on_exit;
    bool done = false;
};

/* Starts the program with the state directory in $VD_PLATFORM_DIR, in a process group of its
 * own, so that a Ctrl-C meant for vcam does not reach it: vcam stops it with SIGTERM, as the
 * device's platform does. */
bool program_start(Program &p, char **argv, const std::string &state_dir, GError **error);

/* SIGTERM, then up to 10 s for a clean exit, and the lines it wrote last; returns how it ended
 * and sets *status (program_status). */
std::string program_stop(Program &p, int *status);

/* How a child process ended, in words: "exited with status 0", "was ended by SIGKILL". */
std::string program_how_it_ended(GSubprocess *proc);

/* A shell's convention for an ended child's status: the exit status, or 128 + the signal. */
int program_status(GSubprocess *proc);

/* A GSourceFunc that quits the GMainLoop it is given (signals, timers). */
gboolean quit_loop(gpointer loop);

#endif
