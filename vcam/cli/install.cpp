/* vcam install [--fresh] PACKAGE_DIR: an application package into the camera, under the state
 * directory's lock (main takes it). Main thread only. */
#include "cli/cli.h"
#include "cli/say.h"
#include "cli/state.h"
#include "device.h"

#include <cstdio>

namespace
{

gboolean fresh = FALSE;

const GOptionEntry options[] = {
    {"fresh", 0, 0, G_OPTION_ARG_NONE, &fresh,
     "Into an emptied state directory (refused while a camera runs on it)", nullptr},
    {},
};

} // namespace

const GOptionEntry *cli_install_options()
{
    return options;
}

int cli_install(CliRun &run)
{
    std::string id;
    g_autoptr(GError) error = nullptr;
    // With --fresh, what the directory holds goes first, under the lock: a camera running on it
    // keeps the lock, and then nothing is removed.
    if ((fresh && !cli_state_empty(run.state, &error)) ||
        !device_install(run.state, run.args[0], true, &id, &error)) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    printf("vcam: installed %s into %s\n", id.c_str(), device_app_dir(run.state, id).c_str());
    return 0;
}
