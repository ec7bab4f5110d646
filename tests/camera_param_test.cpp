/* The camera wrapper's lifecycle, parameter access and change dispatch over the real platform
 * stand-in and a real parameter file. Reports are read from standard output. */
#include "camera/camera.h"
#include "camera/camera_private.h"
#include "helpers.h"
#include "platform/vd_testing.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

// Handlers append here in the order the wrapper runs them, so a test can check both which handler
// ran and with what value. SetUp and each looped case clear it first, so a check sees only the
// calls made by its own step.
std::vector<std::string> calls; // "<handler>:<value>"

// Each handler has its own prefix, so a recorded entry shows which registration the wrapper picked
// for a name.
void on_start(const char *v)
{
    calls.push_back(std::string("start:") + v);
}
void on_other(const char *v)
{
    calls.push_back(std::string("other:") + v);
}
// Registered under the last part of a device parameter's full name, to show that a notification is
// dispatched by that part alone.
void on_abs(const char *v)
{
    calls.push_back(std::string("abs:") + v);
}
// Registered under a name that itself holds a full stop; a set finds it, and a notification does
// not.
void on_dotted(const char *v)
{
    calls.push_back(std::string("dotted:") + v);
}

// Runs f while gtest captures standard output, then returns everything f printed. The wrapper's
// reports are checked this way, as whole lines.
template <typename F> std::string stdout_of(F f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Each test gets its own temporary platform directory, a parameter file built from fixed values
// and an initialized wrapper. SetUp points the platform at the directory and writes the file
// before camera_init is called. TearDown calls camera_cleanup.
class CameraParam : public ::testing::Test
{
  protected:
    TempDir dir;

    void SetUp() override
    {
        g_setenv("VD_PLATFORM_DIR", dir.path.c_str(), TRUE);
        // The extra section x declares Key, which the dispatch test sets through the dotted name
        // x.Key.
        write_params(dir.path, params_text("880", "2900", "operator", "secret") + "\n[x]\nKey=1\n");
        calls.clear();
        camera_init("tandemlens", "VORDA Tandem Lens");
    }
    void TearDown() override { camera_cleanup(); }
};

} // namespace

// On success, camera_param_get returns the buffer it was given and copies at most max_count - 1
// characters plus the terminator. So "true" fits in 5 bytes and becomes "tru" in 4, and a size of
// 1 leaves only the terminator. camera_param_getCopy returns the whole value, which g_autofree
// frees.
TEST_F(CameraParam, GetCopiesAndCutsTheValue)
{
    char buf[8];
    EXPECT_EQ(camera_param_get("StartZoom", buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "880");
    EXPECT_EQ(camera_param_get("root.PTZ.Support.S2.AbsoluteZoom", buf, 5), buf);
    EXPECT_STREQ(buf, "true");
    EXPECT_EQ(camera_param_get("root.PTZ.Support.S2.AbsoluteZoom", buf, 4), buf);
    EXPECT_STREQ(buf, "tru"); // max_count - 1 characters
    EXPECT_EQ(camera_param_get("StartZoom", buf, 1), buf);
    EXPECT_STREQ(buf, "");
    g_autofree char *whole = camera_param_getCopy("PTZUsername");
    EXPECT_STREQ(whole, "operator");
}

// An unknown name makes both forms of read return nullptr and print one report line. The buffer
// form also empties the caller's buffer, which here held "untouched".
TEST_F(CameraParam, FailedReadEmptiesTheBufferAndReports)
{
    char buf[16] = "untouched";
    std::string out =
        stdout_of([&] { EXPECT_EQ(camera_param_get("Nope", buf, sizeof buf), nullptr); });
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(out, "Camera: Cannot get parameter Nope (internal errro)\n");
    out = stdout_of([] { EXPECT_EQ(camera_param_getCopy("Nope"), nullptr); });
    EXPECT_EQ(out, "Camera: Cannot get parameter Nope (internal errro)\n");
}

// The handler runs inside camera_param_set itself: the call is recorded before any main-loop
// iteration, and the new value reads back at once.
TEST_F(CameraParam, SetStoresThenRunsTheHandlerAtOnce)
{
    ASSERT_EQ(camera_param_setCallback("StartZoom", on_start), 1);
    EXPECT_EQ(camera_param_set("StartZoom", "1200"), 1);
    EXPECT_EQ(calls, std::vector<std::string>{"start:1200"});
    char buf[16];
    camera_param_get("StartZoom", buf, sizeof buf);
    EXPECT_STREQ(buf, "1200");
}

// One refused set: a label for the trace, the name and value passed in, and the single line
// expected on standard output.
struct SetFailure {
    const char *what;
    const char *name;
    const char *value;
    const char *report;
};

// "Undeclared" registers successfully although the file does not declare it, so its refusal comes
// from the platform at set time, with the "Cannot set" report. Every other case reaches dispatch
// and is reported there. Any name containing "password", in any case, has its value shown as
// "*****". Control characters, backslashes and high bytes are escaped so that a report stays on
// one line.
TEST_F(CameraParam, SetFailuresReportAndStoreNothing)
{
    ASSERT_EQ(camera_param_setCallback("StartZoom", on_start), 1);
    ASSERT_EQ(camera_param_setCallback("Undeclared", on_other), 1);
    const SetFailure cases[] = {
        {"no handler under the name", "EndZoom", "2000",
         "Camera: Cannot dispatch updated parameter EndZoom=2000 (internal error)\n"},
        {"wrong case finds no handler", "startzoom", "1200",
         "Camera: Cannot dispatch updated parameter startzoom=1200 (internal error)\n"},
        {"the full name finds no handler", "root.tandemlens.StartZoom", "1200",
         "Camera: Cannot dispatch updated parameter root.tandemlens.StartZoom=1200 (internal "
         "error)\n"},
        {"a device parameter finds none", "root.PTZ.Support.S2.AbsoluteZoom", "false",
         "Camera: Cannot dispatch updated parameter root.PTZ.Support.S2.AbsoluteZoom=false "
         "(internal error)\n"},
        {"platform refuses an undeclared name", "Undeclared", "1",
         "Camera: Cannot set parameter Undeclared=1 (internal error)\n"},
        {"a password never reaches a report", "PTZPassword", "hunter2",
         "Camera: Cannot dispatch updated parameter PTZPassword=***** (internal error)\n"},
        {"nor a refused one, whatever the case", "root.x.MyPASSWORD", "hunter2",
         "Camera: Cannot dispatch updated parameter root.x.MyPASSWORD=***** (internal error)\n"},
        {"control characters stay on the line", "Start\nZoom", "a\r\n\x01\\\xff",
         "Camera: Cannot dispatch updated parameter Start\\nZoom=a\\r\\n\\x01\\\\\\xff (internal "
         "error)\n"},
    };
    // The file is read once before the loop, so any write made by a refused set shows up as a
    // difference in one of the cases.
    const std::string before = file_read(dir.file("parameters.ini"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        std::string out = stdout_of([&] { EXPECT_EQ(camera_param_set(c.name, c.value), 0); });
        EXPECT_EQ(out, c.report);
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(file_read(dir.file("parameters.ini")), before);
    }
}

// full_name is passed as the platform's change notification would pass it; expected is nullptr
// when a report must appear instead of a handler call.
struct DispatchCase {
    const char *what;
    const char *full_name;
    const char *expected; // handler call, or nullptr for the report
};

// The dispatch key is the text after the last full stop, however long the prefix is and wherever
// that stop falls. A name with no stop, or one that ends in its stop and so has an empty key, is
// reported. "root.x.Key" gives the key "Key", which does not match the registration "x.Key".
TEST_F(CameraParam, ChangeDispatchKeyIsTheTextAfterTheLastFullStop)
{
    camera_param_setCallback("StartZoom", on_start);
    camera_param_setCallback("AbsoluteZoom", on_abs);
    camera_param_setCallback("x.Key", on_dotted);
    const DispatchCase cases[] = {
        {"application parameter", "root.tandemlens.StartZoom", "start:v"},
        {"32-byte device name, last stop at 19", "root.PTZ.Support.S2.AbsoluteZoom", "abs:v"},
        {"no full stop", "StartZoomWithoutDots", nullptr},
        {"last stop past byte 32", "root.tandemlens.aaaaaaaaaaaaaaaa.StartZoom", "start:v"},
        {"a long identifier", "root.an-application-identifier-of-forty-bytes.StartZoom", "start:v"},
        {"ends in its full stop", "root.tandemlens.", nullptr},
        {"unknown key", "root.tandemlens.Other", nullptr},
        {"a dotted registration is not found by a notification", "root.x.Key", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        // The notification's third argument is nullptr here, and the handler lookup works without
        // it.
        std::string out =
            stdout_of([&] { camera_main_parameter_callback(c.full_name, "v", nullptr); });
        if (c.expected != nullptr) {
            EXPECT_EQ(calls, std::vector<std::string>{c.expected});
            EXPECT_EQ(out, "");
        } else {
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(out, std::string("Camera: Cannot dispatch parameter update ") + c.full_name +
                               "=v (internal error)\n");
        }
    }
    // ...but camera_param_set finds it under the same dotted name.
    calls.clear();
    // A set looks up the name whole, as it was registered, so the dotted registration is found
    // here.
    EXPECT_EQ(camera_param_set("x.Key", "2"), 1);
    EXPECT_EQ(calls, std::vector<std::string>{"dotted:2"});

    // A dispatch report masks a password value just as a set report does.
    std::string out = stdout_of(
        [] { camera_main_parameter_callback("root.tandemlens.PTZPassword", "hunter2", nullptr); });
    EXPECT_EQ(out, "Camera: Cannot dispatch parameter update root.tandemlens.PTZPassword=***** "
                   "(internal error)\n");
}

// Only the second handler remains: both the direct set and the notification run on_other.
TEST_F(CameraParam, SecondRegistrationReplacesTheHandler)
{
    camera_param_setCallback("StartZoom", on_start);
    camera_param_setCallback("StartZoom", on_other);
    camera_param_set("StartZoom", "7");
    camera_main_parameter_callback("root.tandemlens.StartZoom", "8", nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"other:7", "other:8"}));
}

// The platform is made to refuse registrations only around the one call, then allowed again.
// setCallback returns 0 and reports, yet the wrapper still keeps the handler: camera_param_set
// runs it and stores the value.
TEST_F(CameraParam, RefusedRegistrationIsReportedAndStillRunsThroughSet)
{
    vd_parameter_testing_refuse_registrations(TRUE);
    std::string out;
    out = stdout_of([] { EXPECT_EQ(camera_param_setCallback("StartZoom", on_start), 0); });
    vd_parameter_testing_refuse_registrations(FALSE);
    EXPECT_EQ(out, "Camera: Cannot register callback for StartZoom (internal error)\n");
    out = stdout_of([] { EXPECT_EQ(camera_param_set("StartZoom", "9"), 1); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(calls, (std::vector<std::string>{"start:9"}));
    g_autofree char *stored = camera_param_getCopy("StartZoom");
    EXPECT_STREQ(stored, "9");
}

// Rewriting the file is an outside change, delivered through the default main context. The loop
// turns that context without blocking and sleeps 1 ms between turns, for up to 3000 turns,
// stopping at the first recorded call.
TEST_F(CameraParam, ChangeInTheFileRunsTheHandlerOnTheMainLoop)
{
    camera_param_setCallback("EndZoom", on_other);
    write_params(dir.path, params_text("880", "3000"));
    for (int i = 0; i < 3000 && calls.empty(); i++)
        g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
    EXPECT_EQ(calls, std::vector<std::string>{"other:3000"});
}

// Before camera_init and after camera_cleanup, every operation returns its failure value and
// reports "handler not initialized". Unlike a failed read, this leaves the buffer untouched, and
// the password is still masked. Afterwards the file must still equal the text that was written.
TEST(CameraLifecycle, OperationsOutsideInitAndCleanupReport)
{
    TempDir dir;
    g_setenv("VD_PLATFORM_DIR", dir.path.c_str(), TRUE);
    write_params(dir.path, params_text());
    auto check = [] {
        char buf[8] = "keep";
        std::string out = stdout_of([&] {
            EXPECT_EQ(camera_param_get("StartZoom", buf, sizeof buf), nullptr);
            EXPECT_EQ(camera_param_getCopy("StartZoom"), nullptr);
            EXPECT_EQ(camera_param_setCallback("StartZoom", on_start), 0);
            EXPECT_EQ(camera_param_set("PTZPassword", "hunter2"), 0);
        });
        EXPECT_STREQ(buf, "keep");
        EXPECT_EQ(out,
                  "Camera: Cannot get parameter StartZoom (handler not initialized)\n"
                  "Camera: Cannot get parameter StartZoom (handler not initialized)\n"
                  "Camera: Cannot register callback for StartZoom (handler not initialized)\n"
                  "Camera: Cannot set parameter PTZPassword=***** (handler not initialized)\n");
    };
    check(); // before camera_init
    camera_init("tandemlens", "VORDA Tandem Lens");
    camera_cleanup();
    check(); // after camera_cleanup
    std::string before = file_read(dir.file("parameters.ini"));
    EXPECT_EQ(before, params_text());
}
