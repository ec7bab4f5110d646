/* vcam serve: the PTZ interface alone, until SIGTERM or SIGINT, as the tests use it. It expects
 * a network namespace of its own around it for port 80. Main thread only; the camera serves on
 * its own thread. */
#include "cli/cli.h"
#include "cli/program.h"
#include "cli/say.h"
#include "vcam.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>

namespace
{

// The options vcam serve parses into; each string stays null when its option is not given.
char *address = nullptr;
char *user = nullptr;
char *password_file = nullptr;
char *fault = nullptr;
double fault_parameter = 0;

const GOptionEntry options[] = {
    {"address", 0, 0, G_OPTION_ARG_STRING, &address, "Address to listen on (127.0.0.1)", "A"},
    {"user", 0, 0, G_OPTION_ARG_STRING, &user, "The account's name (administrator)", "NAME"},
    {"password-file", 0, 0, G_OPTION_ARG_FILENAME, &password_file,
     "File holding the account's password", "FILE"},
    {"fault", 0, 0, G_OPTION_ARG_STRING, &fault, "Start with a fault (below)", "MODE"},
    {"fault-parameter", 0, 0, G_OPTION_ARG_DOUBLE, &fault_parameter,
     "The fault's parameter (its seconds, its count), else its default", "N"},
    {},
};

// Trailing whitespace is cut, so a file holding "secret\n" gives "secret"; leading whitespace
// stays, and a file of only whitespace is an error.
bool read_password_file(const char *path, std::string &out, GError **error)
{
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, error))
        return false;
    g_strchomp(text);
    if (*text == '\0') {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s holds no password", path);
        return false;
    }
    out = text;
    return true;
}

/* The configuration from the options; 0, or the exit status of a mistake that has been said. */
int configure(const CliRun &run, VcamConfig &cfg)
{
    if (address != nullptr)
        cfg.address = address;
    cfg.port = run.port;
    // A speed not given (negative) becomes 0 here, where vcam run uses 3000 instead.
    cfg.speed = run.speed < 0 ? 0 : run.speed;
    // Without --user the camera has no account and the banner says "no authentication";
    // --password-file alone is then ignored.
    if (user == nullptr)
        return 0;
    if (password_file == nullptr) {
        say_error("vcam: --user needs --password-file\n");
        return 2;
    }
    VcamAccount account{user, "", true};
    g_autoptr(GError) error = nullptr;
    if (!read_password_file(password_file, account.password, &error)) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    cfg.accounts.push_back(account);
    return 0;
}

} // namespace

const GOptionEntry *cli_serve_options()
{
    return options;
}

void cli_serve_help(GString *out)
{
    g_string_append(out, "Fault modes (--fault MODE):\n");
    for (const VcamFaultInfo &f : vcam_faults())
        g_string_append_printf(out, "  %-14s%s\n", f.name, f.meaning);
}

int cli_serve(CliRun &run)
{
    VcamConfig cfg;
    VcamFault start_fault = VCAM_FAULT_NONE;
    // The fault name is checked first, so an unknown mode exits with 2 before any configuration is
    // read or camera made.
    if (fault != nullptr && !vcam_fault_from_name(fault, &start_fault)) {
        say_error("vcam: unknown fault mode %s (vcam serve --help lists them)\n", fault);
        return 2;
    }
    if (int mistake = configure(run, cfg); mistake != 0)
        return mistake;
    g_autoptr(GError) error = nullptr;
    Vcam *cam = vcam_new(cfg, &error);
    if (cam == nullptr) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    // Checked after vcam_new, so this path has to free the camera; 0 passes.
    if (fault_parameter < 0) {
        say_error("vcam: --fault-parameter must be above 0\n");
        vcam_free(cam);
        return 2;
    }
    vcam_set_fault_parameter(cam, fault_parameter);
    // Without --fault no fault is set, and start_fault stays VCAM_FAULT_NONE.
    if (fault != nullptr)
        vcam_set_fault(cam, start_fault);
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    guint term = g_unix_signal_add(SIGTERM, quit_loop, loop);
    guint intr = g_unix_signal_add(SIGINT, quit_loop, loop);
    // Printed once both signal handlers are in place, and flushed so that a reader on a pipe sees
    // the line at once.
    printf("vcam: listening on http://%s:%u%s\n", cfg.address.c_str(), cfg.port,
           cfg.accounts.empty() ? " (no authentication)" : "");
    fflush(stdout);
    g_main_loop_run(loop);
    // The signal sources go before the camera does; vcam_free comes last.
    g_source_remove(term);
    g_source_remove(intr);
    vcam_free(cam);
    return 0;
}
