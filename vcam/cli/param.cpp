/* vcam param get NAME | vcam param set NAME VALUE: the parameter store changed as the device's
 * own tools change it; a running program sees the change at once. Main thread only. */
#include "cli/cli.h"
#include "cli/say.h"

#include "platform/vd_parameter.h"

#include <cstdio>
#include <cstring>

int cli_param(CliRun &run)
{
    const char *verb = run.args[0], *name = run.args[1];
    bool get = run.args.size() == 2 && g_str_equal(verb, "get");
    bool set = run.args.size() == 3 && g_str_equal(verb, "set");
    if ((!get && !set) || strchr(name, '.') == nullptr) {
        say_error("usage: vcam param get NAME | vcam param set NAME VALUE "
                  "(NAME in full, like root.tandemlens.StartZoom)\n");
        return 2;
    }
    g_setenv("VD_PLATFORM_DIR", run.state.c_str(), TRUE);
    g_autoptr(GError) error = nullptr;
    VDParameter *h = vd_parameter_new("vcam", &error);
    if (h == nullptr) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    g_autofree char *value = nullptr;
    bool ok = get ? vd_parameter_get(h, name, &value, &error)
                  : vd_parameter_set(h, name, run.args[2], TRUE, &error);
    vd_parameter_free(h);
    if (!ok) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    if (get) {
        g_autofree char *lower = g_ascii_strdown(name, -1);
        printf("%s\n", strstr(lower, "password") != nullptr ? "*****" : value);
    }
    return 0;
}
