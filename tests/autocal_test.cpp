/* The automatic calibration through the real program on the simulated camera in this process:
 * a whole run for each lens pair, its proposed curve held against the lens models' own fields of
 * view; the run's progress in the status reply and calibration/get; accept storing the curve as
 * ZoomCurve; cancel in the middle putting the visual zoom back with ZoomCurve unchanged; a camera
 * whose snapshots are refused failing with the reason, proposing nothing; the requests refused
 * where they make no sense, and snapshot paths that would leave the camera's own server. */
#include "harness/replies.h"
#include "helpers.h"
#include "lens.h"
#include "vcam.h"

#include "curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>

namespace
{

const std::string XML_HEAD = "<?xml version=\"1.0\"?>\r\n";

/* A run takes tens of lens moves; under sanitizers or an emulator many times as long. */
constexpr auto RUN_LIMIT = 600s;

/* The widest mismatch of a curve's fields of view, in per cent, over the visual zooms where the
 * thermal lens can match at all (its field of view spans the visual one's there). */
double worst_mismatch(const VcamLensProfile *lenses, const std::vector<CurvePoint> &curve,
                      int *where)
{
    double widest = vcam_profile_hfov(lenses, 2, 1), narrowest = vcam_profile_hfov(lenses, 2, 9999);
    double worst = 0;
    for (int v = 1; v <= 9999; v += 7) {
        double visual = vcam_profile_hfov(lenses, 1, v);
        if (visual > widest || visual < narrowest)
            continue;
        double m = 100 * (vcam_profile_hfov(lenses, 2, curve_map(curve, v)) / visual - 1);
        if (std::fabs(m) > std::fabs(worst)) {
            worst = m;
            *where = v;
        }
    }
    return worst;
}

class AutoCalibration : public ::testing::Test
{
  protected:
    TempDir dir;
    SyslogSink syslog;
    VcamPtr cam;
    ChildPtr app;

    void start(const char *lenses, double speed, const std::string &more_params = "",
               const char *scene = "")
    {
        VcamConfig cfg;
        cfg.accounts.push_back({PTZ_USER, PTZ_PASS, false});
        cfg.lenses = lenses;
        cfg.scene = scene;
        cfg.speed = speed;
        g_autoptr(GError) error = nullptr;
        cam = vcam_start(cfg, &error);
        ASSERT_TRUE(cam) << error->message;
        // As the package declares it, unless the test stores another.
        std::string snapshot = more_params.find("SnapshotPath=") == std::string::npos
                                   ? "SnapshotPath=/vorda-cgi/snapshot.cgi?camera={camera}\n"
                                   : "";
        write_params(dir.path,
                     params_text("880", "2900", PTZ_USER, PTZ_PASS) + snapshot + more_params);
        app = start_program(dir.path);
        ASSERT_TRUE(program_wait_ticks(dir.path, 2));
    }

    void TearDown() override
    {
        if (app) {
            child_signal(app.get(), SIGTERM);
            EXPECT_EQ(child_wait_exit(app.get(), 30s), 0);
        }
    }

    std::string api(const std::string &path_and_query)
    {
        return http_unix(dir.path + "/http/tandemlens.sock",
                         "http://localhost/local/tandemlens/" + path_and_query)
            .body;
    }

    /* calibration/get once its run is no longer running (or the step reached `step`). */
    std::string run_until(const std::string &state, int step = 0)
    {
        auto limit = std::chrono::steady_clock::now() + RUN_LIMIT;
        std::string body;
        while (std::chrono::steady_clock::now() < limit) {
            body = api("calibration/get");
            std::string now = reply_attr(body, "run", "state");
            if (now == state &&
                (step == 0 || atoi(reply_attr(body, "run", "step").c_str()) >= step))
                return body;
            if (now != "running" && now != state)
                return body;
            g_usleep(100000);
        }
        return body;
    }

    std::string stored_curve()
    {
        std::string store = file_read(dir.file("parameters.ini"));
        size_t at = store.find("\nZoomCurve=");
        return at == std::string::npos ? "?"
                                       : store.substr(at + 11, store.find('\n', at + 1) - at - 11);
    }
};

struct Pair {
    const char *name;
    const char *lenses;
    const char *scene = ""; // the default
};

class EveryLensPair : public AutoCalibration, public ::testing::WithParamInterface<Pair>
{
};

} // namespace

/* The goal: within 2 % wherever the thermal lens can match, on every lens pair. */
TEST_P(EveryLensPair, IsCalibratedWithinTwoPerCentAndTheCurveAccepted)
{
    const Pair &pair = GetParam();
    start(pair.lenses, 0, "", pair.scene);
    vcam_set_zoom(cam.get(), 1, 1500);
    ASSERT_TRUE(program_wait_ticks(dir.path, 3));
    ASSERT_EQ(api("calibration/run"), XML_HEAD + "<success/>");
    EXPECT_EQ(api("calibration/run"),
              XML_HEAD + "<error description='A calibration runs already'/>");

    // While it runs: calibrating with the step in the status, the event inactive with its cause.
    std::string st = program_status_until(dir.path, "state='calibrating'", 60s);
    EXPECT_NE(st.find(" of='"), std::string::npos) << st;
    std::string body = run_until("done");
    ASSERT_EQ(reply_attr(body, "run", "state"), "done") << body;

    std::vector<CurvePoint> curve;
    std::string why;
    ASSERT_TRUE(curve_parse(reply_attr(body, "proposed", "value").c_str(), &curve, &why)) << body;
    int where = 0;
    double worst = worst_mismatch(vcam_lens_profile(pair.lenses), curve, &where);
    printf("%s: %zu points, worst mismatch %+.2f %% at visual %d, %s s\n", pair.lenses,
           curve.size(), worst, where, reply_attr(body, "run", "seconds").c_str());
    EXPECT_LE(std::fabs(worst), 2.0) << "at visual " << where << ": " << body;
    // Each point the curve holds was measured as a match; each check says how far off it was.
    EXPECT_GE(count_of(body, "<point "), curve.size()) << body;

    // The visual zoom went back; the thermal zoom follows it again, by the window still.
    EXPECT_EQ(vcam_zoom_target(cam.get(), 1), 1500);
    std::string back = program_status_until(dir.path, "state='ok'", 60s);
    EXPECT_EQ(stored_curve(), "");
    std::string ev = file_read(dir.file("events.jsonl"));
    EXPECT_NE(ev.find("calibrating"), std::string::npos) << ev;

    // Accepted: stored as ZoomCurve, in force at the next move.
    ASSERT_EQ(api("calibration/accept"), XML_HEAD + "<success/>");
    EXPECT_EQ(stored_curve(), curve_format(curve));
    program_status_until(dir.path, "<mapping kind='curve' points='" + curve_format(curve) + "'/>");
    EXPECT_EQ(reply_attr(api("calibration/get"), "run", "accepted"), "yes");
    ASSERT_EQ(api("calibration/discard"), XML_HEAD + "<success/>");
    EXPECT_EQ(reply_attr(api("calibration/get"), "run", "state"), "idle");
    EXPECT_EQ(stored_curve(), curve_format(curve)); // discarding a report keeps what was accepted
}

INSTANTIATE_TEST_SUITE_P(Lenses, EveryLensPair,
                         ::testing::Values(Pair{"standard", "standard"}, Pair{"linear", "linear"},
                                           Pair{"long_thermal", "long-thermal"},
                                           // Mostly water and sky, flat to the thermal camera.
                                           Pair{"standard_harbour", "standard", "harbour"}),
                         row_name<Pair>);

TEST_F(AutoCalibration, CancelInTheMiddleRestoresTheVisualZoomAndKeepsTheCurve)
{
    const std::string curve = "880:1,1500:2100,2100:5200,2900:9999";
    // Lenses that travel, so that the cancel meets a run under way.
    start("standard", 3000, "");
    ASSERT_EQ(api("calibration/set?value=" + curve), XML_HEAD + "<success/>");
    vcam_move_zoom(cam.get(), 1, 1700);
    ASSERT_NE(program_status_until(dir.path, "visual='1700'").find("visual='1700'"),
              std::string::npos);
    ASSERT_EQ(api("calibration/run"), XML_HEAD + "<success/>");
    std::string body = run_until("running", 3);
    ASSERT_EQ(reply_attr(body, "run", "state"), "running") << body;
    ASSERT_EQ(api("calibration/cancel"), XML_HEAD + "<success/>");
    body = run_until("idle");
    EXPECT_EQ(reply_attr(body, "run", "state"), "idle") << body;
    EXPECT_EQ(reply_attr(body, "run", "reason"), "cancelled") << body;
    EXPECT_EQ(reply_attr(body, "proposed", "value"), "") << body;
    EXPECT_EQ(vcam_zoom_target(cam.get(), 1), 1700);
    EXPECT_EQ(stored_curve(), curve);
    // Following again, by the curve in force: the thermal zoom at the target of 1700.
    int target = curve_map(
        std::vector<CurvePoint>{{880, 1}, {1500, 2100}, {2100, 5200}, {2900, 9999}}, 1700);
    std::string st =
        program_status_until(dir.path, "thermal='" + std::to_string(target) + "'", 60s);
    EXPECT_NE(st.find("state='ok'"), std::string::npos) << st;
    EXPECT_EQ(api("calibration/cancel"), XML_HEAD + "<error description='No calibration runs'/>");
    EXPECT_EQ(api("calibration/accept"), XML_HEAD + "<error description='No proposed curve'/>");
}

TEST_F(AutoCalibration, RefusedSnapshotsFailTheRunWithTheReason)
{
    start("standard", 0, "SnapshotPath=/no/such/snapshot.cgi?camera={camera}\n");
    vcam_set_zoom(cam.get(), 1, 1200);
    ASSERT_TRUE(program_wait_ticks(dir.path, 3));
    ASSERT_EQ(api("calibration/run"), XML_HEAD + "<success/>");
    std::string body = run_until("failed");
    ASSERT_EQ(reply_attr(body, "run", "state"), "failed") << body;
    EXPECT_NE(reply_attr(body, "run", "reason").find("snapshot was refused (HTTP 404)"),
              std::string::npos)
        << body;
    EXPECT_EQ(reply_attr(body, "proposed", "value"), "");
    EXPECT_EQ(api("calibration/accept"), XML_HEAD + "<error description='No proposed curve'/>");
    EXPECT_EQ(vcam_zoom_target(cam.get(), 1), 1200);
    EXPECT_EQ(stored_curve(), "");
    EXPECT_TRUE(syslog.wait_for("Calibration failed after"));
}

TEST_F(AutoCalibration, ASnapshotThatIsNoPictureFailsTheRunWithTheReason)
{
    // A path that answers 200 with text: the PTZ interface's own position reply.
    start("standard", 0, "SnapshotPath=/vorda-cgi/com/ptz.cgi?query=position&camera={camera}\n");
    ASSERT_EQ(api("calibration/run"), XML_HEAD + "<success/>");
    std::string body = run_until("failed");
    ASSERT_EQ(reply_attr(body, "run", "state"), "failed") << body;
    EXPECT_NE(
        reply_attr(body, "run", "reason").find("the visual snapshot is no picture (not a JPEG"),
        std::string::npos)
        << body;
    EXPECT_EQ(reply_attr(body, "proposed", "value"), "");
}

TEST_F(AutoCalibration, AThermalLensThatDoesNotMoveFailsTheRunWithTheReason)
{
    start("standard", 0);
    vcam_set_zoom(cam.get(), 1, 1300);
    ASSERT_TRUE(program_wait_ticks(dir.path, 3));
    int thermal = vcam_zoom(cam.get(), 2);
    vcam_set_fault(cam.get(), VCAM_FAULT_STUCK);
    ASSERT_EQ(api("calibration/run"), XML_HEAD + "<success/>");
    std::string body = run_until("failed");
    ASSERT_EQ(reply_attr(body, "run", "state"), "failed") << body;
    EXPECT_NE(reply_attr(body, "run", "reason")
                  .find("the thermal lens stands at " + std::to_string(thermal) +
                        ", short of its command"),
              std::string::npos)
        << body;
    EXPECT_EQ(reply_attr(body, "proposed", "value"), "");
    EXPECT_EQ(vcam_zoom_target(cam.get(), 1), 1300);
}

TEST_F(AutoCalibration, ASnapshotPathMustStayOnTheCamerasOwnServer)
{
    start("standard", 0);
    struct Row {
        const char *value;
        bool stored;
    } rows[] = {
        {"/jpg/{camera}/image.jpg", true},
        {"", true}, // the default
        {"http://elsewhere/{camera}", false},
        {"@elsewhere/{camera}", false},
        {"/snapshot with spaces/{camera}", false},
        {"/snapshot.cgi", false}, // no {camera}: both channels would be one picture
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.value);
        g_autofree char *value = g_uri_escape_string(r.value, nullptr, FALSE);
        std::string reply = api(std::string("settings/set?param=SnapshotPath&value=") + value);
        EXPECT_EQ(reply.find("<success/>") != std::string::npos, r.stored) << reply;
    }
    std::string body = api("calibration/get");
    EXPECT_EQ(reply_attr(body, "snapshot", "path"), "/vorda-cgi/snapshot.cgi?camera={camera}")
        << body;
}
