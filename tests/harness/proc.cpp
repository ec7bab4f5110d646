/*
 * Reads a process's /proc text files afresh on each call and pulls numbers out of them by search,
 * not by a parser. proc_threads gathers per-thread figures under each thread's name, and
 * proc_threads_total adds those up. proc_cpu_with_children_ns reads the process's stat line,
 * proc_memory reads its status file, and proc_fds counts its descriptor entries. A file that
 * cannot be read comes back from file_read as empty text, so it yields zeros.
 */
#include "proc.h"

#include "files.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <vector>

namespace
{

/* A number field of a /proc status file, the text starting with a newline; 0 when missing. */
long status_field(const std::string &status, const char *name)
{
    // The search is for a newline followed by the name, so "voluntary_ctxt_switches" cannot match
    // inside "nonvoluntary_ctxt_switches". The callers prepend a newline to the text so that the
    // file's first line is found this way too.
    size_t at = status.find(std::string("\n") + name + ":");
    if (at == std::string::npos)
        return 0;
    // Adding strlen(name) + 2 skips the newline and the colon, and strtol then skips the tab
    // before the number.
    return strtol(status.c_str() + at + strlen(name) + 2, nullptr, 10);
}

std::string proc_path(pid_t pid, const char *rest)
{
    return "/proc/" + std::to_string(pid) + "/" + rest;
}

} // namespace

std::map<std::string, ProcThread> proc_threads(pid_t pid)
{
    std::map<std::string, ProcThread> out;
    std::string task = proc_path(pid, "task");
    g_autoptr(GDir) dir = g_dir_open(task.c_str(), 0, nullptr);
    if (dir == nullptr)
        return out;
    // A thread that exits between the listing and the reads leaves empty files behind, so it adds
    // nothing.
    while (const char *tid = g_dir_read_name(dir)) {
        std::string base = task + "/" + tid;
        std::string name = file_read(base + "/comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        std::string status = "\n" + file_read(base + "/status");
        // Threads that share a comm name accumulate into one entry, which is created at zero the
        // first time the name is seen.
        ProcThread &f = out[name];
        // The first number in schedstat is the thread's time on a CPU in ns; strtoll stops at the
        // space after it.
        f.cpu_ns += strtoll(file_read(base + "/schedstat").c_str(), nullptr, 10);
        f.wakeups += status_field(status, "voluntary_ctxt_switches");
        f.preempted += status_field(status, "nonvoluntary_ctxt_switches");
    }
    return out;
}

ProcThread proc_threads_total(const std::map<std::string, ProcThread> &threads)
{
    ProcThread s;
    for (const auto &[name, f] : threads) {
        s.cpu_ns += f.cpu_ns;
        s.wakeups += f.wakeups;
        s.preempted += f.preempted;
    }
    return s;
}

gint64 proc_cpu_with_children_ns(pid_t pid)
{
    std::string stat = file_read(proc_path(pid, "stat"));
    // The command name in parentheses may hold spaces or ')', so the last ')' is taken, and +2
    // skips ") " to start at field 3.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return 0;
    std::istringstream in(stat.substr(close_paren + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(in), {}};
    // Fields 14 to 17 of the line (utime, stime, cutime, cstime); here counted from field 3.
    long long ticks = 0;
    // The i < fields.size() check keeps a short or empty line from being indexed past its end.
    for (size_t i = 11; i <= 14 && i < fields.size(); i++)
        ticks += strtoll(fields[i].c_str(), nullptr, 10);
    // The kernel gives these times in clock ticks. At 100 ticks per second, each tick is
    // 10,000,000 ns.
    return ticks * (1000000000LL / sysconf(_SC_CLK_TCK));
}

ProcMemory proc_memory(pid_t pid)
{
    std::string status = "\n" + file_read(proc_path(pid, "status"));
    return {status_field(status, "RssAnon"), status_field(status, "VmRSS")};
}

long proc_fds(pid_t pid)
{
    g_autoptr(GDir) dir = g_dir_open(proc_path(pid, "fd").c_str(), 0, nullptr);
    long n = 0;
    // g_dir_read_name skips "." and "..", so n is the number of descriptor entries. When the
    // folder cannot be opened, n stays 0.
    while (dir != nullptr && g_dir_read_name(dir) != nullptr)
        n++;
    return n;
}

std::string proc_cmdline(pid_t pid)
{
    return file_read(proc_path(pid, "cmdline"));
}
