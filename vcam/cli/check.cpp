/* vcam check [--port N]: whether start could run here, the state directory free and the port
 * free, and what was found either way. Touches nothing. Main thread only. */
#include "cli/cli.h"
#include "cli/forward.h"
#include "cli/say.h"
#include "device.h"

#include <cstdio>

int cli_check(CliRun &run)
{
    g_autoptr(GError) error = nullptr;
    if (!device_lock_free(run.state, &error)) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    g_autoptr(GSocketService) service = forward_listen(run.port, &error);
    if (service == nullptr) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    printf("vcam: no camera uses %s; 127.0.0.1:%u is free\n", run.state.c_str(), run.port);
    return 0;
}
