/* vcam's command line: a row of the command table, what main hands the command it runs, and the
 * commands' entry points (one file each in this folder). Main thread only. */
#ifndef VCAM_CLI_H
#define VCAM_CLI_H

#include <glib.h>

#include <string>
#include <vector>

/* What main does for a command before it runs it, and what it offers on its command line. */
enum CliFlag : unsigned {
    CLI_USES_STATE = 1u << 0,       // --state DIR, else $VD_PLATFORM_DIR, else the user's default
    CLI_LOCKS_STATE = 1u << 1,      // holds the state directory's lock while it runs
    CLI_TEMP_STATE = 1u << 2,       // without a state directory given, a temporary one (--keep)
    CLI_ENTERS_NAMESPACE = 1u << 3, // runs itself again in a private network namespace first
    CLI_NEEDS_PROGRAM = 1u << 4,    // a program to run follows --
    CLI_TAKES_SPEED = 1u << 5,      // --speed S, the lenses' speed
    CLI_HIDDEN = 1u << 6,           // internal: left out of the usage
};

/* What a command is given, its own options aside (those are its file's). */
struct CliRun {
    std::string state;           // CLI_USES_STATE: the state directory
    bool state_given = false;    // by --state or $VD_PLATFORM_DIR, not the default or a temporary
    guint port = 0;              // --port, or the row's default
    double speed = -1;           // CLI_TAKES_SPEED: --speed, or -1 when not given
    bool keep = false;           // CLI_TEMP_STATE: --keep
    int lock = -1;               // CLI_LOCKS_STATE: the lock's descriptor; -1 once taken over
    std::vector<char *> args;    // the arguments, options and program taken out
    std::vector<char *> program; // CLI_NEEDS_PROGRAM: the program and its arguments, then NULL
};

/* A row of the command table (main.cpp). */
struct CliCommand {
    const char *name;
    const char *args = "";                     // as the usage shows them, after the options
    guint min_args = 0, max_args = 0;          // of args
    unsigned flags = 0;                        // CliFlag
    guint port = 0;                            // --port's default; 0 for no --port
    const char *port_help = nullptr;           // what --port is for this command
    const char *help;                          // one line for the usage
    const GOptionEntry *options = nullptr;     // its own, ending with an empty entry
    void (*more_help)(GString *out) = nullptr; // after its options in its --help
    int (*run)(CliRun &run);                   // returns the exit status
};

const GOptionEntry *cli_install_options();
int cli_install(CliRun &run);
const GOptionEntry *cli_start_options();
void cli_start_help(GString *out);
int cli_start(CliRun &run);
int cli_param(CliRun &run);
const GOptionEntry *cli_run_options();
int cli_run(CliRun &run);
const GOptionEntry *cli_serve_options();
void cli_serve_help(GString *out);
int cli_serve(CliRun &run);
int cli_check(CliRun &run);
int cli_device(CliRun &run);

#endif
