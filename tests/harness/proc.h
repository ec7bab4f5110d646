/* What /proc tells about a running process from the outside: CPU time (the process's own with
 * its waited-for children's, and each thread's), memory, open descriptors, the command line. A
 * process that is gone reads as zeros (and empty). Any thread. */
#ifndef HARNESS_PROC_H
#define HARNESS_PROC_H

#include <glib.h>
#include <sys/types.h>

#include <map>
#include <string>

struct ProcThread {
    gint64 cpu_ns = 0;    // from the scheduler
    gint64 wakeups = 0;   // voluntary context switches
    gint64 preempted = 0; // involuntary ones
};

struct ProcMemory {
    long anon_kb = 0; // RssAnon
    long rss_kb = 0;  // VmRSS
};

/* Every thread's figures, threads of one name summed. */
std::map<std::string, ProcThread> proc_threads(pid_t pid);
/* The sum over threads. */
ProcThread proc_threads_total(const std::map<std::string, ProcThread> &threads);
/* The process's user and system time with that of the children it waited for, in ns. */
gint64 proc_cpu_with_children_ns(pid_t pid);
ProcMemory proc_memory(pid_t pid);
long proc_fds(pid_t pid);
/* The command line, its arguments separated by NUL bytes. */
std::string proc_cmdline(pid_t pid);

#endif
