/* Parameter service stand-in: parameters live in <platform dir>/parameters.ini, a GLib key file
 * in which the full name a.b.Key is group "a.b", key "Key".
 *
 * Writes are atomic and keep the file's mode and every other group, key and comment; a writer
 * killed at any moment leaves no copy of the store behind (vd_store.h). A line that does not
 * parse is named by its number only: it may hold a password.
 * An inotify watch on the directory, not on the file, sees a replacement by rename at once; every
 * change of a watched key is reported on the main context that was current at vd_parameter_new.
 * (GFileMonitor holds some rename events back for 100 ms while it pairs them, hence inotify.)
 * The handle remembers the last value it reported or wrote for each watched key, so its own
 * writes are not echoed back.
 */
#define G_LOG_DOMAIN "vd-platform"

#include "vd_parameter.h"
#include "vd_platform.h"
#include "vd_store.h"
#include "vd_testing.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

struct Watch {
    std::string full_name;
    VDParameterCallback callback;
    gpointer user_data;
    std::optional<std::string> last; // last value seen or written; none while unreadable
};

/* The inotify descriptor and its source on the main context; both go together. */
struct DirWatch {
    int fd = -1;
    GSource *source = nullptr;
    ~DirWatch()
    {
        if (source != nullptr) {
            g_source_destroy(source);
            g_source_unref(source);
        }
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

struct _VDParameter {
    std::string app;
    std::string path;
    DirWatch watch;
    std::vector<Watch> watches;
};

static gboolean refuse_registrations = FALSE;

void vd_parameter_testing_refuse_registrations(gboolean refuse)
{
    refuse_registrations = refuse;
}

std::string vd_platform_dir()
{
    const char *dir = g_getenv("VD_PLATFORM_DIR");
    if (dir != nullptr && *dir != '\0')
        return dir;
    g_autofree char *def = g_build_filename(g_get_user_state_dir(), "vd-platform", nullptr);
    return def;
}

static std::string full_name_of(const VDParameter *h, const char *name)
{
    if (strchr(name, '.') != nullptr)
        return name;
    return "root." + h->app + "." + name;
}

/* Splits at the last full stop; false for a name without group or key. */
static bool split_name(const std::string &full, std::string &group, std::string &key)
{
    auto dot = full.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == full.size())
        return false;
    group = full.substr(0, dot);
    key = full.substr(dot + 1);
    return true;
}

static GKeyFile *load_store(const VDParameter *h, GError **error)
{
    g_autoptr(GKeyFile) kf = g_key_file_new();
    if (!vd_store_load(kf, h->path, error)) {
        g_prefix_error(error, "parameter store ");
        return nullptr;
    }
    return static_cast<GKeyFile *>(g_steal_pointer(&kf));
}

static std::optional<std::string> lookup(GKeyFile *kf, const std::string &full)
{
    std::string group, key;
    if (!split_name(full, group, key))
        return std::nullopt;
    g_autofree char *v = g_key_file_get_string(kf, group.c_str(), key.c_str(), nullptr);
    if (v == nullptr)
        return std::nullopt;
    return std::string(v);
}

static void reload_and_dispatch(VDParameter *h)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GKeyFile) kf = load_store(h, &error);
    if (kf == nullptr) {
        // A file being replaced can be missing for a moment; the next event brings it back.
        if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            g_warning("%s; keeping the last known values", error->message);
        return;
    }
    // Index loop: a callback may register further names.
    for (size_t i = 0; i < h->watches.size(); i++) {
        auto now = lookup(kf, h->watches[i].full_name);
        if (!now || now == h->watches[i].last)
            continue;
        h->watches[i].last = now;
        std::string name = h->watches[i].full_name;
        h->watches[i].callback(name.c_str(), now->c_str(), h->watches[i].user_data);
    }
}

static constexpr const char *STORE_NAME = "parameters.ini";

static gboolean on_dir_event(gint fd, GIOCondition, gpointer data)
{
    auto *h = static_cast<VDParameter *>(data);
    alignas(struct inotify_event) char buf[4096];
    bool ours = false;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (char *p = buf; p < buf + n;) {
            auto *ev = reinterpret_cast<struct inotify_event *>(p);
            // Closed after writing in place, or renamed into place.
            if (ev->len > 0 && strcmp(ev->name, STORE_NAME) == 0)
                ours = true;
            p += sizeof(struct inotify_event) + ev->len;
        }
    }
    if (ours)
        reload_and_dispatch(h);
    return G_SOURCE_CONTINUE;
}

VDParameter *vd_parameter_new(const gchar *app_name, GError **error)
{
    if (app_name == nullptr || *app_name == '\0' || strchr(app_name, '.') != nullptr ||
        strchr(app_name, '/') != nullptr) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "invalid application name");
        return nullptr;
    }
    auto h = std::make_unique<VDParameter>();
    h->app = app_name;
    std::string dir = vd_platform_dir();
    g_autofree char *path = g_build_filename(dir.c_str(), STORE_NAME, nullptr);
    h->path = path;

    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        int saved = errno;
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "creating %s: %s",
                    dir.c_str(), g_strerror(saved));
        return nullptr;
    }
    vd_store_clean(dir); // what writers killed before us left
    h->watch.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (h->watch.fd < 0 ||
        inotify_add_watch(h->watch.fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        int saved = errno;
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "watching %s: %s",
                    dir.c_str(), g_strerror(saved));
        return nullptr;
    }
    h->watch.source = g_unix_fd_source_new(h->watch.fd, G_IO_IN);
    g_source_set_callback(h->watch.source, G_SOURCE_FUNC(on_dir_event), h.get(), nullptr);
    g_source_attach(h->watch.source, g_main_context_get_thread_default());
    return h.release();
}

void vd_parameter_free(VDParameter *handle)
{
    delete handle;
}

gboolean vd_parameter_get(VDParameter *handle, const gchar *name, gchar **value, GError **error)
{
    g_return_val_if_fail(handle != nullptr && name != nullptr && value != nullptr, FALSE);
    g_autoptr(GError) local = nullptr;
    g_autoptr(GKeyFile) kf = load_store(handle, &local);
    if (kf == nullptr) {
        g_warning("%s", local->message);
        g_propagate_error(error, g_steal_pointer(&local));
        return FALSE;
    }
    auto v = lookup(kf, full_name_of(handle, name));
    if (!v) {
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND, "no parameter %s",
                    full_name_of(handle, name).c_str());
        return FALSE;
    }
    *value = g_strdup(v->c_str());
    return TRUE;
}

gboolean vd_parameter_set(VDParameter *handle, const gchar *name, const gchar *value, gboolean,
                          GError **error)
{
    g_return_val_if_fail(handle != nullptr && name != nullptr && value != nullptr, FALSE);
    std::string full = full_name_of(handle, name), group, key;
    g_autoptr(GError) local = nullptr;
    g_autoptr(GKeyFile) kf = load_store(handle, &local);
    if (kf == nullptr) {
        // Never rewrite a store we could not read: that would lose every other value.
        g_warning("%s; not written", local->message);
        g_propagate_error(error, g_steal_pointer(&local));
        return FALSE;
    }
    if (!split_name(full, group, key) ||
        !g_key_file_has_key(kf, group.c_str(), key.c_str(), nullptr)) {
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND,
                    "parameter %s is not declared", full.c_str());
        return FALSE;
    }
    g_key_file_set_string(kf, group.c_str(), key.c_str(), value);
    gsize length = 0;
    g_autofree char *text = g_key_file_to_data(kf, &length, nullptr);
    if (!vd_store_write(handle->path, text, length, error))
        return FALSE;
    for (auto &w : handle->watches)
        if (w.full_name == full)
            w.last = value;
    return TRUE;
}

gboolean vd_parameter_register_callback(VDParameter *handle, const gchar *name,
                                        VDParameterCallback callback, gpointer user_data,
                                        GError **error)
{
    g_return_val_if_fail(handle != nullptr && name != nullptr && callback != nullptr, FALSE);
    std::string full = full_name_of(handle, name), group, key;
    if (refuse_registrations || !split_name(full, group, key)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "cannot watch parameter %s",
                    name);
        return FALSE;
    }
    std::optional<std::string> current;
    g_autoptr(GKeyFile) kf = load_store(handle, nullptr);
    if (kf != nullptr)
        current = lookup(kf, full);
    for (auto &w : handle->watches) {
        if (w.full_name == full && w.callback == callback && w.user_data == user_data) {
            w.last = current;
            return TRUE;
        }
    }
    handle->watches.push_back({full, callback, user_data, current});
    return TRUE;
}
