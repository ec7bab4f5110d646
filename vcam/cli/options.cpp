/* vcam's command line read against the command table. The options that several commands share
 * (--state, --port, --speed, --keep, --help) are offered here, to the commands whose row asks
 * for them; every other option is its command's own. Main thread only. */
#include "cli/options.h"

#include "cli/say.h"

#include "platform/vd_platform.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// GOption writes parsed values straight into these fields, so they need fixed addresses. -1 and
// nullptr mean "not given", which cli_parse turns into the command's defaults.
struct Shared {
    char *state = nullptr;
    int port = -1;
    double speed = -1;
    gboolean keep = FALSE;
    gboolean help = FALSE;
    gboolean version = FALSE;
};

Shared shared;

/* The options of a command (NULL: of vcam without one), ending with an empty entry. */
std::vector<GOptionEntry> entries_of(const CliCommand *command)
{
    // The order is: --version (only without a command), the shared options the row's flags ask
    // for, the command's own, then --help and the empty entry that ends the list.
    std::vector<GOptionEntry> e;
    if (command == nullptr)
        e.push_back({"version", 0, 0, G_OPTION_ARG_NONE, &shared.version,
                     "Print the version and exit", nullptr});
    // Without a command the flags are 0, so the list holds only --version and --help.
    unsigned flags = command != nullptr ? command->flags : 0;
    if ((flags & CLI_USES_STATE) != 0)
        e.push_back({"state", 0, 0, G_OPTION_ARG_FILENAME, &shared.state,
                     "The camera's state directory ($VD_PLATFORM_DIR)", "DIR"});
    // A row's nonzero port is its default and also the sign that it takes --port.
    if (command != nullptr && command->port != 0)
        e.push_back({"port", 0, 0, G_OPTION_ARG_INT, &shared.port, command->port_help, "N"});
    if ((flags & CLI_TAKES_SPEED) != 0)
        e.push_back({"speed", 0, 0, G_OPTION_ARG_DOUBLE, &shared.speed,
                     "Lens speed in zoom units per second; 0 moves at once", "S"});
    if ((flags & CLI_TEMP_STATE) != 0)
        e.push_back({"keep", 0, 0, G_OPTION_ARG_NONE, &shared.keep,
                     "Without --state: keep the temporary camera state at the end, and say where",
                     nullptr});
    // The command's own list ends at its first entry without a long name.
    for (const GOptionEntry *o = command != nullptr ? command->options : nullptr;
         o != nullptr && o->long_name != nullptr; o++)
        e.push_back(*o);
    // Help is switched off in the GOption context, so this entry is what sets shared.help.
    e.push_back({"help", 'h', 0, G_OPTION_ARG_NONE, &shared.help, "Show this help", nullptr});
    e.push_back({});
    return e;
}

/* Whether arg is an option, of any command, whose value is the next word. */
bool takes_value(const char *arg, std::span<const CliCommand> table)
{
    // A "--name=value" word carries its value itself, and short options are never looked up.
    // Because the command is not known yet, every row is searched and the first row naming the
    // option decides. For example, "vcam --state DIR start": --state takes a value, DIR is
    // skipped, and start is the command.
    if (!g_str_has_prefix(arg, "--") || strchr(arg, '=') != nullptr)
        return false;
    for (const CliCommand &command : table)
        for (const GOptionEntry &e : entries_of(&command))
            if (e.long_name != nullptr && g_str_equal(e.long_name, arg + 2))
                return e.arg != G_OPTION_ARG_NONE;
    return false;
}

/* The words left after the options: arguments, and for a command that runs a program, the
 * program after "--" (or the words themselves, without one). */
void take_arguments(const CliCommand &command, int argc, char **argv, CliRun &run)
{
    bool wants_program = (command.flags & CLI_NEEDS_PROGRAM) != 0, after_dashes = false;
    // argv[0] is the program name, so words start at 1. Only the first "--" splits. A command that
    // does not run a program puts the words after it into args.
    for (int i = 1; i < argc; i++) {
        if (!after_dashes && g_str_equal(argv[i], "--"))
            after_dashes = true;
        else
            (wants_program && after_dashes ? run.program : run.args).push_back(argv[i]);
    }
    // Without "--", every word is the program. For example, "vcam run prog -x" gives program
    // {prog, -x} and no args.
    if (wants_program && run.program.empty())
        std::swap(run.program, run.args);
    // The program list ends with nullptr, as exec-style calls require.
    if (!run.program.empty())
        run.program.push_back(nullptr);
}

/* The checks the table makes; false once a mistake is said. */
bool check(const CliCommand &command, const CliRun &run)
{
    // -1 is "not given"; any other value outside 1..65535 is refused.
    if (shared.port != -1 && (shared.port < 1 || shared.port > 65535)) {
        say_error("vcam: --port %d is not a port: give one of 1..65535\n", shared.port);
        return false;
    }
    // The argument counts come from the row; an empty args text is shown as "no arguments".
    if (run.args.size() < command.min_args || run.args.size() > command.max_args) {
        say_error("vcam: %s takes %s (vcam %s --help says more)\n", command.name,
                  *command.args != '\0' ? command.args : "no arguments", command.name);
        return false;
    }
    if ((command.flags & CLI_NEEDS_PROGRAM) != 0 && run.program.empty()) {
        say_error("vcam: %s needs a program after -- (vcam %s --help says more)\n", command.name,
                  command.name);
        return false;
    }
    return true;
}

void add_options(std::string &out, const std::vector<GOptionEntry> &entries)
{
    // The rows are gathered first so the widest left column is known. Each description then starts
    // two spaces past it. For example, "-h, --help" (10) next to "    --state DIR" (15) gets 7
    // spaces.
    std::vector<std::pair<std::string, const char *>> rows;
    size_t width = 0;
    for (const GOptionEntry &e : entries) {
        if (e.long_name == nullptr)
            continue;
        std::string left =
            e.short_name != 0 ? std::string("-") + e.short_name + ", --" : std::string("    --");
        left += e.long_name;
        if (e.arg_description != nullptr)
            left += std::string(" ") + e.arg_description;
        width = std::max(width, left.size());
        rows.emplace_back(left, e.description);
    }
    out += "\nOptions:\n";
    for (const auto &[left, description] : rows)
        out += "  " + left + std::string(width - left.size() + 2, ' ') + description + "\n";
}

} // namespace

int cli_find_command(int argc, char **argv, std::span<const CliCommand> table)
{
    // A "--" before any command word means there is none (0). A lone "-" starts with '-' and so
    // counts as an option. An option that takes a value skips the next word.
    for (int i = 1; i < argc; i++) {
        if (g_str_equal(argv[i], "--"))
            return 0;
        if (argv[i][0] != '-')
            return i;
        if (takes_value(argv[i], table))
            i++;
    }
    return 0;
}

CliParsed cli_parse(const CliCommand &command, int argc, char **argv, int at, CliRun &run)
{
    std::vector<char *> words(argv, argv + argc);
    // The command's word is removed so GOption sees only options and arguments. The entries vector
    // is declared before the context, so it outlives it, as the context points into it.
    words.erase(words.begin() + at);
    std::vector<GOptionEntry> entries = entries_of(&command);
    g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
    g_option_context_set_help_enabled(context, FALSE); // ours comes from the table
    g_option_context_add_main_entries(context, entries.data(), nullptr);
    int n = static_cast<int>(words.size());
    char **left = words.data();
    g_autoptr(GError) error = nullptr;
    // On success, n and left hold the leftover words, with the program name still first;
    // take_arguments skips that name.
    if (!g_option_context_parse(context, &n, &left, &error)) {
        say_error("vcam: %s (vcam %s --help says more)\n", error->message, command.name);
        return CliParsed::MISTAKE;
    }
    // Help is answered before the arguments are checked, so "vcam start --help" works even without
    // the required arguments.
    if (shared.help)
        return CliParsed::HELP;
    take_arguments(command, n, left, run);
    if (!check(command, run))
        return CliParsed::MISTAKE;
    run.port = shared.port < 0 ? command.port : static_cast<guint>(shared.port);
    run.speed = shared.speed;
    run.keep = shared.keep;
    if ((command.flags & CLI_USES_STATE) != 0) {
        run.state = shared.state != nullptr ? std::string(shared.state) : vd_platform_dir();
        // state_given is false only when neither --state nor $VD_PLATFORM_DIR chose the directory,
        // that is, when vd_platform_dir fell back to its default.
        run.state_given = shared.state != nullptr || g_getenv("VD_PLATFORM_DIR") != nullptr;
    }
    return CliParsed::RUN;
}

CliTop cli_parse_top(int argc, char **argv)
{
    std::vector<GOptionEntry> entries = entries_of(nullptr);
    g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
    g_option_context_set_help_enabled(context, FALSE);
    g_option_context_add_main_entries(context, entries.data(), nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        say_error("vcam: %s (vcam --help says more)\n", error->message);
        return CliTop::MISTAKE;
    }
    if (shared.version)
        return CliTop::VERSION;
    // --version wins over --help. Anything else, including a bare "vcam", is a mistake.
    return shared.help ? CliTop::HELP : CliTop::MISTAKE;
}

std::string cli_usage(std::span<const CliCommand> table)
{
    std::string out = "Usage: vcam COMMAND [OPTIONS] [ARGUMENTS]\n\n"
                      "A virtual camera with a PTZ web interface.\n\nCommands:\n";
    for (const CliCommand &c : table) {
        if ((c.flags & CLI_HIDDEN) != 0)
            continue;
        std::string left = std::string(c.name) + (*c.args != '\0' ? " " : "") + c.args;
        // Names are padded to column 28; a longer name gets a single space. Rows flagged
        // CLI_HIDDEN are left out.
        out +=
            "  " + left + std::string(left.size() < 28 ? 28 - left.size() : 1, ' ') + c.help + "\n";
    }
    add_options(out, entries_of(nullptr));
    return out + "\nOptions may come before the command as after it; \"vcam COMMAND --help\" "
                 "lists a command's own.\n";
}

std::string cli_command_help(const CliCommand &command)
{
    std::string out = std::string("Usage: vcam ") + command.name + " [OPTIONS]" +
                      (*command.args != '\0' ? " " : "") + command.args + "\n\n" + command.help +
                      ".\n";
    add_options(out, entries_of(&command));
    if (command.more_help != nullptr) {
        // more_help appends to a string that already starts with a blank line.
        g_autoptr(GString) more = g_string_new("\n");
        command.more_help(more);
        out += more->str;
    }
    return out;
}
