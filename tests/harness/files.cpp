/* Folder removal walks the tree depth first (nftw), so that no shell or rm is started. */
#include "files.h"

#include <ftw.h>
#include <stdio.h>

#include <cerrno>
#include <stdexcept>

TempDir::TempDir(const char *prefix)
{
    g_autoptr(GError) error = nullptr;
    // g_dir_make_tmp replaces the trailing XXXXXX with random characters. Its failure, for example
    // when the prefix holds a slash, becomes the runtime_error.
    std::string tmpl = std::string(prefix) + "-XXXXXX";
    g_autofree char *p = g_dir_make_tmp(tmpl.c_str(), &error);
    if (p == nullptr)
        throw std::runtime_error(error->message);
    path = p;
}

TempDir::~TempDir()
{
    g_autoptr(GError) error = nullptr;
    // A destructor must not throw, so a failed removal is only printed and whatever remains is
    // left on disk.
    if (!dir_remove(path, &error))
        g_printerr("%s\n", error->message);
}

std::string TempDir::file(const char *name) const
{
    return path + "/" + name;
}

namespace
{

// remove() deletes files and empty folders alike. A nonzero return stops the walk, and nftw hands
// that value back, here the errno.
int remove_one(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path) == 0 ? 0 : errno;
}

} // namespace

bool dir_remove(const std::string &path, GError **error)
{
    // FTW_DEPTH visits a folder after its contents, so it is empty by the time it is removed.
    // FTW_PHYS makes a symbolic link itself be removed, not its target. At most 16 descriptors are
    // held open during the walk.
    int rc = nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
    if (rc == 0 || (rc < 0 && errno == ENOENT))
        return true;
    // A positive rc is the errno passed back from remove_one, while -1 means nftw itself failed
    // and set errno.
    int e = rc > 0 ? rc : errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(e), "cannot remove %s: %s",
                path.c_str(), g_strerror(e));
    return false;
}

bool file_write(const std::string &path, const std::string &text, GError **error)
{
    return g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), error);
}

std::string file_read(const std::string &path)
{
    g_autofree char *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &text, &len, nullptr))
        return "";
    return std::string(text, len);
}
