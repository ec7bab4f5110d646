/* The state directory as a command's row asks for it (cli.h's flags): a temporary one made when
 * none is given, its lock taken, and given back at the end. Main thread only. */
#ifndef VCAM_CLI_STATE_H
#define VCAM_CLI_STATE_H

#include "cli/cli.h"

#include <glib.h>

#include <string>

/* A temporary directory (CLI_TEMP_STATE, none given) and the lock (CLI_LOCKS_STATE, in the
 * holder's words the command's name and run.port). When another camera holds the directory,
 * nothing is touched and the error names it. */
bool cli_state_take(const CliCommand &command, CliRun &run, GError **error);

/* The lock released, unless the command took it over; a temporary directory removed unless
 * kept (--keep), and either said. */
void cli_state_give_back(const CliCommand &command, CliRun &run);

/* Removes what the directory holds, but its lock. */
bool cli_state_empty(const std::string &dir, GError **error);

/* Removes a file or a folder with all it holds; a symbolic link goes, not what it points to. */
bool cli_remove_tree(const std::string &path, GError **error);

#endif
