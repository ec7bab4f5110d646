/* Reading and atomic, mode-keeping writing of the platform's secret files. */
#define G_LOG_DOMAIN "vd-platform"

#include "vd_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{

constexpr const char *PRIVATE_DIR = ".vd-store-tmp";
constexpr mode_t NEW_FILE_MODE = 0600;

/* Closes a descriptor at the end of the scope. */
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool fail_errno(GError **error, int saved, const std::string &what)
{
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "%s: %s", what.c_str(),
                g_strerror(saved));
    return false;
}

std::string dir_of(const std::string &path)
{
    g_autofree char *dir = g_path_get_dirname(path.c_str());
    return dir;
}

bool write_all(int fd, const char *data, gsize length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<gsize>(n);
    }
    return true;
}

/* Gives an unnamed file a name in the private folder. */
bool link_unnamed(int fd, int private_fd, const char *name)
{
    g_autofree char *proc = g_strdup_printf("/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, private_fd, name, AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    return linkat(fd, "", private_fd, name, AT_EMPTY_PATH) == 0; // without /proc, as root
}

} // namespace

std::string vd_store_private_dir(const std::string &dir)
{
    return dir + "/" + PRIVATE_DIR;
}

void vd_store_clean(const std::string &dir)
{
    std::string priv = vd_store_private_dir(dir);
    g_autoptr(GDir) d = g_dir_open(priv.c_str(), 0, nullptr);
    if (d == nullptr)
        return;
    while (const char *name = g_dir_read_name(d))
        unlink((priv + "/" + name).c_str());
}

bool vd_store_write(const std::string &path, const char *data, gsize length, GError **error)
{
    std::string dir = dir_of(path), priv = vd_store_private_dir(dir);
    if (mkdir(priv.c_str(), 0700) != 0 && errno != EEXIST)
        return fail_errno(error, errno, "creating " + priv);
    Fd private_fd{open(priv.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC)};
    if (private_fd.fd < 0)
        return fail_errno(error, errno, "opening " + priv);

    struct stat old {
    };
    bool exists = stat(path.c_str(), &old) == 0;
    mode_t mode = exists ? (old.st_mode & 07777) : NEW_FILE_MODE;

    // An unnamed file: a writer killed while it writes leaves nothing behind.
    bool unnamed = true;
    std::string name;
    Fd fd{openat(private_fd.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)};
    if (fd.fd < 0) { // a file system without unnamed files: a named one in the private folder
        unnamed = false;
        for (int i = 0; i < 100 && fd.fd < 0; i++) {
            name = "w" + std::to_string(getpid()) + "-" + std::to_string(g_random_int());
            fd.fd =
                openat(private_fd.fd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            if (fd.fd < 0 && errno != EEXIST)
                break;
        }
        if (fd.fd < 0)
            return fail_errno(error, errno, "creating a file in " + priv);
    }
    auto give_up = [&](int saved, const std::string &what) {
        if (!unnamed)
            unlinkat(private_fd.fd, name.c_str(), 0);
        return fail_errno(error, saved, what);
    };
    if (exists && (old.st_uid != geteuid() || old.st_gid != getegid()))
        (void)!fchown(fd.fd, old.st_uid, old.st_gid); // only root can; others keep their own
    if (fchmod(fd.fd, mode) != 0 || !write_all(fd.fd, data, length) || fsync(fd.fd) != 0)
        return give_up(errno, "writing " + path);

    // Named only between the link and the rename; another handle's clean-up may remove the name
    // in that moment, so the unnamed file is linked again.
    for (int attempt = 0;; attempt++) {
        if (unnamed) {
            name = "w" + std::to_string(getpid()) + "-" + std::to_string(g_random_int());
            if (!link_unnamed(fd.fd, private_fd.fd, name.c_str())) {
                if (errno == EEXIST && attempt < 100)
                    continue;
                return fail_errno(error, errno, "writing " + path);
            }
        }
        if (renameat(private_fd.fd, name.c_str(), AT_FDCWD, path.c_str()) == 0)
            return true;
        if (!(unnamed && errno == ENOENT && attempt < 100))
            return give_up(errno, "replacing " + path);
    }
}

/* The first line that does not parse, by GLib's own rules, with what is wrong with it; 0 when no
 * single line is at fault. */
static int bad_line(const char *data, gsize length, const char **what)
{
    bool in_group = false;
    int number = 0;
    for (gsize start = 0; start < length;) {
        const char *nl = static_cast<const char *>(memchr(data + start, '\n', length - start));
        gsize end = nl != nullptr ? static_cast<gsize>(nl - data) : length;
        std::string line(data + start, end - start);
        start = end + 1;
        number++;

        g_autoptr(GKeyFile) alone = g_key_file_new();
        g_autoptr(GError) error = nullptr;
        if (g_key_file_load_from_data(alone, line.data(), line.size(), G_KEY_FILE_NONE, &error)) {
            g_autofree char *group = g_key_file_get_start_group(alone);
            in_group = in_group || group != nullptr;
            continue;
        }
        if (!g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND)) {
            *what = g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_UNKNOWN_ENCODING)
                        ? "is not UTF-8"
                        : "is not a group, a key or a comment";
            return number;
        }
        if (!in_group) {
            *what = "comes before any group";
            return number;
        }
        std::string keyed = "[g]\n" + line;
        g_autoptr(GKeyFile) in = g_key_file_new();
        g_autoptr(GError) key_error = nullptr;
        if (!g_key_file_load_from_data(in, keyed.data(), keyed.size(), G_KEY_FILE_NONE,
                                       &key_error)) {
            *what = g_error_matches(key_error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_UNKNOWN_ENCODING)
                        ? "is not UTF-8"
                        : "is not a group, a key or a comment";
            return number;
        }
    }
    return 0;
}

bool vd_store_parse(GKeyFile *kf, const char *data, gsize length, const std::string &path,
                    GError **error)
{
    // GLib reads a line only up to a NUL, and drops one CR before a line feed per reading, so a
    // value holding either would change each time the store is written back: refused.
    int line = 1;
    for (gsize i = 0; i < length; i++) {
        const char *stray = data[i] == '\0'                                            ? "a NUL"
                            : data[i] == '\r' && i + 1 < length && data[i + 1] != '\n' ? "a CR"
                                                                                       : nullptr;
        if (stray != nullptr) {
            g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "%s: line %d holds %s",
                        path.c_str(), line, stray);
            return false;
        }
        line += data[i] == '\n' ? 1 : 0;
    }
    // GLib keeps a last line's CR when no line feed follows, and drops it once the store is
    // written back with one: read every last line as ended, so a value reads the same both times.
    std::string ended;
    if (length > 0 && data[length - 1] != '\n') {
        ended.assign(data, length);
        ended += '\n';
        data = ended.data();
        length = ended.size();
    }
    if (g_key_file_load_from_data(kf, data, length, G_KEY_FILE_KEEP_COMMENTS, nullptr))
        return true;
    // GLib's message quotes the line whole: say which line instead.
    const char *what = nullptr;
    int bad = bad_line(data, length, &what);
    if (bad > 0)
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "%s: line %d %s", path.c_str(),
                    bad, what);
    else
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "%s cannot be read",
                    path.c_str());
    return false;
}

bool vd_store_load(GKeyFile *kf, const std::string &path, GError **error)
{
    g_autofree char *text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &text, &length, error))
        return false;
    return vd_store_parse(kf, text, length, path, error);
}
