/* vcam install [--fresh] [--sha256 FILE] PACKAGE: an application package into the camera, under
 * the state directory's lock (main takes it). The package is a folder, or the one file that make
 * package leaves (a gzip'd tar of that folder), checked against its SHA-256 checksum first: the
 * one given with --sha256, else ARCHIVE.sha256 beside it when there is one. An archive is unpacked
 * into a temporary folder of its own, which goes once it is installed. Main thread only. */
#include "cli/cli.h"
#include "cli/say.h"
#include "cli/state.h"
#include "device.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace
{

gboolean fresh = FALSE;
char *sha256_file = nullptr;

const GOptionEntry options[] = {
    {"fresh", 0, 0, G_OPTION_ARG_NONE, &fresh,
     "Into an emptied state directory (refused while a camera runs on it)", nullptr},
    {"sha256", 0, 0, G_OPTION_ARG_FILENAME, &sha256_file,
     "The archive's checksum, as sha256sum writes it (default: ARCHIVE.sha256 when there is one)",
     "FILE"},
    {},
};

/* The SHA-256 of a file, in lower-case hex. */
bool file_sha256(const std::string &path, std::string &hex, GError **error)
{
    g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
    g_autoptr(GFileInputStream) in = g_file_read(file, nullptr, error);
    if (in == nullptr)
        return false;
    g_autoptr(GChecksum) sum = g_checksum_new(G_CHECKSUM_SHA256);
    guint8 buffer[64 * 1024];
    for (;;) {
        gssize n = g_input_stream_read(G_INPUT_STREAM(in), buffer, sizeof buffer, nullptr, error);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        g_checksum_update(sum, buffer, n);
    }
    hex = g_checksum_get_string(sum);
    return true;
}

/* The checksum a file of sha256sum's format gives: its first word, in lower case. */
bool expected_sha256(const std::string &path, std::string &hex, GError **error)
{
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, error))
        return false;
    g_strstrip(text);
    size_t end = strcspn(text, " \t\n");
    hex.assign(text, end);
    for (char &c : hex)
        c = g_ascii_tolower(c);
    if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                    "%s holds no SHA-256 checksum (64 hexadecimal digits first)", path.c_str());
        return false;
    }
    return true;
}

/* Checks the archive against its checksum, when it has one; says which it was. */
bool check_archive(const std::string &archive, GError **error)
{
    std::string sums = sha256_file != nullptr ? sha256_file : archive + ".sha256";
    if (sha256_file == nullptr && !g_file_test(sums.c_str(), G_FILE_TEST_EXISTS)) {
        printf("vcam: %s has no checksum beside it (%s): not checked\n", archive.c_str(),
               sums.c_str());
        return true;
    }
    std::string want, got;
    if (!expected_sha256(sums, want, error) || !file_sha256(archive, got, error))
        return false;
    if (want != got) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                    "%s does not match its checksum in %s (SHA-256 %s, expected %s): nothing was "
                    "installed",
                    archive.c_str(), sums.c_str(), got.c_str(), want.c_str());
        return false;
    }
    printf("vcam: %s matches its checksum in %s\n", archive.c_str(), sums.c_str());
    return true;
}

/* Unpacks the archive into a new temporary folder, *dir. */
bool unpack(const std::string &archive, std::string *dir, GError **error)
{
    g_autofree char *tmp = g_dir_make_tmp("vcam-package-XXXXXX", error);
    if (tmp == nullptr)
        return false;
    *dir = tmp;
    // GNU tar, as a camera has it: members outside the folder and owners are not taken.
    const char *argv[] = {
        "tar",  "-xzf", archive.c_str(), "-C", tmp, "--no-same-owner", "--no-same-permissions",
        nullptr};
    int status = 0;
    g_autofree char *err = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                      nullptr, nullptr, &err, &status, error))
        return false;
    if (!g_spawn_check_wait_status(status, nullptr)) {
        g_strstrip(err);
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                    "%s cannot be unpacked as a package (tar: %s)", archive.c_str(), err);
        return false;
    }
    return true;
}

} // namespace

const GOptionEntry *cli_install_options()
{
    return options;
}

int cli_install(CliRun &run)
{
    std::string package = run.args[0], unpacked, id;
    g_autoptr(GError) error = nullptr;
    // Anything but a file is taken as a folder, which names what it lacks.
    bool archive = g_file_test(package.c_str(), G_FILE_TEST_IS_REGULAR);
    if (!archive && sha256_file != nullptr) {
        say_error("vcam: --sha256 checks an archive; %s is a folder\n", package.c_str());
        return 2;
    }
    bool ok = !archive || (check_archive(package, &error) && unpack(package, &unpacked, &error));
    // With --fresh, what the directory holds goes first, under the lock: a camera running on it
    // keeps the lock, and then nothing is removed.
    ok = ok && (!fresh || cli_state_empty(run.state, &error)) &&
         device_install(run.state, archive ? unpacked : package, true, &id, &error);
    if (!unpacked.empty())
        cli_remove_tree(unpacked, nullptr); // a temporary folder left behind harms nothing
    if (!ok) {
        say_error("vcam: %s\n", error->message);
        return 1;
    }
    printf("vcam: installed %s into %s\n", id.c_str(), device_app_dir(run.state, id).c_str());
    return 0;
}
