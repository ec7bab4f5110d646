/* A program the tests and benchmarks run: started with posix_spawn (in a process group of its own
 * on request), its output read as it arrives on a thread of its own, waited for until a given
 * line shows that it is ready, stopped with a signal and timed to its exit.
 *
 * The output functions may be called from any thread (a child's output is guarded by its own
 * lock); those that signal, wait for or reap the process from one thread at a time. The reader
 * thread and the process belong to the Child and end with child_free. */
#ifndef HARNESS_CHILD_H
#define HARNESS_CHILD_H

#include <glib.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct ChildOptions {
    std::vector<std::string> argv; // argv[0] looked up in PATH when it has no slash
    std::vector<std::string> env;  // NAME=value, added to or replacing this process's own
    // Leads a process group of its own, as a terminal's foreground job does: child_stop and the
    // clean-up then signal the whole group.
    bool own_group = false;
    // Standard error read apart from standard output (child_errors), else merged into it.
    bool split_stderr = false;
    // Both to /dev/null, not read: a benchmark's load does not pay for a reader.
    bool quiet = false;
    // The line that says the child is ready: child_wait_ready waits for it, and the time from
    // the start to its arrival is kept (child_startup_us).
    std::string ready_line;
};

struct Child;
/* Kills the child (its group with own_group) unless it was reaped, and joins its reader. */
void child_free(Child *child);
struct ChildFree {
    void operator()(Child *child) const { child_free(child); }
};
using ChildPtr = std::unique_ptr<Child, ChildFree>;

/* The running child, or NULL with error set. */
ChildPtr child_start(const ChildOptions &opts, GError **error);

pid_t child_pid(const Child *child);

/* The output so far: standard output (with standard error unless split), and standard error. */
std::string child_output(Child *child);
std::string child_errors(Child *child);

/* Waits until the output (or with errors, standard error) holds text after byte offset from;
 * returns the offset past it, or std::string::npos on time-out or once the output ended. */
size_t child_wait_for(Child *child, const std::string &text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5), size_t from = 0,
                      bool errors = false);

/* Waits for the opts's ready line; false on time-out or when the output ended first. */
bool child_wait_ready(Child *child, std::chrono::milliseconds timeout);
/* From the start to the ready line's arrival, in µs; 0 before it came. */
gint64 child_startup_us(Child *child);

void child_signal(Child *child, int sig);
void child_signal_group(Child *child, int sig);

/* True while the process has not exited. */
bool child_running(Child *child);

/* Waits for the output to end, then for the exit, each within timeout; returns the exit status
 * (128 + the signal when a signal ended it), or -1 past the time-out (the child is then
 * killed). */
int child_wait_exit(Child *child, std::chrono::milliseconds timeout);

/* Sends sig (to the group with own_group) and waits for the exit: the time from the signal to
 * the exit in µs, or -1 past the time-out (the child is then killed). Sets *status as
 * child_wait_exit's return, when given. */
gint64 child_stop(Child *child, int sig, std::chrono::milliseconds timeout, int *status = nullptr);

#endif
