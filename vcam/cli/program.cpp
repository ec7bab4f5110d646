/* The processes vcam starts and watches. Main thread only. */
#include "cli/program.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace
{

// read_line and on_line call each other: each finished line schedules the next read.
void read_line(Program *p);

void on_line(GObject *src, GAsyncResult *res, gpointer data)
{
    auto *p = static_cast<Program *>(data);
    g_autofree char *line =
        g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(src), res, nullptr, nullptr);
    // NULL means end of output or a read error, and either one ends the chain of reads. Empty
    // lines are dropped. p must outlive every pending read.
    if (line == nullptr)
        return; // end of output
    if (*line != '\0')
        p->on_line(line);
    read_line(p);
}

void read_line(Program *p)
{
    g_data_input_stream_read_line_async(p->out, G_PRIORITY_DEFAULT, nullptr, on_line, p);
}

void on_exit(GObject *, GAsyncResult *, gpointer data)
{
    auto *p = static_cast<Program *>(data);
    // done is set before the callback so that wait_for_exit sees it once its loop returns.
    p->done = true;
    if (p->on_exit)
        p->on_exit();
}

/* A loop of its own: the caller's signal handlers, still installed, quit only the caller's loop
 * (a Ctrl-C in a terminal brings SIGINT and then, from vcam start, SIGTERM). */
void wait_for_exit(Program &p, guint seconds)
{
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    // The lambda captures the local loop by reference, so on_exit is cleared before returning. The
    // timeout's lambda returns G_SOURCE_REMOVE, so it is removed here only when the exit came
    // first.
    p.on_exit = [&loop] { g_main_loop_quit(loop); };
    guint limit = g_timeout_add_seconds(
        seconds, [](gpointer l) { return quit_loop(l), G_SOURCE_REMOVE; }, loop);
    g_main_loop_run(loop);
    if (p.done)
        g_source_remove(limit);
    p.on_exit = nullptr;
}

} // namespace

gboolean quit_loop(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    // Returns G_SOURCE_CONTINUE, so as a source callback it leaves its source attached.
    return G_SOURCE_CONTINUE;
}

void program_child_setup(gpointer data)
{
    auto *s = static_cast<ProgramSetup *>(data);
    // This runs in the child between fork and exec. The child gets its own process group.
    // PR_SET_PDEATHSIG sends it SIGTERM if vcam dies.
    if (s->own_group)
        setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != s->parent) // ended before the signal was armed
        _exit(1);
}

bool program_start(Program &p, char **argv, const std::string &state_dir, GError **error)
{
    g_autoptr(GSubprocessLauncher) launcher =
        g_subprocess_launcher_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                G_SUBPROCESS_FLAGS_STDERR_MERGE));
    g_subprocess_launcher_setenv(launcher, "VD_PLATFORM_DIR", state_dir.c_str(), TRUE);
    g_subprocess_launcher_unsetenv(launcher, "VCAM_READY_FD");
    // The setup lives on the stack; the child setup reads it only during the spawnv below.
    ProgramSetup setup{getpid(), true}; // used by the spawn below only
    g_subprocess_launcher_set_child_setup(launcher, program_child_setup, &setup, nullptr);
    p.proc = g_subprocess_launcher_spawnv(launcher, argv, error);
    if (p.proc == nullptr)
        return false;
    p.out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(p.proc));
    read_line(&p);
    g_subprocess_wait_async(p.proc, nullptr, on_exit, &p);
    return true;
}

std::string program_stop(Program &p, int *status)
{
    if (!p.done) {
        // SIGTERM first, with up to 10 s to exit; after that, a forced kill and a blocking wait.
        g_subprocess_send_signal(p.proc, SIGTERM);
        wait_for_exit(p, 10);
    }
    if (!p.done) {
        printf("vcam: the program did not stop within 10 s; killing it\n");
        g_subprocess_force_exit(p.proc);
        g_subprocess_wait(p.proc, nullptr, nullptr);
    }
    // What it wrote last.
    while (g_main_context_iteration(nullptr, FALSE))
        ;
    *status = program_status(p.proc);
    std::string ended = program_how_it_ended(p.proc);
    g_clear_object(&p.out);
    g_clear_object(&p.proc);
    return ended;
}

std::string program_how_it_ended(GSubprocess *proc)
{
    if (g_subprocess_get_if_signaled(proc)) {
        int sig = g_subprocess_get_term_sig(proc);
        const char *name = sigabbrev_np(sig);
        return "was ended by " +
               (name != nullptr ? "SIG" + std::string(name) : "signal " + std::to_string(sig));
    }
    return "exited with status " + std::to_string(g_subprocess_get_exit_status(proc));
}

int program_status(GSubprocess *proc)
{
    // A signal gives 128 plus its number, so SIGTERM (15) gives 143.
    return g_subprocess_get_if_signaled(proc) ? 128 + g_subprocess_get_term_sig(proc)
                                              : g_subprocess_get_exit_status(proc);
}
