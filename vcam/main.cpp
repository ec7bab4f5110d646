/* vcam: a virtual camera for trying and testing the application without hardware.
 *
 * The command table below is the whole command line: each command's file in cli/ parses its own
 * options, and main does for it what its row's flags say (the state directory's lock, the
 * network namespace, a program after --) before it runs it. The camera's state lives in
 * $VD_PLATFORM_DIR (or ~/.local/state/vd-platform); start runs the camera itself (the hidden
 * "device" command) in a private network namespace through netns-run, and forwards a host port
 * to the camera's web server; run goes into a namespace of its own; serve expects to be inside
 * one already. Everything here runs on the main thread; the camera's servers have their own.
 */
#include "cli/cli.h"
#include "cli/options.h"
#include "cli/paths.h"
#include "cli/say.h"
#include "cli/state.h"

#include <gio/gio.h>
#include <gio/gunixconnection.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixsocketaddress.h>

#include <cstdio>
#include <string>

namespace
{

// clang-format off
const CliCommand commands[] = {
    {.name = "install", .args = "PACKAGE_DIR|ARCHIVE", .min_args = 1, .max_args = 1,
     .flags = CLI_USES_STATE | CLI_LOCKS_STATE,
     .help = "Install an application package into the camera",
     .options = cli_install_options(), .run = cli_install},
    {.name = "start",
     .flags = CLI_USES_STATE | CLI_LOCKS_STATE | CLI_TAKES_SPEED,
     .port = 8080, .port_help = "Host port of the camera's web page (8080)",
     .help = "Start the camera and its application; its page on 127.0.0.1:PORT",
     .options = cli_start_options(), .more_help = cli_start_help, .run = cli_start},
    {.name = "param", .args = "get|set NAME [VALUE]", .min_args = 2, .max_args = 3,
     .flags = CLI_USES_STATE,
     .help = "Read or change a parameter, as the device's tools do",
     .run = cli_param},
    {.name = "run", .args = "-- PROGRAM [ARG...]",
     .flags = CLI_USES_STATE | CLI_LOCKS_STATE | CLI_TEMP_STATE | CLI_ENTERS_NAMESPACE |
              CLI_NEEDS_PROGRAM | CLI_TAKES_SPEED,
     .help = "Play a scenario for PROGRAM; print how the thermal zoom follows",
     .options = cli_run_options(), .run = cli_run},
    {.name = "serve",
     .flags = CLI_TAKES_SPEED,
     .port = 80, .port_help = "The PTZ interface's port (80)",
     .help = "The PTZ interface alone, until SIGTERM or SIGINT",
     .options = cli_serve_options(), .more_help = cli_serve_help, .run = cli_serve},
    {.name = "check",
     .flags = CLI_USES_STATE,
     .port = 8080, .port_help = "Host port for the camera's web page (8080)",
     .help = "Whether start could run: the state directory free, the port free",
     .run = cli_check},
    {.name = "device",
     .flags = CLI_USES_STATE | CLI_TAKES_SPEED | CLI_HIDDEN,
     .help = "The camera itself, as start runs it in its namespace",
     .run = cli_device},
};
// clang-format on

/* Without a command: the version, the help, or the usage as a mistake. */
int run_without_command(int argc, char **argv)
{
    switch (cli_parse_top(argc, argv)) {
    case CliTop::VERSION:
        printf("vcam %s\n", VCAM_VERSION);
        return 0;
    case CliTop::HELP:
        fputs(cli_usage(commands).c_str(), stdout);
        return 0;
    case CliTop::MISTAKE:
        break;
    }
    say_error("%s", cli_usage(commands).c_str());
    return 2;
}

const CliCommand *command_named(const char *name)
{
    for (const CliCommand &c : commands)
        if (g_str_equal(c.name, name))
            return &c;
    return nullptr;
}

/* "install, start, ...", as the usage lists them. */
std::string command_names()
{
    std::string names;
    for (const CliCommand &c : commands)
        if ((c.flags & CLI_HIDDEN) == 0)
            names += (names.empty() ? "" : ", ") + std::string(c.name);
    return names;
}

/* What the row's flags ask for, the command, and the state given back. */
int run_command(const CliCommand &command, CliRun &run, char **argv)
{
    if ((command.flags & CLI_ENTERS_NAMESPACE) != 0)
        cli_enter_namespace(argv); // returns inside it
    g_autoptr(GError) error = nullptr;
    if (!cli_state_take(command, run, &error)) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    int status = command.run(run);
    cli_state_give_back(command, run);
    return status;
}

/* The GObject classes the main thread uses beside the camera's server thread, made before that
 * thread starts: GObject's class set-up is thread-safe, but under locks that ThreadSanitizer
 * cannot see, so two threads setting up classes at once read as a race. */
void prepare_classes()
{
    for (GType t : {G_TYPE_SUBPROCESS_LAUNCHER, G_TYPE_SUBPROCESS, G_TYPE_DATA_INPUT_STREAM,
                    G_TYPE_SOCKET_CLIENT, G_TYPE_UNIX_SOCKET_ADDRESS, G_TYPE_UNIX_INPUT_STREAM,
                    G_TYPE_SOCKET_CONNECTION, G_TYPE_UNIX_CONNECTION, G_TYPE_SOCKET,
                    G_TYPE_CANCELLABLE, G_TYPE_SOCKET_SERVICE})
        g_type_class_unref(g_type_class_ref(t));
}

} // namespace

int main(int argc, char **argv)
{
    prepare_classes();
    int at = cli_find_command(argc, argv, commands);
    if (at == 0)
        return run_without_command(argc, argv);
    const CliCommand *command = command_named(argv[at]);
    if (command == nullptr) {
        say_error("vcam: unknown command \"%s\" (%s; vcam --help says more)\n", argv[at],
                  command_names().c_str());
        return 2;
    }
    CliRun run;
    switch (cli_parse(*command, argc, argv, at, run)) {
    case CliParsed::HELP:
        fputs(cli_command_help(*command).c_str(), stdout);
        return 0;
    case CliParsed::MISTAKE:
        return 2;
    case CliParsed::RUN:
        break;
    }
    return run_command(*command, run, argv);
}
