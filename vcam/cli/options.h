/* vcam's command line read against the command table: which command, its options (its own and
 * those its flags give it), its arguments, and the help texts. Main thread only. */
#ifndef VCAM_CLI_OPTIONS_H
#define VCAM_CLI_OPTIONS_H

#include "cli/cli.h"

#include <span>

/* The position in argv of the word that names the command: the first that is neither an option
 * nor an option's value (options may come before the command). 0 when there is none. */
int cli_find_command(int argc, char **argv, std::span<const CliCommand> table);

enum class CliParsed { RUN, HELP, MISTAKE };

/* Reads the options and arguments around the command's word at argv[at] into run. MISTAKE has
 * been said on stderr (exit status 2); HELP asks for the command's help. */
CliParsed cli_parse(const CliCommand &command, int argc, char **argv, int at, CliRun &run);

/* Without a command: --version, --help, or anything else (a mistake). */
enum class CliTop { VERSION, HELP, MISTAKE };
CliTop cli_parse_top(int argc, char **argv);

/* The help texts: of vcam, with the table's commands, and of one command. */
std::string cli_usage(std::span<const CliCommand> table);
std::string cli_command_help(const CliCommand &command);

#endif
