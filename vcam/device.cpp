/* The virtual camera's state directory: its parameter store, accounts, lock and installed
 * application. No state of its own; callers on one thread at a time per directory. */
#include "device.h"

#include "platform/vd_store.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

namespace
{

// The three files kept directly in the state directory; merge_declarations also looks for a file
// named PARAMETERS inside the package.
constexpr const char *ACCOUNTS = "vcam-accounts.ini";
constexpr const char *PARAMETERS = "parameters.ini";
constexpr const char *LOCK = "vcam.lock";

// Joins a directory and a name with one slash: "/tmp/cam" and "vcam.lock" give
// "/tmp/cam/vcam.lock". Neither part is checked.
std::string in(const std::string &dir, const char *name)
{
    return dir + "/" + name;
}

// With missing_ok, a file that does not exist counts as loaded and leaves kf empty, so
// device_prepare and device_account start from nothing in a new directory. Any other error, or a
// missing file without missing_ok, goes to error.
bool load_key_file(GKeyFile *kf, const std::string &path, bool missing_ok, GError **error)
{
    g_autoptr(GError) local = nullptr;
    if (vd_store_load(kf, path, &local)) // a malformed line is named by number, not quoted
        return true;
    if (missing_ok && g_error_matches(local, G_FILE_ERROR, G_FILE_ERROR_NOENT))
        return true;
    g_propagate_error(error, g_steal_pointer(&local));
    return false;
}

// Serializes the whole key file and hands it to vd_store_write, whose result is returned.
bool save_key_file(GKeyFile *kf, const std::string &path, GError **error)
{
    gsize length = 0;
    g_autofree char *data = g_key_file_to_data(kf, &length, nullptr);
    return vd_store_write(path, data, length, error); // mode kept, 0600 when new
}

std::string random_password()
{
    // Twelve bytes base64-encode to exactly sixteen characters with no '=' padding, because twelve
    // is a multiple of three.
    guint8 raw[12];
    // A short read or -1 ends the program through g_error, which aborts rather than returning.
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
        g_error("no random numbers available"); // nothing safe to fall back to
    g_autofree char *b64 = g_base64_encode(raw, sizeof raw);
    std::string s(b64);
    for (char &c : s) // keep it easy to paste into a URL or a shell
        c = c == '+' ? 'x' : c == '/' ? 'y' : c;
    return s;
}

/* Copies a file or a folder with all it holds; the error names the file that failed. */
bool copy_tree(GFile *from, GFile *to, GError **error)
{
    // Holds only the mkdir error, so that an existing folder can be ignored; other failures go
    // straight to error.
    g_autoptr(GError) local = nullptr;
    // G_FILE_QUERY_INFO_NONE follows symbolic links, so a link to a folder is copied as a folder
    // with its contents.
    g_autoptr(GFileInfo) info = g_file_query_info(from, G_FILE_ATTRIBUTE_STANDARD_TYPE,
                                                  G_FILE_QUERY_INFO_NONE, nullptr, error);
    if (info == nullptr)
        return false;
    if (g_file_info_get_file_type(info) != G_FILE_TYPE_DIRECTORY)
        return g_file_copy(from, to, G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, error);
    // An existing target folder is reused, so a second copy merges into it and files the package
    // no longer has stay behind.
    if (!g_file_make_directory_with_parents(to, nullptr, &local) &&
        !g_error_matches(local, G_IO_ERROR, G_IO_ERROR_EXISTS)) {
        g_propagate_error(error, g_steal_pointer(&local));
        return false;
    }
    g_autoptr(GFileEnumerator) children = g_file_enumerate_children(
        from, G_FILE_ATTRIBUTE_STANDARD_NAME, G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, error);
    if (children == nullptr)
        return false;
    for (;;) {
        GFileInfo *child = nullptr;
        // False means an error; true with child still null means the listing has ended. The
        // enumerator owns child, so it is not freed here.
        if (!g_file_enumerator_iterate(children, &child, nullptr, nullptr, error))
            return false;
        if (child == nullptr)
            return true;
        g_autoptr(GFile) src = g_file_get_child(from, g_file_info_get_name(child));
        g_autoptr(GFile) dst = g_file_get_child(to, g_file_info_get_name(child));
        // Stops at the first failure; whatever was copied before it stays in place.
        if (!copy_tree(src, dst, error))
            return false;
    }
}

/* The lock's holder as its file names it: "vcam start (process 123, web page on port 8080)". */
std::string lock_holder(int fd)
{
    // The buffer is zeroed and read one byte short, so at most 255 bytes reach the parser; longer
    // holder text is cut off and may fail to load.
    char buf[256] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    g_autoptr(GKeyFile) kf = g_key_file_new();
    // An empty, unreadable or unparsable file gives the generic name, for example while the holder
    // has taken the lock but not yet written its text.
    if (n <= 0 ||
        !g_key_file_load_from_data(kf, buf, static_cast<gsize>(n), G_KEY_FILE_NONE, nullptr))
        return "another vcam";
    g_autofree char *command = g_key_file_get_string(kf, "holder", "command", nullptr);
    // Missing keys read as 0: the process then shows as 0, and the port part is left out.
    gint64 pid = g_key_file_get_int64(kf, "holder", "pid", nullptr);
    gint64 port = g_key_file_get_int64(kf, "holder", "port", nullptr);
    std::string out = "vcam " + std::string(command != nullptr ? command : "?") + " (process " +
                      std::to_string(pid);
    if (port > 0)
        out += ", web page on port " + std::to_string(port);
    return out + ")";
}

/* Opens the lock file and tries the lock; false with the error set when it is held. */
bool try_lock(const std::string &dir, bool create, int *fd_out, GError **error)
{
    std::string path = in(dir, LOCK);
    // O_CLOEXEC closes the descriptor across exec; a forked child without exec still shares it and
    // the lock.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
        int saved = errno;
        // Without create, a missing file means no camera has used the directory: success, *fd_out
        // set to -1, and nothing is created.
        if (!create && saved == ENOENT) {
            *fd_out = -1;
            return true; // never used by a camera
        }
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "%s: %s", path.c_str(),
                    g_strerror(saved));
        return false;
    }
    // Non-blocking, so a held lock fails at once with EWOULDBLOCK instead of waiting; the lock
    // lasts as long as the open descriptor.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno;
        if (saved == EWOULDBLOCK)
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_BUSY,
                        "%s is in use by %s; stop that one first, or give another state directory",
                        dir.c_str(), lock_holder(fd).c_str());
        else
            g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "%s: %s", path.c_str(),
                        g_strerror(saved));
        // Closed on every failure, so the caller never receives a descriptor it must close.
        close(fd);
        return false;
    }
    *fd_out = fd;
    return true;
}

/* The package's application id: a plain folder name. */
bool read_app_id(const std::string &package, std::string &id, GError **error)
{
    std::string path = in(package, "manifest.ini");
    g_autoptr(GKeyFile) manifest = g_key_file_new();
    if (!load_key_file(manifest, path, false, error))
        return false;
    g_autoptr(GError) local = nullptr;
    g_autofree char *text = g_key_file_get_string(manifest, "application", "id", &local);
    if (text == nullptr) {
        g_propagate_prefixed_error(error, g_steal_pointer(&local), "%s: ", path.c_str());
        return false;
    }
    // The id becomes a folder under apps/ and the group "root.<id>", so an empty id or one with a
    // slash or dot is refused.
    if (*text == '\0' || strchr(text, '/') != nullptr || strchr(text, '.') != nullptr) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s: bad application id",
                    path.c_str());
        return false;
    }
    id = text;
    return true;
}

/* The package's parameter declarations and defaults, under what the store already holds. */
bool merge_declarations(GKeyFile *store, const std::string &package, GError **error)
{
    g_autoptr(GKeyFile) decl = g_key_file_new();
    if (!load_key_file(decl, in(package, PARAMETERS), false, error))
        return false;
    g_auto(GStrv) groups = g_key_file_get_groups(decl, nullptr);
    for (char **g = groups; *g != nullptr; g++) {
        g_auto(GStrv) keys = g_key_file_get_keys(decl, *g, nullptr, nullptr);
        for (char **k = keys; k != nullptr && *k != nullptr; k++) {
            // Keys the store already has keep their values; only missing ones take the package's
            // default, so reinstalling does not reset settings.
            if (g_key_file_has_key(store, *g, *k, nullptr))
                continue;
            g_autofree char *v = g_key_file_get_string(decl, *g, *k, nullptr);
            g_key_file_set_string(store, *g, *k, v != nullptr ? v : "");
        }
    }
    return true;
}

} // namespace

bool device_lock(const std::string &dir, const char *command, guint port, int *fd, GError **error)
{
    // Mode 0700 applies only to folders created now; existing ones keep theirs.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        int saved = errno;
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "%s: %s", dir.c_str(),
                    g_strerror(saved));
        return false;
    }
    int held = -1;
    if (!try_lock(dir, true, &held, error))
        return false;
    // Written in the key-file form that lock_holder reads back.
    g_autofree char *text = g_strdup_printf("[holder]\ncommand=%s\npid=%d\nport=%u\n", command,
                                            static_cast<int>(getpid()), port);
    size_t len = strlen(text);
    // Truncating first keeps a shorter holder text from leaving the tail of the previous one; on
    // failure, closing the descriptor gives the lock back.
    if (ftruncate(held, 0) != 0 || pwrite(held, text, len, 0) != static_cast<ssize_t>(len)) {
        int saved = errno;
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "%s: %s",
                    in(dir, LOCK).c_str(), g_strerror(saved));
        close(held);
        return false;
    }
    *fd = held;
    return true;
}

// Checks without creating the lock file; a lock found free is released at once by closing it.
bool device_lock_free(const std::string &dir, GError **error)
{
    int fd = -1;
    if (!try_lock(dir, false, &fd, error))
        return false;
    if (fd >= 0)
        close(fd);
    return true;
}

std::string device_app_dir(const std::string &dir, const std::string &app_id)
{
    return dir + "/apps/" + app_id;
}

bool device_prepare(const std::string &dir, GError **error)
{
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        int saved = errno;
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "%s: %s", dir.c_str(),
                    g_strerror(saved));
        return false;
    }
    vd_store_clean(dir);
    g_autoptr(GKeyFile) kf = g_key_file_new();
    if (!load_key_file(kf, in(dir, PARAMETERS), true, error))
        return false;
    // The file is written only when the key is absent; an existing value, even "false", is kept.
    if (g_key_file_has_key(kf, "root.PTZ.Support.S2", "AbsoluteZoom", nullptr))
        return true;
    g_key_file_set_string(kf, "root.PTZ.Support.S2", "AbsoluteZoom", "true");
    return save_key_file(kf, in(dir, PARAMETERS), error);
}

bool device_account(const std::string &dir, const char *role, VcamAccount &account, bool *created,
                    GError **error)
{
    std::string path = in(dir, ACCOUNTS);
    g_autoptr(GKeyFile) kf = g_key_file_new();
    if (!load_key_file(kf, path, true, error))
        return false;
    g_autofree char *user = g_key_file_get_string(kf, role, "user", nullptr);
    g_autofree char *pass = g_key_file_get_string(kf, role, "password", nullptr);
    // Set from the role name alone, whether the account is read or made.
    account.admin = g_str_equal(role, "admin");
    if (created != nullptr)
        *created = false;
    // Both entries must be non-empty; otherwise the role gets a user named after itself and a new
    // password, replacing any partial entry, and the file is saved.
    if (user != nullptr && pass != nullptr && *user != '\0' && *pass != '\0') {
        account.user = user;
        account.password = pass;
        return true;
    }
    account.user = role;
    account.password = random_password();
    g_key_file_set_string(kf, role, "user", account.user.c_str());
    g_key_file_set_string(kf, role, "password", account.password.c_str());
    if (!save_key_file(kf, path, error))
        return false;
    if (created != nullptr)
        *created = true;
    return true;
}

bool device_install(const std::string &dir, const std::string &package, bool copy,
                    std::string *app_id, GError **error)
{
    std::string id;
    g_autoptr(GKeyFile) store = g_key_file_new();
    // device_prepare runs first, so the directory exists before the store is loaded; a store that
    // does not exist yet loads as empty.
    if (!device_prepare(dir, error) || !read_app_id(package, id, error) ||
        !load_key_file(store, in(dir, PARAMETERS), true, error))
        return false;
    if (app_id != nullptr)
        *app_id = id;
    std::string group = "root." + id;
    // Checked before merging, because merge_declarations may add this group from the package's
    // declarations.
    bool first_install = !g_key_file_has_group(store, group.c_str());
    VcamAccount op;
    // Makes the operator account, and saves the accounts file, when the operator has none yet.
    if (!merge_declarations(store, package, error) ||
        !device_account(dir, "operator", op, nullptr, error))
        return false;
    // Only the first install sets these; later installs keep whatever PTZUsername and PTZPassword
    // hold.
    if (first_install) {
        g_key_file_set_string(store, group.c_str(), "PTZUsername", op.user.c_str());
        g_key_file_set_string(store, group.c_str(), "PTZPassword", op.password.c_str());
    }
    if (!save_key_file(store, in(dir, PARAMETERS), error))
        return false;
    // Without copy, only the parameter store and accounts change; no package files are copied.
    if (!copy)
        return true;
    g_autoptr(GFile) from = g_file_new_for_path(package.c_str());
    g_autoptr(GFile) to = g_file_new_for_path(device_app_dir(dir, id).c_str());
    // The package folder's contents go to apps/<id>, merged into any earlier copy.
    return copy_tree(from, to, error);
}
