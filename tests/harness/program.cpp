/*
 * Turns ProgramOptions into ChildOptions, with the platform folder passed in VD_PLATFORM_DIR. It
 * starts the program and, unless the program is quiet or has no ready line, waits for that line.
 * When the line does not come in time, it returns null with an error holding the output.
 */
#include "program.h"

const char *program_default_path()
{
    // TANDEMLENS_BIN is a string macro supplied at compile time.
    return TANDEMLENS_BIN;
}

ChildPtr program_start(const ProgramOptions &opts, GError **error)
{
    ChildOptions c;
    c.argv = {opts.program.empty() ? program_default_path() : opts.program};
    c.env = {"VD_PLATFORM_DIR=" + opts.dir};
    c.env.insert(c.env.end(), opts.env.begin(), opts.env.end());
    c.quiet = opts.quiet;
    c.own_group = opts.own_group;
    c.split_stderr = opts.split_stderr;
    // A quiet program's output is not read: it has no ready line to show.
    bool wait = !opts.quiet && !opts.ready_line.empty();
    if (wait)
        c.ready_line = opts.ready_line;
    ChildPtr child = child_start(c, error);
    // The child is returned as it is when the start failed (null, error already set), when there
    // is nothing to wait for, or once the ready line arrived.
    if (!child || !wait || child_wait_ready(child.get(), opts.ready_timeout))
        return child;
    std::string out = child_output(child.get());
    // With split_stderr, standard error is not in child_output, so it is appended to give the
    // message all the text.
    if (opts.split_stderr)
        out += child_errors(child.get());
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                "%s printed no \"%s\" within %lld ms:\n%s", c.argv[0].c_str(),
                opts.ready_line.c_str(), static_cast<long long>(opts.ready_timeout.count()),
                out.c_str());
    // Returning null destroys child, and child_free kills the program and joins its reader.
    return nullptr;
}
