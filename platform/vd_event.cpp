/* Event library stand-in: declarations are kept by the handler; each declaration, withdrawal and
 * accepted event is appended to <platform dir>/events.jsonl as one JSON object per line, so that
 * a person or a test can see what the application told the device. Single-threaded, like the
 * callers it serves. */
#define G_LOG_DOMAIN "vd-platform"

#include "vd_event.h"
#include "vd_platform.h"
#include "vd_testing.h"

#include <gio/gio.h>
#include <json-glib/json-glib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace
{

// One key of a set or event, identified by key plus namespace. Only the field matching `type` is
// written on each add: `number` for int and bool, `real` for double, `text` for string and
// element. A value of an earlier type may stay in its own field, but it is never logged.
struct Entry {
    std::string key;
    // Kept as optional so that a null namespace and an empty one are different keys.
    std::optional<std::string> name_space;
    VDValueType type = VD_VALUE_TYPE_INT;
    gint64 number = 0; // int and bool
    double real = 0;
    std::string text; // string and element
    std::optional<std::string> key_nice_name, value_nice_name;
    // Set by vd_event_key_value_set_mark_as_data and never cleared.
    bool data = false;
    // Appended in call order by mark_as_user_defined; a tag given twice appears twice.
    std::vector<std::string> tags;
};

// A copy of the set's entries taken at declare time. Later changes to the set do not alter what
// send_event logs as "declared".
struct Declaration {
    std::vector<Entry> entries;
    bool stateless;
};

// Each count is the number of upcoming calls of that operation to refuse; a count of 3 fails the
// next three calls, then calls succeed again.
guint fail_next[3] = {0, 0, 0}; // indexed by VDEventFailure

// Consumes one refusal per call that returns true, so the counter runs down to 0 and stays there.
bool should_fail(VDEventFailure what)
{
    if (fail_next[what] == 0)
        return false;
    fail_next[what]--;
    return true;
}

// Maps a null C string to nullopt, which makes null compare unequal to "" in find.
std::optional<std::string> opt(const gchar *s)
{
    return s != nullptr ? std::optional<std::string>(s) : std::nullopt;
}

} // namespace

// Entries in order of first addition; re-adding a key updates its entry in place and keeps its
// position.
struct _VDEventKeyValueSet {
    std::vector<Entry> entries;
};

struct _VDEvent {
    std::vector<Entry> entries;
    // Split by vd_event_new so that usec is always within 0..999999, even for times before the
    // epoch.
    gint64 sec, usec;
};

struct _VDEventHandler {
    // Ids start at 1 and only grow, so an undeclared id is never handed out again and 0 is never a
    // valid id.
    guint next_id = 1;
    std::map<guint, Declaration> declarations;
    std::string log_path;
};

// Replaces the pending count rather than adding to it; a count of 0 cancels earlier refusals.
void vd_event_testing_fail(VDEventFailure what, guint count)
{
    fail_next[what] = count;
}

// "unknown" covers values cast into VDValueType from outside the enum.
static const char *type_name(VDValueType t)
{
    switch (t) {
    case VD_VALUE_TYPE_INT:
        return "int";
    case VD_VALUE_TYPE_BOOL:
        return "bool";
    case VD_VALUE_TYPE_DOUBLE:
        return "double";
    case VD_VALUE_TYPE_STRING:
        return "string";
    case VD_VALUE_TYPE_ELEMENT:
        return "element";
    }
    return "unknown";
}

// Writes JSON null when the value is absent, so every record carries the member.
static void add_optional(JsonBuilder *b, const char *member, const std::optional<std::string> &v)
{
    json_builder_set_member_name(b, member);
    if (v)
        json_builder_add_string_value(b, v->c_str());
    else
        json_builder_add_null_value(b);
}

// The JSON type of "value" follows the entry's type: string and element both come out as strings.
static void add_entries(JsonBuilder *b, const char *member, const std::vector<Entry> &entries)
{
    json_builder_set_member_name(b, member);
    json_builder_begin_array(b);
    for (const Entry &e : entries) {
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "key");
        json_builder_add_string_value(b, e.key.c_str());
        add_optional(b, "namespace", e.name_space);
        json_builder_set_member_name(b, "type");
        json_builder_add_string_value(b, type_name(e.type));
        json_builder_set_member_name(b, "value");
        switch (e.type) {
        case VD_VALUE_TYPE_INT:
            json_builder_add_int_value(b, e.number);
            break;
        case VD_VALUE_TYPE_BOOL:
            json_builder_add_boolean_value(b, e.number != 0);
            break;
        case VD_VALUE_TYPE_DOUBLE:
            json_builder_add_double_value(b, e.real);
            break;
        default:
            json_builder_add_string_value(b, e.text.c_str());
        }
        add_optional(b, "key_nice_name", e.key_nice_name);
        add_optional(b, "value_nice_name", e.value_nice_name);
        json_builder_set_member_name(b, "data");
        json_builder_add_boolean_value(b, e.data);
        json_builder_set_member_name(b, "tags");
        json_builder_begin_array(b);
        for (const auto &t : e.tags)
            json_builder_add_string_value(b, t.c_str());
        json_builder_end_array(b);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
}

/* A line of the log: an object that says what happened to which declaration. */
static JsonBuilder *begin_record(const char *kind, guint declaration)
{
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "kind");
    json_builder_add_string_value(b, kind);
    json_builder_set_member_name(b, "declaration");
    json_builder_add_int_value(b, declaration);
    return b;
}

// Opens, appends and closes the log for each record. A failure is only warned about, and the
// operation that called it still returns TRUE. G_FILE_CREATE_PRIVATE gives a newly created file
// owner-only permissions.
static void append_line(VDEventHandler *h, JsonBuilder *b)
{
    g_autoptr(JsonNode) root = json_builder_get_root(b);
    g_autofree char *text = json_to_string(root, FALSE);
    std::string line = std::string(text) + "\n";
    g_autoptr(GFile) file = g_file_new_for_path(h->log_path.c_str());
    g_autoptr(GError) error = nullptr;
    g_autoptr(GFileOutputStream) out =
        g_file_append_to(file, G_FILE_CREATE_PRIVATE, nullptr, &error);
    if (out == nullptr ||
        !g_output_stream_write_all(G_OUTPUT_STREAM(out), line.data(), line.size(), nullptr, nullptr,
                                   &error) ||
        !g_output_stream_close(G_OUTPUT_STREAM(out), nullptr, &error))
        g_warning("%s: %s", h->log_path.c_str(), error->message);
}

/* A caller's mistake: reported as GLib's own argument checks report one, and through the error
 * as well, so that no FALSE comes back without one. */
static gboolean refuse_arguments(GError **error, const char *function, const char *check)
{
    g_critical("%s: assertion '%s' failed", function, check);
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "%s: invalid arguments (%s)",
                function, check);
    return FALSE;
}

// Linear search; the key and the namespace must both match, and a null namespace matches only a
// null one.
static Entry *find(std::vector<Entry> &entries, const gchar *key, const gchar *name_space)
{
    for (Entry &e : entries)
        if (e.key == key && e.name_space == opt(name_space))
            return &e;
    return nullptr;
}

VDEventHandler *vd_event_handler_new(void)
{
    auto *h = new VDEventHandler;
    h->log_path = vd_platform_dir() + "/events.jsonl";
    return h;
}

void vd_event_handler_free(VDEventHandler *handler)
{
    delete handler;
}

gboolean vd_event_handler_declare(VDEventHandler *handler, VDEventKeyValueSet *set,
                                  gboolean stateless, guint *declaration,
                                  VDDeclarationCompleteCallback callback, gpointer user_data,
                                  GError **error)
{
    if (handler == nullptr || set == nullptr)
        return refuse_arguments(error, __func__, "handler != nullptr && set != nullptr");
    // The injected refusal comes before an id is taken, so a refused declaration consumes no id
    // and leaves the map unchanged.
    if (should_fail(VD_EVENT_FAIL_DECLARE)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "declaration refused");
        return FALSE;
    }
    guint id = handler->next_id++;
    // The entries are copied here, which is why the caller may free or reuse the set as soon as
    // this returns.
    handler->declarations[id] = Declaration{set->entries, stateless != FALSE};
    if (declaration != nullptr)
        *declaration = id;

    g_autoptr(JsonBuilder) b = begin_record("declare", id);
    json_builder_set_member_name(b, "stateless");
    json_builder_add_boolean_value(b, stateless);
    add_entries(b, "keys", set->entries);
    json_builder_end_object(b);
    append_line(handler, b);

    // The callback runs from an idle source on the global default main context, so it fires only
    // once that loop runs, after this call has returned. The heap bundle carries the id and
    // user_data, and it is deleted after the callback.
    if (callback != nullptr) {
        struct Done {
            VDDeclarationCompleteCallback cb;
            guint id;
            gpointer data;
        };
        g_idle_add_once(
            [](gpointer p) {
                auto *d = static_cast<Done *>(p);
                d->cb(d->id, d->data);
                delete d;
            },
            new Done{callback, id, user_data});
    }
    return TRUE;
}

gboolean vd_event_handler_undeclare(VDEventHandler *handler, guint declaration, GError **error)
{
    if (handler == nullptr)
        return refuse_arguments(error, __func__, "handler != nullptr");
    // erase returns the number of entries removed; 0 means the id was unknown or already
    // undeclared, and then nothing is logged.
    if (handler->declarations.erase(declaration) == 0) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no declaration %u", declaration);
        return FALSE;
    }
    g_autoptr(JsonBuilder) b = begin_record("undeclare", declaration);
    json_builder_end_object(b);
    append_line(handler, b);
    return TRUE;
}

gboolean vd_event_handler_send_event(VDEventHandler *handler, guint declaration, VDEvent *event,
                                     GError **error)
{
    if (handler == nullptr || event == nullptr)
        return refuse_arguments(error, __func__, "handler != nullptr && event != nullptr");
    // Unknown ids are rejected before the injected refusal is checked, so they do not use up the
    // send failure counter.
    auto it = handler->declarations.find(declaration);
    if (it == handler->declarations.end()) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no declaration %u", declaration);
        return FALSE;
    }
    if (should_fail(VD_EVENT_FAIL_SEND)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "event refused");
        return FALSE;
    }
    g_autoptr(JsonBuilder) b = begin_record("event", declaration);
    // The record repeats the declared keys beside the event's own, so a reader can compare them
    // without finding the earlier declare line.
    add_entries(b, "declared", it->second.entries);
    add_entries(b, "keys", event->entries);
    json_builder_set_member_name(b, "time");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "sec");
    json_builder_add_int_value(b, event->sec);
    json_builder_set_member_name(b, "usec");
    json_builder_add_int_value(b, event->usec);
    json_builder_end_object(b);
    json_builder_end_object(b);
    append_line(handler, b);
    return TRUE;
}

VDEventKeyValueSet *vd_event_key_value_set_new(void)
{
    return new VDEventKeyValueSet;
}

void vd_event_key_value_set_free(VDEventKeyValueSet *set)
{
    delete set;
}

gboolean vd_event_key_value_set_add_key_value(VDEventKeyValueSet *set, const gchar *key,
                                              const gchar *name_space, gconstpointer value,
                                              VDValueType value_type, GError **error)
{
    if (set == nullptr || key == nullptr)
        return refuse_arguments(error, __func__, "set != nullptr && key != nullptr");
    // A null value fails the same way as an injected refusal. Both checks come before the lookup,
    // so the set is left unchanged.
    if (should_fail(VD_EVENT_FAIL_ADD_KEY_VALUE) || value == nullptr) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "cannot add key %s", key);
        return FALSE;
    }
    // For an existing key only type and value change; its nice names, data mark and tags are kept.
    Entry *e = find(set->entries, key, name_space);
    if (e == nullptr) {
        Entry fresh;
        fresh.key = key;
        fresh.name_space = opt(name_space);
        set->entries.push_back(std::move(fresh));
        e = &set->entries.back();
    }
    e->type = value_type;
    switch (value_type) {
    case VD_VALUE_TYPE_INT:
    case VD_VALUE_TYPE_BOOL:
        // Both int and bool read a gint, widened into the gint64 field; add_entries later turns
        // bool into `number != 0`.
        e->number = *static_cast<const gint *>(value);
        break;
    case VD_VALUE_TYPE_DOUBLE:
        e->real = *static_cast<const gdouble *>(value);
        break;
    default:
        // The pointed-to text is copied into the entry, so the caller's buffer may change
        // afterwards.
        e->text = static_cast<const gchar *>(value);
    }
    return TRUE;
}

// Any null set or key, or a missing key, yields NOT_FOUND without the critical warning that
// refuse_arguments would log.
static Entry *existing(VDEventKeyValueSet *set, const gchar *key, const gchar *name_space,
                       GError **error)
{
    Entry *e = set != nullptr && key != nullptr ? find(set->entries, key, name_space) : nullptr;
    if (e == nullptr)
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no key %s in the set",
                    key != nullptr ? key : "(null)");
    return e;
}

gboolean vd_event_key_value_set_add_nice_names(VDEventKeyValueSet *set, const gchar *key,
                                               const gchar *name_space, const gchar *key_nice_name,
                                               const gchar *value_nice_name, GError **error)
{
    Entry *e = existing(set, key, name_space, error);
    if (e == nullptr)
        return FALSE;
    // Both names are replaced together; passing null for one clears it to JSON null in the log.
    e->key_nice_name = opt(key_nice_name);
    e->value_nice_name = opt(value_nice_name);
    return TRUE;
}

gboolean vd_event_key_value_set_mark_as_data(VDEventKeyValueSet *set, const gchar *key,
                                             const gchar *name_space, GError **error)
{
    Entry *e = existing(set, key, name_space, error);
    if (e == nullptr)
        return FALSE;
    e->data = true;
    return TRUE;
}

gboolean vd_event_key_value_set_mark_as_user_defined(VDEventKeyValueSet *set, const gchar *key,
                                                     const gchar *name_space, const gchar *user_tag,
                                                     GError **error)
{
    Entry *e = existing(set, key, name_space, error);
    if (e == nullptr)
        return FALSE;
    // The tag is checked after the key lookup, so a missing key reports NOT_FOUND even when the
    // tag is null too.
    if (user_tag == nullptr) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "no tag for key %s", key);
        return FALSE;
    }
    e->tags.push_back(user_tag);
    return TRUE;
}

VDEvent *vd_event_new(VDEventKeyValueSet *set, gint64 timestamp)
{
    // On a null set this logs a critical warning and returns nullptr.
    g_return_val_if_fail(set != nullptr, nullptr);
    // C++ division truncates toward zero, so negative times are corrected. For example, -1500000
    // gives usec -500000 and sec -1-1 = -2; usec then becomes 500000, making -2 s + 0.5 s = -1.5
    // s. For 1500000 the result is sec 1 and usec 500000.
    gint64 usec = timestamp % G_USEC_PER_SEC;
    gint64 sec = timestamp / G_USEC_PER_SEC - (usec < 0 ? 1 : 0); // before 1970 too
    return new VDEvent{set->entries, sec, usec < 0 ? usec + G_USEC_PER_SEC : usec};
}

void vd_event_free(VDEvent *event)
{
    delete event;
}
