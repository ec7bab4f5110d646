/* Files that hold secrets, as the platform and its own tools read and write them: the parameter
 * store and the camera's accounts.
 *
 * A write replaces the file atomically and keeps its mode and owner (a new file gets 0600). The
 * new text is written to an unnamed file and named, for the moment of the rename only, inside a
 * private folder beside it; a writer killed at any moment leaves the old file or the new one, and
 * at most one private leftover that vd_store_clean removes (every parameter handle does so when
 * it is made).
 */
#ifndef VD_STORE_H
#define VD_STORE_H

#include <glib.h>

#include <string>

/* The private folder beside a file in dir. */
std::string vd_store_private_dir(const std::string &dir);

/* Removes what killed writers left in dir's private folder. */
void vd_store_clean(const std::string &dir);

/* Replaces path with data, keeping the mode and owner of the file it replaces. */
bool vd_store_write(const std::string &path, const char *data, gsize length, GError **error);

/* Loads text into kf, comments kept. What does not parse is named by its line number, never by
 * its text (a malformed line can hold a password): "PATH: line N is not UTF-8". */
bool vd_store_parse(GKeyFile *kf, const char *data, gsize length, const std::string &path,
                    GError **error);

/* vd_store_parse of the file's text; a missing file gives G_FILE_ERROR_NOENT. */
bool vd_store_load(GKeyFile *kf, const std::string &path, GError **error);

#endif
