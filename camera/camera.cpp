/* Camera wrapper over the device platform's parameter, HTTP and event libraries.
 *
 * Module state is touched from the main thread only: start-up and registrations before the main
 * loop runs, parameter changes and requests from within it, teardown after it. The platform
 * promises to call back on that thread, which is why nothing here locks.
 */
#include "camera.h"
#include "camera_private.h"
#include "camera_text.h"

#include "platform/vd_event.h"
#include "platform/vd_http.h"
#include "platform/vd_parameter.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

/* Identity */
static char *string_application_id = nullptr;
static char *string_application_name = nullptr;

/* Parameters */
static VDParameter *handler_application_param = nullptr;
static GHashTable *table_application_param = nullptr; // name -> CAMERA_PARAM_callback

/* HTTP */
static VDHttpHandler *handler_application_http = nullptr;
static GHashTable *table_application_cgi = nullptr; // full path copy -> CAMERA_HTTP_callback
static constexpr size_t CGI_PATH_SIZE = 64;

/* Events */
struct CAMERA_EVENT_PROPERTIES {
    guint32 declaration_id;
    gint32 value; // the "active" value last sent, 0 before any send
    gint32 flags;
    char data_id[32];
};
static VDEventHandler *handler_application_event = nullptr;
static GHashTable *table_application_event = nullptr; // event id copy -> CAMERA_EVENT_PROPERTIES
static constexpr const char *EVENT_NAMESPACE = "tnsvorda";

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

/* Reports name a parameter's value; a password's value never reaches a log, and no value
 * reaches one as anything but one line of text. */
static std::string camera_shownValue(const char *param_name, const char *value)
{
    return camera_text_namesPassword(param_name) ? "*****" : camera_text_escape(value);
}

/* ---- Lifecycle ---- */

void camera_init(const char *app_name_ID, const char *app_nicename)
{
    g_free(string_application_id);
    string_application_id = g_strdup(app_name_ID);
    g_free(string_application_name);
    string_application_name = g_strdup(app_nicename);
    camera_http_init();
    camera_event_init();
    camera_param_init();
}

void camera_cleanup(void)
{
    g_clear_pointer(&string_application_id, g_free);
    g_clear_pointer(&string_application_name, g_free);
    camera_http_cleanup();
    camera_event_cleanup();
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
    // The platform reports full names; the handler key is the text after the last full stop.
    const char *dot = strrchr(param_name, '.');
    if (dot != nullptr && table_application_param != nullptr) {
        auto cb = reinterpret_cast<CAMERA_PARAM_callback>(
            g_hash_table_lookup(table_application_param, dot + 1));
        if (cb != nullptr) {
            cb(value);
            return;
        }
    }
    camera_report("Camera: Cannot dispatch parameter update %s=%s (internal error)\n",
                  camera_text_escape(param_name).c_str(),
                  camera_shownValue(param_name, value).c_str());
}

int camera_param_setCallback(const char *name, CAMERA_PARAM_callback theCallback)
{
    if (handler_application_param == nullptr) {
        camera_report("Camera: Cannot register callback for %s (handler not initialized)\n",
                      camera_text_escape(name).c_str());
        return 0;
    }
    // A handler the platform refused to call on changes is recorded all the same, so that
    // camera_param_set still applies what it stores; the 0 tells the caller that changes made
    // elsewhere will not reach it.
    bool registered = vd_parameter_register_callback(
        handler_application_param, name, camera_main_parameter_callback, nullptr, nullptr);
    if (!registered)
        camera_report("Camera: Cannot register callback for %s (internal error)\n",
                      camera_text_escape(name).c_str());
    // Insert keeps the key text of the first registration and replaces the handler.
    g_hash_table_insert(table_application_param, const_cast<char *>(name),
                        reinterpret_cast<gpointer>(theCallback));
    return registered ? 1 : 0;
}

/* Reads the platform's own copy of the value, or reports why it cannot; a store that does not
 * hold the parameter is reported only when `report_missing`. */
static char *camera_param_read(const char *param_name, bool report_missing = true)
{
    if (handler_application_param == nullptr) {
        camera_report("Camera: Cannot get parameter %s (handler not initialized)\n",
                      camera_text_escape(param_name).c_str());
        return nullptr;
    }
    char *text = nullptr;
    g_autoptr(GError) error = nullptr;
    if (!vd_parameter_get(handler_application_param, param_name, &text, &error)) {
        if (report_missing ||
            !g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND))
            camera_report("Camera: Cannot get parameter %s (internal errro)\n",
                          camera_text_escape(param_name).c_str());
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

char *camera_param_getCopyIfStored(const char *param_name)
{
    return camera_param_read(param_name, false);
}

/* Stores only what a handler will apply: a name without one is refused before anything is
 * written, so a failed set leaves the store as it was. Its report keeps the wording of the
 * dispatch failure, which then also means that nothing was stored. */
int camera_param_set(const char *param_name, const char *value)
{
    std::string name = camera_text_escape(param_name), shown = camera_shownValue(param_name, value);
    if (handler_application_param == nullptr) {
        camera_report("Camera: Cannot set parameter %s=%s (handler not initialized)\n",
                      name.c_str(), shown.c_str());
        return 0;
    }
    if (table_application_param == nullptr) {
        camera_report("Camera: Cannot set parameter %s=%s (internal list)\n", name.c_str(),
                      shown.c_str());
        return 0;
    }
    auto cb = reinterpret_cast<CAMERA_PARAM_callback>(
        g_hash_table_lookup(table_application_param, param_name));
    if (cb == nullptr) {
        camera_report("Camera: Cannot dispatch updated parameter %s=%s (internal error)\n",
                      name.c_str(), shown.c_str());
        return 0;
    }
    if (!vd_parameter_set(handler_application_param, param_name, value, TRUE, nullptr)) {
        camera_report("Camera: Cannot set parameter %s=%s (internal error)\n", name.c_str(),
                      shown.c_str());
        return 0;
    }
    cb(value);
    return 1;
}

/* ---- HTTP ---- */

/* The query as a report may show it: when it mentions a password anywhere, every value but the
 * parameter name is masked. */
static std::string camera_shownQuery(const char *query)
{
    g_autofree char *decoded = g_uri_unescape_string(query, nullptr);
    if (!camera_text_namesPassword(decoded != nullptr ? decoded : query))
        return camera_text_escape(query);
    std::string shown;
    g_auto(GStrv) pairs = g_strsplit(query, "&", -1);
    for (char **p = pairs; *p != nullptr; p++) {
        if (p != pairs)
            shown += '&';
        const char *eq = strchr(*p, '=');
        if (eq == nullptr || std::string_view(*p, static_cast<size_t>(eq - *p)) == "param")
            shown += *p;
        else
            shown.append(*p, static_cast<size_t>(eq - *p + 1)) += "*****";
    }
    return camera_text_escape(shown.c_str());
}

void camera_http_init(void)
{
    if (handler_application_http == nullptr)
        handler_application_http = vd_http_handler_new(camera_main_cgi_callback, nullptr);
}

void camera_http_cleanup(void)
{
    if (handler_application_http != nullptr) {
        vd_http_handler_free(handler_application_http);
        handler_application_http = nullptr;
    }
    g_clear_pointer(&table_application_cgi, g_hash_table_destroy);
}

int camera_http_setCallback(const char *cgiPath, CAMERA_HTTP_callback theCallback)
{
    std::string path = std::string("/local/") +
                       (string_application_id != nullptr ? string_application_id : "") + "/" +
                       cgiPath;
    if (handler_application_http == nullptr)
        return 0;
    // A cut path could serve another registration's requests: refuse it whole.
    if (path.size() >= CGI_PATH_SIZE) {
        camera_report("Camera: Cannot register handler for %s (path longer than %d characters)\n",
                      camera_text_escape(path.c_str()).c_str(),
                      static_cast<int>(CGI_PATH_SIZE - 1));
        return 0;
    }
    if (table_application_cgi == nullptr)
        table_application_cgi = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    // Insert keeps the first key copy and releases the new one.
    g_hash_table_insert(table_application_cgi, g_strdup(path.c_str()),
                        reinterpret_cast<gpointer>(theCallback));
    return 1;
}

void camera_main_cgi_callback(const char *path, const char *, const char *query, GHashTable *params,
                              GOutputStream *output_stream, void *)
{
    CAMERA_HTTP_Reply reply = g_data_output_stream_new(output_stream);
    auto cb = table_application_cgi != nullptr
                  ? reinterpret_cast<CAMERA_HTTP_callback>(
                        g_hash_table_lookup(table_application_cgi, path))
                  : nullptr;
    if (cb != nullptr) {
        cb(reply, params);
    } else {
        camera_report("Camera: Cannot locate handler for request %s?%s\n",
                      camera_text_escape(path).c_str(),
                      camera_shownQuery(query != nullptr ? query : "").c_str());
        camera_http_sendBadRequest(reply);
    }
    // The last reference closes the reply and, beneath it, the platform's stream.
    g_object_unref(reply);
}

int camera_http_output(CAMERA_HTTP_Reply http, const char *fmt, ...)
{
    if (http == nullptr) {
        camera_report("Camera: Cannot send data to http.  Handler = NULL\n");
        return 0;
    }
    va_list args;
    va_start(args, fmt);
    g_autofree char *text = g_strdup_vprintf(fmt, args);
    va_end(args);
    if (!g_data_output_stream_put_string(http, text, nullptr, nullptr)) {
        camera_report("camera_http_output: Could not send data\n");
        return 0;
    }
    return 1;
}

int camera_http_send(CAMERA_HTTP_Reply http, size_t count, const void *data)
{
    if (count == 0 || data == nullptr) {
        camera_report("Camera: Problem sending data on HTTP. Count = %d Data = NULL\n",
                      static_cast<int>(count));
        return 0;
    }
    gsize written = 0;
    g_output_stream_write_all(G_OUTPUT_STREAM(http), data, count, &written, nullptr, nullptr);
    if (written >= count)
        return 1;
    camera_report("Could not send data to http.  %d bytes sent of %d\n", static_cast<int>(written),
                  static_cast<int>(count));
    return 0;
}

void camera_http_sendXMLheader(CAMERA_HTTP_Reply http)
{
    camera_http_output(http,
                       "Content-Type: text/xml; charset=utf-8; Cache-Control: no-cache\r\n\r\n");
    camera_http_output(http, "<?xml version=\"1.0\"?>\r\n");
}

void camera_http_sendBadRequest(CAMERA_HTTP_Reply http)
{
    camera_http_output(http, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n\r\n"
                             "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD>\n"
                             "<BODY><H1>400 Bad Request</H1>\n"
                             "The request had bad syntax or was inherently impossible to be "
                             "satisfied.\n</BODY></HTML>\n");
}

const char *camera_http_getOptionByName(CAMERA_HTTP_Options options, const char *parameter)
{
    return static_cast<const char *>(g_hash_table_lookup(options, parameter));
}

const char *camera_http_getOptionByIndex(CAMERA_HTTP_Options options, int option_index,
                                         char *key_return_value, int max_count)
{
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, options);
    for (int i = 0; g_hash_table_iter_next(&it, &key, &value); i++) {
        if (i == option_index) {
            if (key_return_value != nullptr)
                g_strlcpy(key_return_value, static_cast<const char *>(key), max_count);
            return static_cast<const char *>(value);
        }
    }
    return nullptr;
}

/* ---- Application events ---- */

void camera_event_init(void)
{
    if (handler_application_event == nullptr)
        handler_application_event = vd_event_handler_new();
    if (table_application_event == nullptr)
        table_application_event = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
}

void camera_event_cleanup(void)
{
    if (table_application_event != nullptr) {
        GHashTableIter it;
        gpointer rec;
        g_hash_table_iter_init(&it, table_application_event);
        while (g_hash_table_iter_next(&it, nullptr, &rec))
            vd_event_handler_undeclare(handler_application_event,
                                       static_cast<CAMERA_EVENT_PROPERTIES *>(rec)->declaration_id,
                                       nullptr);
        g_clear_pointer(&table_application_event, g_hash_table_destroy);
    }
    if (handler_application_event != nullptr) {
        vd_event_handler_free(handler_application_event);
        handler_application_event = nullptr;
    }
}

int camera_event_add(const char *event_id, const char *event_name, int flags, const char *data_id)
{
    if (handler_application_event == nullptr) {
        camera_report("Camera: Cannot register event %s (handler not initialized)\n",
                      camera_text_escape(event_name).c_str());
        return 0;
    }
    // A longer data id would not fit the record; refuse it rather than cut it.
    if (data_id != nullptr && strlen(data_id) >= sizeof CAMERA_EVENT_PROPERTIES::data_id) {
        camera_report("Camera: Cannot register event %s (data id longer than 31 characters)\n",
                      camera_text_escape(event_id).c_str());
        return 0;
    }
    auto *rec = g_new0(CAMERA_EVENT_PROPERTIES, 1);
    rec->flags = flags;
    const char *app = string_application_id != nullptr ? string_application_id : "";
    const char *nice = string_application_name != nullptr ? string_application_name : "";
    bool state = (flags & CAMERA_EVENT_STATE) != 0;

    // Only the declaration's result decides; the set operations below cannot change it.
    VDEventKeyValueSet *set = vd_event_key_value_set_new();
    vd_event_key_value_set_add_key_value(set, "topic0", EVENT_NAMESPACE, "EdgeModuleHost",
                                         VD_VALUE_TYPE_STRING, nullptr);
    vd_event_key_value_set_add_key_value(set, "topic1", EVENT_NAMESPACE, app, VD_VALUE_TYPE_STRING,
                                         nullptr);
    vd_event_key_value_set_add_nice_names(set, "topic1", EVENT_NAMESPACE, app, nice, nullptr);
    vd_event_key_value_set_add_key_value(set, "topic2", EVENT_NAMESPACE, event_id,
                                         VD_VALUE_TYPE_STRING, nullptr);
    vd_event_key_value_set_add_nice_names(set, "topic2", EVENT_NAMESPACE, event_id, event_name,
                                          nullptr);
    if (flags & CAMERA_EVENT_APPLICATION_DATA)
        vd_event_key_value_set_mark_as_user_defined(set, "topic2", EVENT_NAMESPACE,
                                                    "isApplicationData", nullptr);
    if (flags & CAMERA_EVENT_DEPRECATED)
        vd_event_key_value_set_mark_as_user_defined(set, "topic2", EVENT_NAMESPACE, "isDeprecated",
                                                    nullptr);
    vd_event_key_value_set_add_key_value(set, "active", nullptr, &rec->value,
                                         state ? VD_VALUE_TYPE_BOOL : VD_VALUE_TYPE_INT, nullptr);
    vd_event_key_value_set_mark_as_data(set, "active", nullptr, nullptr);
    if (data_id != nullptr) {
        g_strlcpy(rec->data_id, data_id, sizeof rec->data_id);
        vd_event_key_value_set_add_key_value(set, rec->data_id, nullptr, "", VD_VALUE_TYPE_STRING,
                                             nullptr);
        vd_event_key_value_set_mark_as_data(set, rec->data_id, nullptr, nullptr);
    }
    gboolean declared = vd_event_handler_declare(handler_application_event, set, !state,
                                                 &rec->declaration_id, nullptr, nullptr, nullptr);
    vd_event_key_value_set_free(set);
    if (!declared) {
        camera_report("Camera: Cannot declare event %s (internal error)\n",
                      camera_text_escape(event_id).c_str());
        g_free(rec);
        return 0;
    }
    // An id added again: the earlier declaration is withdrawn only now that the new one stands,
    // so that a refused declaration leaves the earlier one in force.
    gpointer earlier = nullptr;
    if (g_hash_table_lookup_extended(table_application_event, event_id, nullptr, &earlier))
        vd_event_handler_undeclare(handler_application_event,
                                   static_cast<CAMERA_EVENT_PROPERTIES *>(earlier)->declaration_id,
                                   nullptr);
    g_hash_table_insert(table_application_event, g_strdup(event_id), rec); // releases the earlier
    return 1;
}

int camera_event_send(const char *event_id, int value, const char *event_data)
{
    if (handler_application_event == nullptr) {
        camera_report("Camera: Cannot send event %s. Handler is not initialized\n",
                      camera_text_escape(event_id).c_str());
        return 0;
    }
    if (table_application_event == nullptr) {
        camera_report("Camera: Cannot send event %s. No events are registered\n",
                      camera_text_escape(event_id).c_str());
        return 0;
    }
    gpointer found = nullptr;
    if (!g_hash_table_lookup_extended(table_application_event, event_id, nullptr, &found)) {
        camera_report("Camera: Cannot send event %s.  Event is not registered\n",
                      camera_text_escape(event_id).c_str());
        return 0;
    }
    auto *rec = static_cast<CAMERA_EVENT_PROPERTIES *>(found);
    if (rec == nullptr) {
        camera_report("Camera: Cannot send event %s. Event properties = NULL\n",
                      camera_text_escape(event_id).c_str());
        return 0;
    }
    VDEventKeyValueSet *set = vd_event_key_value_set_new();
    rec->value = value;
    bool added = vd_event_key_value_set_add_key_value(
        set, "active", nullptr, &rec->value,
        (rec->flags & CAMERA_EVENT_STATE) ? VD_VALUE_TYPE_BOOL : VD_VALUE_TYPE_INT, nullptr);
    if (added && event_data != nullptr && rec->data_id[0] != '\0')
        added = vd_event_key_value_set_add_key_value(set, rec->data_id, nullptr, event_data,
                                                     VD_VALUE_TYPE_STRING, nullptr);
    if (!added) {
        vd_event_key_value_set_free(set);
        camera_report("Camera: Could not send event %s.  Internal error\n",
                      camera_text_escape(event_id).c_str());
        return 0;
    }
    VDEvent *event = vd_event_new(set, g_get_real_time());
    vd_event_key_value_set_free(set);
    gboolean sent =
        vd_event_handler_send_event(handler_application_event, rec->declaration_id, event, nullptr);
    if (!sent)
        camera_report("Camera: Could not send event %s (id %d)\n",
                      camera_text_escape(event_id).c_str(), static_cast<int>(rec->declaration_id));
    vd_event_free(event);
    return sent ? 1 : 0;
}
