/* Where vcam finds what it runs: itself, netns-run beside it (the build copies it there), and
 * the build's application package. None of them is a path of the source tree, so that a moved or
 * copied checkout works once built. Main thread only. */
#ifndef VCAM_CLI_PATHS_H
#define VCAM_CLI_PATHS_H

#include <string>

/* This executable, as /proc/self/exe names it. */
std::string cli_self();

/* netns-run, in the folder of this executable. */
std::string cli_netns_run();

/* The package the build makes (`make package`): package/ in the folder above this executable's
 * (build/package for build/vcam/vcam). */
std::string cli_default_package();

/* Runs this same command line again in a private network namespace through netns-run, unless
 * this process is in one already ($NETNS_RUN is 1): it returns only then. Exits 1 when
 * netns-run cannot be run. */
void cli_enter_namespace(char **argv);

#endif
