/* The virtual camera's state directory, as the device keeps it: the parameter store, the
 * accounts, and the installed application. */
#ifndef VCAM_DEVICE_H
#define VCAM_DEVICE_H

#include "vcam.h"

#include <glib.h>

#include <string>

/* Makes the directory a camera: creates it, and gives the parameter store the device's own
 * parameters where they are missing. */
bool device_prepare(const std::string &dir, GError **error);

/* The account of a role ("operator", "admin") from <dir>/vcam-accounts.ini; when there is none,
 * one is made with a generated password and *created is set. */
bool device_account(const std::string &dir, const char *role, VcamAccount &account, bool *created,
                    GError **error);

/* Installs the package: merges its parameter declarations into the store (values already set
 * are kept), makes the PTZ operator account, and on the first install points the application's
 * PTZUsername/PTZPassword at it. With copy, the package's files go to <dir>/apps/<id>/. */
bool device_install(const std::string &dir, const std::string &package, bool copy,
                    std::string *app_id, GError **error);

/* Takes the directory for one camera command (start, install, run), creating the directory when
 * it is missing: an exclusive lock on <dir>/vcam.lock, released when *fd is closed (a child that
 * inherits the descriptor holds it too). When another process holds it, nothing is touched and
 * the error names that process, its command and its port. */
bool device_lock(const std::string &dir, const char *command, guint port, int *fd, GError **error);

/* Whether no camera command holds the directory; the error names the one that does. */
bool device_lock_free(const std::string &dir, GError **error);

/* Where an installed application lives. */
std::string device_app_dir(const std::string &dir, const std::string &app_id);

#endif
