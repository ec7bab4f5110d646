/* Files and folders of the tests and benchmarks: a fresh folder removed with everything in it
 * at the end of its scope, and whole-file reads and writes. Any thread. */
#ifndef HARNESS_FILES_H
#define HARNESS_FILES_H

#include <glib.h>

#include <string>

/* A fresh folder under the temporary directory, named after prefix; removed with everything in
 * it at the end of the scope. Throws std::runtime_error when it cannot be made. */
struct TempDir {
    std::string path;
    explicit TempDir(const char *prefix = "tandemlens-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const char *name) const;
};

/* Removes path and everything under it, symbolic links not followed; false with error set when
 * something stayed. A path that is not there is no error. */
bool dir_remove(const std::string &path, GError **error);

/* Replaces the file's contents at once (a rename), as the platform's store does. */
bool file_write(const std::string &path, const std::string &text, GError **error);
/* The file's bytes; empty when it cannot be read. */
std::string file_read(const std::string &path);

#endif
