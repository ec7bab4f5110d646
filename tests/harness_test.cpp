/* The harness itself: the percentile definition, folder removal, and children (output apart or
 * together, the ready line, the environment, exit status, stops of a process and of a group). */
#include "harness/replies.h"
#include "harness/stats.h"
#include "helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

namespace
{

TEST(Stats, PercentilesAreTheNearestRank)
{
    // The samples are given in descending order so that the sort is exercised. Sorted they are
    // 1..10: p50 is at ceil(5) = rank 5, value 5. p90 is at rank 9, value 9. p99 is at ceil(9.9) =
    // rank 10, value 10.
    std::vector<double> v = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    Percentiles p = stats_percentiles(v);
    EXPECT_EQ(p.n, 10u);
    EXPECT_EQ(p.p50, 5);
    EXPECT_EQ(p.p90, 9);
    EXPECT_EQ(p.p99, 10);
    EXPECT_EQ(p.max, 10);
    // q = 0 gives rank index 0, the smallest sample.
    EXPECT_EQ(stats_percentile(v, 0), 1);
    // With one sample, every q picks that sample.
    EXPECT_EQ(stats_percentile({7}, 0.99), 7);
    // With no samples, every field keeps its zero default.
    Percentiles none = stats_percentiles({});
    EXPECT_EQ(none.n, 0u);
    EXPECT_EQ(none.max, 0);
}

TEST(Replies, AnAttributeIsReadFromTheFirstElementThatHasIt)
{
    const std::string xml = "<calibration><curve value=''/><run state='done' step='9' of='9'/>"
                            "<point visual='800' thermal='1'/><point visual='981' skipped='why'/>"
                            "</calibration>";
    EXPECT_EQ(reply_attr(xml, "run", "state"), "done");
    EXPECT_EQ(reply_attr(xml, "point", "visual"), "800");
    EXPECT_EQ(reply_attr(xml, "point", "skipped"), "why"); // not the first point's
    // An attribute that no such element has, and an element that is absent, both give an empty
    // reply.
    EXPECT_EQ(reply_attr(xml, "run", "reason"), "");
    EXPECT_EQ(reply_attr(xml, "proposed", "value"), "");
    // The needle includes the trailing space, so only the opening tags of point elements match.
    // There are two of them.
    EXPECT_EQ(reply_count(xml, "<point "), 2u);
}

TEST(Files, AFolderGoesWithEverythingInItButNotWhatItLinksTo)
{
    // This folder sits outside the one that gets removed. The link below points at it, and its
    // file must survive the removal.
    TempDir outside;
    write_file(outside.file("kept"), "x");
    std::string path;
    {
        // The inner scope ends dir's lifetime. The checks below expect that to have removed the
        // whole tree at the saved path.
        TempDir dir;
        path = dir.path;
        ASSERT_EQ(mkdir(dir.file("a").c_str(), 0700), 0);
        write_file(dir.file("a/b"), "y");
        // This symlink points to a directory that holds a file. Removal must delete the link
        // itself, not follow it into the target.
        ASSERT_EQ(symlink(outside.path.c_str(), dir.file("a/link").c_str()), 0);
    }
    EXPECT_FALSE(g_file_test(path.c_str(), G_FILE_TEST_EXISTS));
    EXPECT_EQ(file_read(outside.file("kept")), "x");
    EXPECT_TRUE(dir_remove(path, nullptr)) << "a folder that is not there is no error";
}

TEST(Files, TheStoreTextNamesTheGateAndTheSettings)
{
    // The text is pinned byte for byte. The fifth argument lands in the first section as
    // AbsoluteZoom, and the first four land in the second section in order.
    EXPECT_EQ(params_text("1", "2", "u", "p", "false"),
              "# device parameters\n[root.PTZ.Support.S2]\nAbsoluteZoom=false\n\n"
              "[root.tandemlens]\nStartZoom=1\nEndZoom=2\nPTZUsername=u\nPTZPassword=p\n"
              "ZoomCurve=\n");
}

// Runs the script under /bin/sh -c with one extra environment variable and the ready line "ready".
// A failed start is recorded as a test failure, and the empty ChildPtr is returned for the
// caller's ASSERT.
ChildPtr start_shell(const std::string &script, bool split = false, bool own_group = false)
{
    ChildOptions opts;
    opts.argv = {"/bin/sh", "-c", script};
    opts.env = {"HARNESS_WORD=word"};
    opts.split_stderr = split;
    opts.own_group = own_group;
    opts.ready_line = "ready";
    g_autoptr(GError) error = nullptr;
    ChildPtr c = child_start(opts, &error);
    // The streamed message is evaluated only when the expectation fails, which is the only case
    // where error was set.
    EXPECT_TRUE(c) << error->message;
    return c;
}

TEST(Child, OutputIsReadTogetherOrApart)
{
    ChildPtr together = start_shell("echo out; echo err >&2; echo $HARNESS_WORD");
    ASSERT_TRUE(together);
    EXPECT_EQ(child_wait_exit(together.get(), 10s), 0);
    // Without split_stderr, both streams go into child_output in the order they were written. The
    // variable from opts.env reaches the shell.
    EXPECT_EQ(child_output(together.get()), "out\nerr\nword\n");

    ChildPtr apart = start_shell("echo out; echo err >&2; exit 3", true);
    ASSERT_TRUE(apart);
    // The script's own exit code comes back unchanged.
    EXPECT_EQ(child_wait_exit(apart.get(), 10s), 3);
    EXPECT_EQ(child_output(apart.get()), "out\n");
    EXPECT_EQ(child_errors(apart.get()), "err\n");
    // With its last argument true, the search runs over the standard error that split_stderr kept
    // apart. "rr" is found inside "err".
    EXPECT_NE(child_wait_for(apart.get(), "rr", 1s, 0, true), std::string::npos);
    // Text that is never printed ends the wait at its 1 s limit with npos.
    EXPECT_EQ(child_wait_for(apart.get(), "nothing", 1s), std::string::npos);
}

TEST(Child, TheReadyLineIsWaitedForAndTimed)
{
    ChildPtr c = start_shell("echo not yet; sleep 0.2; echo ready; exec sleep 30");
    ASSERT_TRUE(c);
    EXPECT_TRUE(child_wait_ready(c.get(), 10s)) << child_output(c.get());
    EXPECT_GT(child_startup_us(c.get()), 0);
    EXPECT_TRUE(child_running(c.get()));
    int status = 0;
    EXPECT_GE(child_stop(c.get(), SIGTERM, 10s, &status), 0);
    // The sleep is ended by SIGTERM, and its status is reported as 128 plus the signal number.
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_FALSE(child_running(c.get()));

    ChildPtr never = start_shell("echo no");
    ASSERT_TRUE(never);
    EXPECT_FALSE(child_wait_ready(never.get(), 10s)) << "the output ended first";
}

/* A process that is gone or a zombie waiting for its reaper. */
bool ended(int pid)
{
    // Polls up to 100 times at 50 ms intervals, about 5 s in all, before answering false.
    for (int i = 0; i < 100; i++) {
        std::string stat = file_read("/proc/" + std::to_string(pid) + "/stat");
        // An empty read means the stat file is gone, and with it the process. ") Z" is the state
        // field after the command name's closing parenthesis.
        if (stat.empty() || stat.find(") Z") != std::string::npos)
            return true;
        g_usleep(50000);
    }
    return false;
}

TEST(Child, AGroupStopsTogether)
{
    // The shell traps TERM to exit 7, starts sleep in the background and prints its pid before the
    // ready line. It then waits. own_group gives them a process group of their own.
    ChildPtr c =
        start_shell("trap 'exit 7' TERM; sleep 30 & echo $!; echo ready; wait", false, true);
    ASSERT_TRUE(c);
    ASSERT_TRUE(child_wait_ready(c.get(), 10s)) << child_output(c.get());
    // The first output line is the pid from $!, and atoi stops at its newline.
    int sleeper = atoi(child_output(c.get()).c_str());
    ASSERT_GT(sleeper, 0);
    // Until the background job is sleep itself: the shell's fork holds the trap until its exec.
    std::string comm = "/proc/" + std::to_string(sleeper) + "/comm";
    // Makes at most 200 checks at 10 ms, about 2 s, and then goes on regardless.
    for (int i = 0; i < 200 && file_read(comm) != "sleep\n"; i++)
        g_usleep(10000);
    int status = -1;
    EXPECT_GE(child_stop(c.get(), SIGTERM, 10s, &status), 0);
    // Exit 7 shows that the shell itself received SIGTERM and ran its trap.
    EXPECT_EQ(status, 7);
    EXPECT_TRUE(ended(sleeper)) << "what the group's leader started had the signal too";
}

TEST(Child, NoneOfTheCallersDescriptorsIsInherited)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0); // without close-on-exec
    // The pipe's two descriptors are open in this process while the child starts. The listing
    // below must not show them.
    ChildPtr c = start_shell("ls /proc/self/fd");
    ASSERT_TRUE(c);
    EXPECT_EQ(child_wait_exit(c.get(), 10s), 0);
    close(fds[0]);
    close(fds[1]);
    // 0, 1, 2 and the one ls opens to read the folder.
    EXPECT_EQ(count_of(child_output(c.get()), "\n"), 4u) << child_output(c.get());
}

TEST(Child, AProgramThatIsNotThereIsAnError)
{
    ChildOptions opts;
    opts.argv = {"/nonexistent/program"};
    g_autoptr(GError) error = nullptr;
    // A missing executable fails at start rather than later, and the error names its path.
    EXPECT_FALSE(child_start(opts, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error->message).find("/nonexistent/program"), std::string::npos);
}

TEST(Program, OneThatNeverGetsReadyIsAnErrorWithItsOutput)
{
    // A program that ends before its ready line: the start fails at once, saying what it printed.
    TempDir dir;
    ProgramOptions opts;
    opts.dir = dir.path;
    opts.program = "/bin/echo";
    opts.env = {"LC_ALL=C"};
    // /bin/echo ends without ever printing this text, so program_start is expected to fail.
    opts.ready_line = "never printed";
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(program_start(opts, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error->message).find("printed no \"never printed\""), std::string::npos)
        << error->message;
}

} // namespace
