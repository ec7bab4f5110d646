/* Camera wrapper over the device platform's parameter, HTTP and event libraries.
 *
 * Module state is touched from the main thread only: start-up and registrations before the main
 * loop runs, parameter changes and requests from within it, teardown after it. The platform
 * promises to call back on that thread, which is why nothing here locks.
 */
#include "camera.h"
#include "camera_private.h"

#include "platform/vd_parameter.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

/* Identity */
static char *string_application_id = nullptr;
static char *string_application_name = nullptr;

/* Parameters */
static VDParameter *handler_application_param = nullptr;
static GHashTable *table_application_param = nullptr; // name -> CAMERA_PARAM_callback

/* ---- Reports ---- */

/* A report goes to the system log and, with the same text, to standard output. */
static void G_GNUC_PRINTF(1, 2) camera_report(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    g_autofree char *text = g_strdup_vprintf(fmt, args);
    va_end(args);
    syslog(LOG_CRIT, "%s", text);
    fputs(text, stdout);
    fflush(stdout);
}

/* Reports name a parameter's value; a password's value never reaches a log. */
static const char *camera_shownValue(const char *param_name, const char *value)
{
    g_autofree char *lower = g_ascii_strdown(param_name, -1);
    return strstr(lower, "password") != nullptr ? "*****" : value;
}

/* ---- Lifecycle ---- */

void camera_init(const char *app_name_ID, const char *app_nicename)
{
    g_free(string_application_id);
    string_application_id = g_strdup(app_name_ID);
    g_free(string_application_name);
    string_application_name = g_strdup(app_nicename);
    camera_param_init();
}

void camera_cleanup(void)
{
    g_clear_pointer(&string_application_id, g_free);
    g_clear_pointer(&string_application_name, g_free);
    camera_param_cleanup();
}

/* ---- Parameters ---- */

void camera_param_init(void)
{
    if (handler_application_param == nullptr)
        handler_application_param = vd_parameter_new(string_application_id, nullptr);
    if (table_application_param == nullptr)
        table_application_param = g_hash_table_new(g_str_hash, g_str_equal);
}

void camera_param_cleanup(void)
{
    if (handler_application_param != nullptr)
        vd_parameter_free(handler_application_param);
    g_clear_pointer(&table_application_param, g_hash_table_destroy);
    handler_application_param = nullptr;
}

void camera_main_parameter_callback(const char *param_name, const char *value, void *)
{
    // The platform reports full names; the handler key is the text after the last full stop,
    // which must stand within the first 32 bytes.
    const char *dot = static_cast<const char *>(memrchr(param_name, '.', strnlen(param_name, 32)));
    if (dot != nullptr && table_application_param != nullptr) {
        auto cb = reinterpret_cast<CAMERA_PARAM_callback>(
            g_hash_table_lookup(table_application_param, dot + 1));
        if (cb != nullptr) {
            cb(value);
            return;
        }
    }
    camera_report("Camera: Cannot dispatch parameter update %s=%s (internal error)\n", param_name,
                  camera_shownValue(param_name, value));
}

int camera_param_setCallback(const char *name, CAMERA_PARAM_callback theCallback)
{
    if (handler_application_param == nullptr) {
        camera_report("Camera: Cannot register callback for %s (handler not initialized)\n", name);
        return 0;
    }
    if (!vd_parameter_register_callback(handler_application_param, name,
                                        camera_main_parameter_callback, nullptr, nullptr))
        camera_report("Camera: Cannot register callback for %s (internal error)\n", name);
    // Insert keeps the key text of the first registration and replaces the handler.
    g_hash_table_insert(table_application_param, const_cast<char *>(name),
                        reinterpret_cast<gpointer>(theCallback));
    return 1;
}

/* Reads the platform's own copy of the value, or reports why it cannot. */
static char *camera_param_read(const char *param_name)
{
    if (handler_application_param == nullptr) {
        camera_report("Camera: Cannot get parameter %s (handler not initialized)\n", param_name);
        return nullptr;
    }
    char *text = nullptr;
    if (!vd_parameter_get(handler_application_param, param_name, &text, nullptr)) {
        camera_report("Camera: Cannot get parameter %s (internal errro)\n", param_name);
        return nullptr;
    }
    return text;
}

const char *camera_param_get(const char *param_name, char *value, int max_count)
{
    bool have_handle = handler_application_param != nullptr;
    g_autofree char *text = camera_param_read(param_name);
    if (text == nullptr) {
        if (have_handle) // without a handle the buffer stays untouched
            value[0] = '\0';
        return nullptr;
    }
    g_strlcpy(value, text, max_count);
    return value;
}

char *camera_param_getCopy(const char *param_name)
{
    return camera_param_read(param_name);
}

int camera_param_set(const char *param_name, const char *value)
{
    const char *shown = camera_shownValue(param_name, value);
    if (handler_application_param == nullptr) {
        camera_report("Camera: Cannot set parameter %s=%s (handler not initialized)\n", param_name,
                      shown);
        return 0;
    }
    if (!vd_parameter_set(handler_application_param, param_name, value, TRUE, nullptr)) {
        camera_report("Camera: Cannot set parameter %s=%s (internal error)\n", param_name, shown);
        return 0;
    }
    if (table_application_param == nullptr) {
        camera_report("Camera: Cannot set parameter %s=%s (internal list)\n", param_name, shown);
        return 0;
    }
    auto cb = reinterpret_cast<CAMERA_PARAM_callback>(
        g_hash_table_lookup(table_application_param, param_name));
    if (cb == nullptr) {
        camera_report("Camera: Cannot dispatch updated parameter %s=%s (internal error)\n",
                      param_name, shown);
        return 0;
    }
    cb(value);
    return 1;
}
