/* The parameter service stand-in against a real parameter file. */
#include "helpers.h"
#include "platform/vd_parameter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>

namespace
{

// One callback as it arrived, with the thread it ran on, so a test can check that it came on the
// test's own main context.
struct Change {
    std::string name, value;
    GThread *thread;
};

// Callback for vd_parameter_register_callback; data is the test's std::vector<Change>.
void record(const gchar *name, const gchar *value, gpointer data)
{
    static_cast<std::vector<Change> *>(data)->push_back({name, value, g_thread_self()});
}

/* Runs the main context until pred holds or the time is up. */
template <typename Pred> bool spin_until(Pred pred, std::chrono::milliseconds limit = 3s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    // Iterates the default main context without blocking and sleeps 1 ms between rounds, so
    // pending sources dispatch. The last call to pred is repeated so that a change landing just at
    // the deadline still counts.
    while (!pred() && std::chrono::steady_clock::now() < end)
        g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
    return pred();
}

void spin_for(std::chrono::milliseconds d)
{
    // A predicate that never holds turns spin_until into a plain wait of d that still dispatches
    // callbacks.
    spin_until([] { return false; }, d);
}

// Lets unique_ptr free the handle with vd_parameter_free, so reset() frees it partway through a
// test.
struct VDParameterDeleter {
    void operator()(VDParameter *p) const { vd_parameter_free(p); }
};
using Handle = std::unique_ptr<VDParameter, VDParameterDeleter>;

class PlatformParam : public ::testing::Test
{
  protected:
    TempDir dir;
    std::string path = dir.file("parameters.ini");
    Handle h;

    void SetUp() override
    {
        g_setenv("VD_PLATFORM_DIR", dir.path.c_str(), TRUE);
        // A comment and another group come before the application's parameters, so the tests can
        // check that a write keeps them.
        write_file(path, "# kept comment\n[root.Other]\nKeep=me\n\n" +
                             params_text("880", "2900", "operator", "pw"));
        h.reset(vd_parameter_new("tandemlens", nullptr));
        ASSERT_TRUE(h);
    }

    // Gives std::nullopt whenever vd_parameter_get fails. Otherwise it copies the value and frees
    // the returned string.
    std::optional<std::string> get(const char *name)
    {
        gchar *v = nullptr;
        if (!vd_parameter_get(h.get(), name, &v, nullptr))
            return std::nullopt;
        std::string s(v);
        g_free(v);
        return s;
    }
};

} // namespace

TEST_F(PlatformParam, NamesMapOntoGroupsAndKeys)
{
    EXPECT_EQ(get("StartZoom"), "880");                // short: the application's own group
    EXPECT_EQ(get("root.tandemlens.EndZoom"), "2900"); // full names as they stand
    EXPECT_EQ(get("root.PTZ.Support.S2.AbsoluteZoom"), "true");
    // Keep is in root.Other, so the short name only looks in the tandemlens group.
    EXPECT_EQ(get("Keep"), std::nullopt); // another group's key is not the application's
    EXPECT_EQ(get("Missing"), std::nullopt);
    EXPECT_EQ(get("nodots."), std::nullopt);
}

TEST_F(PlatformParam, WriteIsAtomicAndKeepsEverythingElse)
{
    // The inode changes only when the file is replaced, as with a write to a new file and a
    // rename. A write in place keeps the inode.
    struct stat before {
    };
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_TRUE(vd_parameter_set(h.get(), "StartZoom", "  1200 with spaces", TRUE, nullptr));
    struct stat after {
    };
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "written in place, not replaced by rename";

    // The leading spaces and the rest of the text come back unchanged.
    EXPECT_EQ(get("StartZoom"), "  1200 with spaces");
    std::string text = file_read(path);
    EXPECT_NE(text.find("# kept comment"), std::string::npos);
    EXPECT_NE(text.find("Keep=me"), std::string::npos);
    EXPECT_EQ(get("EndZoom"), "2900");
    EXPECT_EQ(get("root.PTZ.Support.S2.AbsoluteZoom"), "true");
}

TEST_F(PlatformParam, UndeclaredNameIsRefusedAndNothingWritten)
{
    std::string before = file_read(path);
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(vd_parameter_set(h.get(), "NoSuchSetting", "1", TRUE, &error));
    EXPECT_NE(std::string(error->message).find("not declared"), std::string::npos);
    EXPECT_EQ(file_read(path), before);
}

TEST_F(PlatformParam, CorruptOrMissingFileFailsWithoutLosingData)
{
    // Both group headers are left unclosed. The set must fail with the path in its message and
    // leave these exact bytes in place.
    const std::string corrupt = "[root.tandemlens\nStartZoom=1\n[unterminated";
    write_file(path, corrupt);
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(vd_parameter_set(h.get(), "StartZoom", "5", TRUE, &error));
    EXPECT_NE(std::string(error->message).find(path), std::string::npos);
    EXPECT_EQ(file_read(path), corrupt) << "a store that could not be read was rewritten";
    EXPECT_EQ(get("StartZoom"), std::nullopt);

    unlink(path.c_str());
    EXPECT_EQ(get("StartZoom"), std::nullopt);
    // A missing file also makes set fail, and the set must not create the file.
    EXPECT_FALSE(vd_parameter_set(h.get(), "StartZoom", "5", TRUE, nullptr));
    EXPECT_FALSE(g_file_test(path.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(PlatformParam, ExternalChangesReachTheCallbackOnTheMainContext)
{
    std::vector<Change> seen;
    ASSERT_TRUE(vd_parameter_register_callback(h.get(), "StartZoom", record, &seen, nullptr));
    ASSERT_TRUE(vd_parameter_register_callback(h.get(), "PTZUsername", record, &seen, nullptr));

    // Replaced by rename, as editors and the device's own tools do.
    std::string next = params_text("1200", "2950", "operator", "pw");
    write_file(path, "# kept comment\n[root.Other]\nKeep=me\n\n" + next);
    ASSERT_TRUE(spin_until([&] { return !seen.empty(); }));
    // Waits a little longer after the first callback, so a second, wrong callback would also be
    // counted.
    spin_for(50ms);
    ASSERT_EQ(seen.size(), 1u) << "EndZoom is not watched, the user name did not change";
    EXPECT_EQ(seen[0].name, "root.tandemlens.StartZoom");
    EXPECT_EQ(seen[0].value, "1200");
    EXPECT_EQ(seen[0].thread, g_thread_self());

    // Rewritten in place.
    seen.clear();
    // Truncating and writing keeps the same inode, so this is the in-place case the watcher must
    // also see.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    std::string inplace = params_text("1200", "2950", "someone else", "pw");
    ASSERT_EQ(write(fd, inplace.data(), inplace.size()), static_cast<ssize_t>(inplace.size()));
    close(fd);
    ASSERT_TRUE(spin_until([&] { return !seen.empty(); }));
    spin_for(50ms);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "root.tandemlens.PTZUsername");
    EXPECT_EQ(seen[0].value, "someone else");
}

TEST_F(PlatformParam, OwnWritesAreNotEchoed)
{
    std::vector<Change> seen;
    ASSERT_TRUE(vd_parameter_register_callback(h.get(), "StartZoom", record, &seen, nullptr));
    ASSERT_TRUE(vd_parameter_set(h.get(), "StartZoom", "1500", TRUE, nullptr));
    // Gives an echo of the handle's own write time to arrive. None must come.
    spin_for(300ms);
    EXPECT_TRUE(seen.empty());

    // Another handle's write is an outside change for this one.
    Handle other(vd_parameter_new("tandemlens", nullptr));
    ASSERT_TRUE(vd_parameter_set(other.get(), "StartZoom", "1600", TRUE, nullptr));
    ASSERT_TRUE(spin_until([&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0].value, "1600");
}

TEST_F(PlatformParam, NoCallbackAfterFree)
{
    std::vector<Change> seen;
    ASSERT_TRUE(vd_parameter_register_callback(h.get(), "StartZoom", record, &seen, nullptr));
    // The vector outlives the handle. Any callback after this reset would push into seen and fail
    // the check.
    h.reset();
    write_file(path, params_text("4000"));
    spin_for(300ms);
    EXPECT_TRUE(seen.empty());
}
