/* The parameter store as a file holding a password: every writer keeps its mode, a new one is
 * private, a writer killed at any moment leaves no copy behind and the store valid, and a line
 * that does not parse is named by its number, never quoted. */
#include "helpers.h"
#include "platform/vd_parameter.h"
#include "platform/vd_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <random>
#include <set>
#include <unistd.h>

namespace
{

#define SECRET_TEXT "Pa55-in-the-store"
const std::string SECRET = SECRET_TEXT;

std::string store_text(const std::string &start)
{
    return "# device parameters\n" + params_text(start, "2900", "operator", SECRET);
}

mode_t mode_of(const std::string &path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

/* The names in a directory. */
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    g_autoptr(GDir) d = g_dir_open(dir.c_str(), 0, nullptr);
    while (const char *n = d != nullptr ? g_dir_read_name(d) : nullptr)
        names.insert(n);
    return names;
}

int run_vcam(const std::string &state, std::vector<std::string> args)
{
    args.insert(args.begin(), {VCAM_BIN, "--state", state});
    ChildPtr c = start_child(args);
    int rc = child_wait_exit(c.get(), 30s);
    EXPECT_EQ(rc, 0) << child_output(c.get());
    return rc;
}

struct VDParameterDeleter {
    void operator()(VDParameter *p) const { vd_parameter_free(p); }
};
using Handle = std::unique_ptr<VDParameter, VDParameterDeleter>;

} // namespace

struct Writer {
    const char *what;
    std::function<void(const std::string &dir)> write;
    const char *written; // a line of the store afterwards
};

TEST(Store, EveryWriterKeepsTheModeAndLeavesNoCopy)
{
    const Writer writers[] = {
        {"the platform",
         [](const std::string &dir) {
             g_setenv("VD_PLATFORM_DIR", dir.c_str(), TRUE);
             Handle h(vd_parameter_new("tandemlens", nullptr));
             ASSERT_TRUE(h);
             ASSERT_TRUE(vd_parameter_set(h.get(), "StartZoom", "1000", TRUE, nullptr));
         },
         "StartZoom=1000\n"},
        {"vcam param set",
         [](const std::string &dir) {
             run_vcam(dir, {"param", "set", "root.tandemlens.StartZoom", "1000"});
         },
         "StartZoom=1000\n"},
        {"vcam install",
         [](const std::string &dir) {
             run_vcam(dir, {"install", PACKAGE_SRC});
         },
         "PTZPassword=" SECRET_TEXT "\n"}, // values already set are kept
    };
    for (mode_t mode : {0600, 0640}) {
        for (const auto &w : writers) {
            SCOPED_TRACE(std::string(w.what) + " on mode " + std::to_string(mode));
            TempDir dir;
            std::string path = dir.file("parameters.ini");
            write_file(path, store_text("880"));
            ASSERT_EQ(chmod(path.c_str(), mode), 0);
            std::set<std::string> before = names_in(dir.path);
            w.write(dir.path);
            EXPECT_EQ(mode_of(path), mode);
            EXPECT_NE(file_read(path).find(w.written), std::string::npos) << file_read(path);
            // vcam's own files (its lock holds no secret) are expected beside the store.
            for (const auto &n : names_in(dir.path))
                EXPECT_TRUE(before.count(n) != 0 || n == ".vd-store-tmp" || n == "apps" ||
                            n == "vcam-accounts.ini" || n == "vcam.lock")
                    << "left behind: " << n;
            EXPECT_TRUE(names_in(vd_store_private_dir(dir.path)).empty());
            EXPECT_EQ(mode_of(vd_store_private_dir(dir.path)), 0700u);
        }
    }
}

TEST(Store, ANewStoreIsPrivateWhateverTheUmask)
{
    TempDir dir;
    mode_t old = umask(0);
    run_vcam(dir.path, {"install", PACKAGE_SRC});
    umask(old);
    EXPECT_EQ(mode_of(dir.file("parameters.ini")), 0600u);
    EXPECT_EQ(mode_of(dir.file("vcam-accounts.ini")), 0600u);
}

/* A writer process is killed at a random moment of its writes, 1,000 times. After each kill the
 * store is one of the two texts written, whole, with its mode, and nothing named outside the
 * private folder holds a copy; the next handle made removes what the private folder holds. */
TEST(Store, WritersKilledAtAnyMomentLeaveTheStoreValidAndNoCopy)
{
    TempDir dir;
    std::string path = dir.file("parameters.ini");
    write_file(path, store_text("880"));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    g_setenv("VD_PLATFORM_DIR", dir.path.c_str(), TRUE);
    Handle h(vd_parameter_new("tandemlens", nullptr));
    ASSERT_TRUE(h);
    const std::string a(4000, 'a'), b(4000, 'b'); // a store of some size: longer writes
    ASSERT_TRUE(vd_parameter_set(h.get(), "StartZoom", b.c_str(), TRUE, nullptr));
    const std::string text_b = file_read(path);
    ASSERT_TRUE(vd_parameter_set(h.get(), "StartZoom", a.c_str(), TRUE, nullptr));
    const std::string text_a = file_read(path);
    const std::set<std::string> expected_names = {"parameters.ini", ".vd-store-tmp"};

    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    std::set<std::string> leftovers;
    int killed_writing = 0;
    for (int i = 0; i < 1000; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int n = 0;; n++)
                vd_parameter_set(h.get(), "StartZoom", (n % 2 ? a : b).c_str(), TRUE, nullptr);
        }
        g_usleep(static_cast<gulong>(delay_us(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        killed_writing += WIFSIGNALED(status) ? 1 : 0;

        ASSERT_EQ(names_in(dir.path), expected_names) << "after kill " << i;
        for (const auto &n : names_in(vd_store_private_dir(dir.path)))
            leftovers.insert(n);
        ASSERT_EQ(mode_of(path), 0640u);
        std::string text = file_read(path);
        ASSERT_TRUE(text == text_a || text == text_b) << "after kill " << i;
    }
    EXPECT_EQ(killed_writing, 1000);
    Handle next(vd_parameter_new("tandemlens", nullptr));
    EXPECT_TRUE(names_in(vd_store_private_dir(dir.path)).empty());
    printf("1000 writers killed: %zu private leftovers, all removed by the next open\n",
           leftovers.size());
}

struct Malformed {
    const char *what;
    std::string text;
    std::string warning; // after "parameter store <path>: "
};

TEST(Store, AMalformedLineIsNamedByItsNumberNeverQuoted)
{
    const Malformed cases[] = {
        {"an unclosed group", "[root.tandemlens]\nStartZoom=1\n[" + SECRET + "\n",
         "line 3 is not a group, a key or a comment"},
        {"a line that is no key", "# c\n[root.tandemlens]\nPTZPassword " + SECRET + "\n",
         "line 3 is not a group, a key or a comment"},
        {"a key before any group", "PTZPassword=" + SECRET + "\n[root.tandemlens]\n",
         "line 1 comes before any group"},
        {"a NUL", "[root.tandemlens]\nStartZoom=4" + std::string(1, '\0') + SECRET + "\n",
         "line 2 holds a NUL"},
        {"a CR inside a line", "[root.tandemlens]\nPTZPassword=" + SECRET + "\r\r\n",
         "line 2 holds a CR"},
        {"a control character in a group name", "[root.tandemlens]\n\n[\x01" + SECRET + "]\n",
         "line 3 is not a group, a key or a comment"},
    };
    std::string warnings;
    g_log_set_handler(
        "vd-platform", G_LOG_LEVEL_WARNING,
        [](const gchar *, GLogLevelFlags, const gchar *message, gpointer data) {
            *static_cast<std::string *>(data) += std::string(message) + "\n";
        },
        &warnings);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.file("parameters.ini");
        write_file(path, c.text);
        g_setenv("VD_PLATFORM_DIR", dir.path.c_str(), TRUE);
        Handle h(vd_parameter_new("tandemlens", nullptr));
        warnings.clear();
        gchar *value = nullptr;
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(vd_parameter_get(h.get(), "PTZPassword", &value, &error));
        EXPECT_EQ(warnings, "parameter store " + path + ": " + c.warning + "\n");
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(std::string(error->message), "parameter store " + path + ": " + c.warning);
        EXPECT_FALSE(vd_parameter_set(h.get(), "PTZPassword", "x", TRUE, nullptr));
        EXPECT_EQ(file_read(path), c.text) << "a store that does not parse was rewritten";
        EXPECT_EQ(warnings.find(SECRET), std::string::npos);
    }
}

/* Found by fuzzing: GLib kept the CR of a last line without a line feed, and dropped it when the
 * store was written back, so a value changed on another key's write. */
TEST(Store, ALastLineWithoutLineFeedReadsTheSameBeforeAndAfterAWrite)
{
    TempDir dir;
    write_params(dir.path, "[root.tandemlens]\nStartZoom=880\nPTZPassword=" + SECRET + "\r");
    g_setenv("VD_PLATFORM_DIR", dir.path.c_str(), TRUE);
    Handle h(vd_parameter_new("tandemlens", nullptr));
    auto password = [&] {
        g_autofree gchar *v = nullptr;
        return vd_parameter_get(h.get(), "PTZPassword", &v, nullptr) ? std::string(v) : "";
    };
    std::string before = password();
    ASSERT_TRUE(vd_parameter_set(h.get(), "StartZoom", "1000", TRUE, nullptr));
    EXPECT_EQ(password(), before);
}

/* The package declares ZoomCurve empty: installing it adds the line to a store from before the
 * curve, and keeps a curve already set. */
TEST(Store, InstallingDeclaresAnEmptyCurveAndKeepsOneSet)
{
    TempDir dir;
    std::string path = dir.file("parameters.ini");
    std::string before_curve = store_text("880");
    before_curve.erase(before_curve.find("ZoomCurve=\n"));
    ASSERT_EQ(before_curve.find("ZoomCurve"), std::string::npos);
    write_file(path, before_curve);
    run_vcam(dir.path, {"install", PACKAGE_SRC});
    std::string text = file_read(path);
    EXPECT_NE(text.find("\nZoomCurve=\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nStartZoom=880\n"), std::string::npos) << text;

    const std::string curve = "880:1,1500:2100,2100:5200,2900:9999";
    write_file(path, before_curve + "ZoomCurve=" + curve + "\n");
    run_vcam(dir.path, {"install", PACKAGE_SRC});
    text = file_read(path);
    EXPECT_NE(text.find("\nZoomCurve=" + curve + "\n"), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "ZoomCurve="), 1u) << text;
}
