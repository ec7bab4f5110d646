/* Where vcam finds what it runs. Main thread only. */
#include "cli/paths.h"

#include "cli/say.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{

std::string self_dir()
{
    // When cli_self falls back to "vcam", the folder is ".".
    g_autofree char *dir = g_path_get_dirname(cli_self().c_str());
    return dir;
}

} // namespace

std::string cli_self()
{
    g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
    return self != nullptr ? self : "vcam";
}

std::string cli_netns_run()
{
    return self_dir() + "/netns-run";
}

std::string cli_default_package()
{
    g_autofree char *above = g_path_get_dirname(self_dir().c_str());
    return std::string(above) + "/package";
}

void cli_enter_namespace(char **argv)
{
    // $NETNS_RUN equal to 1 means this process already runs inside netns-run.
    if (g_strcmp0(g_getenv("NETNS_RUN"), "1") == 0)
        return;
    std::string netns_run = cli_netns_run(), self = cli_self();
    std::vector<char *> args = {netns_run.data(), self.data()};
    for (char **a = argv + 1; *a != nullptr; a++)
        args.push_back(*a);
    args.push_back(nullptr);
    // stdout is flushed because execv replaces the process and buffered output would be lost. The
    // new argv is netns-run, this executable, then the original words after argv[0].
    fflush(stdout);
    execv(netns_run.c_str(), args.data());
    say_error("vcam: cannot run %s: %s\n", netns_run.c_str(), g_strerror(errno));
    // This is reached only when execv fails.
    exit(1);
}
