/* The state directory as a command's row asks for it. Main thread only. */
#include "cli/state.h"

#include "cli/say.h"
#include "device.h"

#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace
{

// nftw's callback; remove deletes a file or an empty directory, and a nonzero return stops the
// walk and becomes nftw's result.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

} // namespace

bool cli_remove_tree(const std::string &path, GError **error)
{
    // FTW_DEPTH visits a directory's entries before the directory, so it is empty by the time it
    // is removed; FTW_PHYS removes a symbolic link itself, never what it points to.
    if (nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0)
        return true;
    // errno is saved before g_file_error_from_errno and g_strerror are called.
    int saved = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "cannot remove %s: %s",
                path.c_str(), g_strerror(saved));
    return false;
}

bool cli_state_take(const CliCommand &command, CliRun &run, GError **error)
{
    // A temporary directory is made only for commands that ask for one and only when no --state
    // was given.
    if ((command.flags & CLI_TEMP_STATE) != 0 && !run.state_given) {
        g_autofree char *tmp = g_dir_make_tmp("vcam-XXXXXX", error);
        if (tmp == nullptr)
            return false;
        run.state = tmp;
    }
    // Commands without CLI_LOCKS_STATE succeed here without taking any lock.
    if ((command.flags & CLI_LOCKS_STATE) == 0 ||
        device_lock(run.state, command.name, run.port, &run.lock, error))
        return true;
    // When the lock fails, the temporary directory just made is removed, and errors from that
    // removal are ignored.
    if ((command.flags & CLI_TEMP_STATE) != 0 && !run.state_given)
        cli_remove_tree(run.state, nullptr);
    return false;
}

void cli_state_give_back(const CliCommand &command, CliRun &run)
{
    if (run.lock >= 0)
        close(run.lock);
    run.lock = -1;
    // A directory the user gave is never removed.
    if ((command.flags & CLI_TEMP_STATE) == 0 || run.state_given)
        return;
    g_autoptr(GError) error = nullptr;
    if (run.keep)
        printf("vcam: the camera's state is kept in %s\n", run.state.c_str());
    else if (!cli_remove_tree(run.state, &error))
        say_error("vcam: %s\n", error->message);
}

bool cli_state_empty(const std::string &dir, GError **error)
{
    g_autoptr(GDir) d = g_dir_open(dir.c_str(), 0, error);
    if (d == nullptr)
        return false;
    // vcam.lock stays, so a lock held on it survives; the first entry that cannot be removed ends
    // the loop with the error set.
    for (const char *name = g_dir_read_name(d); name != nullptr; name = g_dir_read_name(d))
        if (!g_str_equal(name, "vcam.lock") && !cli_remove_tree(dir + "/" + name, error))
            return false;
    return true;
}
