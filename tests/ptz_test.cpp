/* Zoom synchronisation: the mapping, the reply parser, and the tick against the simulated PTZ
 * interface on 127.0.0.1:80 (the test runs in its own network namespace). */
#include "ptz.h"
#include "ptz_client.h"
#include "ptz_private.h"
#include "ptz_status.h"
#include "vcam_suite.h"
#include "harness/files.h"
#include "helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>

/* ---- Cause words ---- */

/* Every way a request can end, as libcurl and the server report it, gets one of the program's
 * cause words; the pages (causes.js) have a text for each word and for no other. */
TEST(PtzCauses, ThePagesAndTheProgramKnowTheSameWords)
{
    // The program's cause words. Every word must be produced by some outcome below and be keyed in
    // the page's table, no more and no fewer.
    const std::set<std::string> words(std::begin(PTZ_CAUSE_WORDS), std::end(PTZ_CAUSE_WORDS));
    // Causes of the form http-NNN stay out of the word set. The page reads them through its own
    // pattern, which the last check looks for.
    const std::regex http_word("http-[0-9]{3}");
    std::set<std::string> said;
    // Each libcurl result is crossed with each HTTP status, refusal, cut header and understood
    // flag: 11 × 8 × 2 × 2 × 2 = 704 exchanges, each fed to ptz_client_outcome.
    const CURLcode results[] = {CURLE_OK,
                                CURLE_FAILED_INIT,
                                CURLE_COULDNT_CONNECT,
                                CURLE_GOT_NOTHING,
                                CURLE_OPERATION_TIMEDOUT,
                                CURLE_RECV_ERROR,
                                CURLE_SEND_ERROR,
                                CURLE_PARTIAL_FILE,
                                CURLE_WRITE_ERROR,
                                CURLE_WEIRD_SERVER_REPLY,
                                CURLE_OUT_OF_MEMORY};
    for (CURLcode result : results)
        for (long http : {0L, 200L, 204L, 302L, 401L, 403L, 404L, 503L})
            for (bool refused : {false, true})
                for (bool head_cut : {false, true})
                    for (bool understood : {false, true}) {
                        PtzExchange x;
                        x.result = result;
                        x.http = http;
                        x.refused = refused;
                        x.head_cut = head_cut;
                        PtzOutcome o = ptz_client_outcome(x, understood, "pan=");
                        // An outcome without a cause must carry no line either. One with a cause
                        // must carry a line.
                        if (o.cause.empty()) {
                            EXPECT_TRUE(o.line.empty());
                            continue;
                        }
                        EXPECT_FALSE(o.line.empty()) << o.cause;
                        if (std::regex_match(o.cause, http_word))
                            continue;
                        // Any other cause must be a listed word. It is gathered into `said` so
                        // that listed words no exchange produces show up at the comparison.
                        EXPECT_TRUE(words.count(o.cause)) << o.cause << " is no cause word";
                        said.insert(o.cause);
                    }
    // "readonly" comes from the tick, not from ptz_client_outcome, so it is added by hand before
    // the two sets are compared.
    said.insert("readonly"); // the zoom command's 403, named by the tick
    // Together with the check above, this makes the produced words and the listed words equal both
    // ways.
    EXPECT_EQ(said, words) << "a cause word no request's end gives";

    std::string js = file_read(PACKAGE_SRC "/html/causes.js");
    // The table runs from the CAUSES opening to the first "\n  };" after it. Searching from
    // `begin` keeps an earlier closing brace from being taken. If `begin` is npos, `end` is npos
    // too, and the assertions stop here.
    size_t begin = js.find("const CAUSES = {");
    size_t end = js.find("\n  };", begin);
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::string table = js.substr(begin, end - begin);
    std::set<std::string> page;
    // Only keys of lower-case letters and hyphens, each starting a line with four spaces and
    // followed by ": ", are caught. A key written any other way would be missing from `page` and
    // fail the comparison.
    const std::regex key("\n    ([a-z-]+): ");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), key);
         it != std::sregex_iterator(); ++it)
        page.insert((*it)[1]);
    EXPECT_EQ(page, words);
    EXPECT_NE(js.find("/^http-(\\d+)$/"), std::string::npos) << "the page reads http-NNN words";
}

/* ---- Mapping ---- */

struct MapCase {
    // `what` labels the case in SCOPED_TRACE. v is the visual zoom, s..e the window, and
    // `expected` the thermal target.
    const char *what;
    int v, s, e, expected;
};

TEST(PtzMap, TargetsFollowTheSinglePrecisionRule)
{
    // For windows with s below e, the expected values fit round((v − s) × 9999 / (e − s)), rounded
    // half away from zero and kept within 1..9999. For example, 910 in 880..2900 gives 30 × 9999 /
    // 2020 = 148.5, so 149. For 1570 the exact value is 690 × 9999 / 2020 = 3415.5, yet the
    // expected target is 3415: the single-precision quotient falls under the half. Equal ends give
    // 1 for every v. The reversed-window rows pin down the results as they stand.
    const MapCase cases[] = {
        {"at the start", 880, 880, 2900, 1},
        {"below the window", 100, 880, 2900, 1},
        {"one step in", 881, 880, 2900, 5},
        {"product exactly 148.5 rounds away from zero", 910, 880, 2900, 149},
        {"single-precision quotient lands below the half", 1570, 880, 2900, 3415},
        {"middle", 1890, 880, 2900, 5000},
        {"at the end", 2900, 880, 2900, 9999},
        {"above the window", 7000, 880, 2900, 9999},
        {"narrow window, half way", 1500, 1000, 2000, 5000},
        {"equal ends, below", 100, 2000, 2000, 1},
        {"equal ends, at", 2000, 2000, 2000, 1},
        {"equal ends, above", 3000, 2000, 2000, 1},
        {"start above end, above the end", 3000, 5000, 2900, 9999},
        {"start above end, at the end", 2900, 5000, 2900, 1},
        {"start above end, between", 4000, 5000, 2900, 9999},
        {"start above end, below both", 100, 5000, 2900, 1},
        {"whole scale", 9999, 1, 9999, 9999},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ptz_map_zoom(c.v, c.s, c.e), c.expected) << c.v << " in " << c.s << ".." << c.e;
    }
}

TEST(PtzMap, WithoutACurveTheTargetIsTheWindowsForEveryZoom)
{
    // The windows include equal ends, a reversed window and the narrowest ones. v runs one past
    // each end of 1..9999, so the clamping is covered too.
    const std::pair<int, int> windows[] = {{880, 2900},  {1, 9999}, {1000, 2000}, {2000, 2000},
                                           {5000, 2900}, {1, 2},    {9998, 9999}};
    for (auto [s, e] : windows) {
        for (int v = -1; v <= 10001; v++) {
            // ASSERT stops at the first mismatch instead of reporting thousands of them.
            ASSERT_EQ(ptz_target_zoom(v, s, e, {}), ptz_map_zoom(v, s, e))
                << v << " in " << s << ".." << e;
        }
    }
}

TEST(PtzMap, WithACurveTheTargetIsTheCurvesWhateverTheWindow)
{
    // The points are (visual zoom, thermal zoom) pairs over 880..2900.
    const std::vector<CurvePoint> curve = {{880, 1}, {1500, 2100}, {2100, 5200}, {2900, 9999}};
    for (int v = 1; v <= 9999; v++) {
        // Both windows, one narrow and one reversed, are ignored once a curve is set.
        ASSERT_EQ(ptz_target_zoom(v, 1000, 2000, curve), curve_map(curve, v)) << v;
        ASSERT_EQ(ptz_target_zoom(v, 5000, 2900, curve), curve_map(curve, v)) << v;
    }
    // Both values agree with straight-line interpolation between neighbours: 1 + 320/620 × 2099 =
    // 1084.35 gives 1084, and 5200 + 400/800 × 4799 = 7599.5 gives 7600.
    EXPECT_EQ(ptz_target_zoom(1200, 880, 2900, curve), 1084);
    EXPECT_EQ(ptz_target_zoom(2500, 880, 2900, curve), 7600);
}

/* ---- Parser ---- */

struct ParseCase {
    const char *what;
    // Channel 1 expects the seven visual keys pan, tilt, zoom, focus, brightness, autofocus,
    // autoiris. Channel 2 expects the five thermal keys pan, tilt, zoom, iris, focus.
    int channel;
    std::string body;
    // The number of fields read, as a scanf return counts them. Reading stops at the first key or
    // value that does not match.
    int count;
    int zoom;
};

TEST(PtzParse, RepliesMatchScanfStyle)
{
    const std::string v1 = "pan=1.5\ntilt=-2.25\nzoom=1234\nfocus=10\nbrightness=20\nautofocus=on\n"
                           "autoiris=off\n";
    const std::string t2 = "pan=0.000000\ntilt=1e1\nzoom=4321\niris=3\nfocus=9\n";
    // The counts follow the key order. A reordered reply stops after pan (1). A visual reply read
    // as thermal stops at focus where iris is expected (3). A zoom that is not a number stops at
    // 2, with zoom left unread.
    const ParseCase cases[] = {
        {"visual reply", 1, v1, 7, 1234},
        {"thermal reply", 2, t2, 5, 4321},
        {"CR LF line ends, blank lines and spaces", 1,
         "pan=1.5 \r\n tilt=-2\r\n\r\nzoom=77\r\nfocus=1\r\nbrightness=2\r\nautofocus=on\r\n"
         "autoiris=off\r\n",
         7, 77},
        {"no line breaks at all", 2, "pan=1 tilt=2 zoom=5 iris=1 focus=1", 5, 5},
        {"space after the equals sign", 2, "pan= 1\ntilt= 2\nzoom= 6\niris= 1\nfocus= 1", 5, 6},
        {"vertical tabs and form feeds are white space", 2,
         "pan=1\v\ftilt=2\f\nzoom=\v8\v\niris=1\ffocus=1", 5, 8},
        {"stops after the zoom line", 1, "pan=1\ntilt=2\nzoom=77\n", 3, 77},
        {"keys in another order", 1,
         "pan=1\nzoom=77\ntilt=2\nfocus=1\nbrightness=2\nautofocus=on\nautoiris=on", 1, -1},
        {"empty", 1, "", 0, -1},
        {"white space before pan", 1, " " + v1, 0, -1},
        {"key case differs", 2, "Pan=1\ntilt=2\nzoom=3\niris=1\nfocus=1", 0, -1},
        {"zoom not a number", 2, "pan=1\ntilt=2\nzoom=abc\niris=1\nfocus=1", 2, -1},
        {"signed zoom", 2, "pan=1\ntilt=2\nzoom=-5\niris=1\nfocus=1", 5, -5},
        {"visual reply read as thermal", 2, v1, 3, 1234},
        {"error page", 1, "<html><body>401 Unauthorized</body></html>", 0, -1},
        {"text after the last field is ignored", 1, v1 + "extra=1\n", 7, 1234},
        {"very long words", 1,
         "pan=1\ntilt=2\nzoom=9\nfocus=1\nbrightness=2\nautofocus=" + std::string(100000, 'x') +
             "\nautoiris=" + std::string(70000, 'y'),
         7, 9},
        {"word missing at the end", 1,
         "pan=1\ntilt=2\nzoom=9\nfocus=1\nbrightness=2\nautofocus=on\nautoiris=", 6, 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Preset to -1, so a zoom the parser never reached shows as -1.
        int zoom = -1;
        EXPECT_EQ(ptz_parse_position(c.channel, c.body, &zoom), c.count);
        EXPECT_EQ(zoom, c.zoom);
    }
}

/* ---- Tick against the simulated camera ---- */

class PtzSync : public VcamSuite
{
  protected:
    // The simulated camera is started once for the whole suite, with the same credentials SetUp
    // gives the module.
    static void SetUpTestSuite() { camera_start({"operator", "pw-for-tests", false}); }

    // The camera and the module keep their state from one test to the next. Every test therefore
    // starts from no fault, no waits, a fresh fault episode, the suite's credentials, the
    // 880..2900 window and no curve.
    void SetUp() override
    {
        vcam_set_fault(cam.get(), VCAM_FAULT_NONE);
        ptz_forget_waits();
        ptz_status_forget_episode(); // each test's log tells its own faults
        ptz_set_username("operator");
        ptz_set_password("pw-for-tests");
        ptz_set_zoom_endpoints(880, 2900);
        ptz_set_zoom_curve({});
    }

    /* Cameras at (vis, therm), first readings taken, request log empty. */
    void start_at(int vis, int therm)
    {
        vcam_set_zoom(cam.get(), 1, vis);
        vcam_set_zoom(cam.get(), 2, therm);
        // ptz_init takes the first readings into the cache. The request log is cleared afterwards,
        // so each test sees only its own requests.
        ptz_init();
        vcam_clear_requests(cam.get());
    }

    static std::vector<std::string> queries()
    {
        std::vector<std::string> q;
        for (const auto &r : vcam_requests(cam.get()))
            q.push_back(r.query);
        return q;
    }

    // The module's cached (visual, thermal) zooms, with -1 where no reading has been taken.
    static std::pair<int, int> cache()
    {
        int v, t;
        ptz_get_cache(&v, &t);
        return {v, t};
    }
};

/* The log in a fault that lasts, and in one that comes and goes, with the reminder every 1 s and
 * the episode's end after 3 s instead of 10 minutes each: the opening lines once, a reminder per
 * interval with its count, one recovery line, and a relapse within the episode counted, not
 * logged. */
TEST_F(PtzSync, AFaultThatLastsLogsAFewLinesAndReminders)
{
    // The intervals are restored in the destructor, so an assertion that returns early still puts
    // back the usual intervals through (0, 0).
    struct Intervals { // the usual ones again, whatever the test's end
        Intervals() { ptz_status_set_log_intervals(G_USEC_PER_SEC, 3 * G_USEC_PER_SEC); }
        ~Intervals() { ptz_status_set_log_intervals(0, 0); }
    } intervals;
    vcam_set_zoom(cam.get(), 1, 1000);
    vcam_set_zoom(cam.get(), 2, 200);
    ptz_init();
    // Calls each(i) and then one tick every 50 ms or so, for s seconds. 2.6 s is about 52 ticks.
    auto for_seconds = [](double s, auto each) {
        auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(s));
        for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
            each(i);
            ptz_zoom_sync();
            std::this_thread::sleep_for(50ms);
        }
    };
    testing::internal::CaptureStderr();
    vcam_set_fault(cam.get(), VCAM_FAULT_GARBAGE);
    // With a reminder every second, 2.6 s of garbage gives two reminders, both "after 0 min" since
    // less than a minute has passed.
    for_seconds(2.6, [](int) {});
    vcam_set_fault(cam.get(), VCAM_FAULT_NONE);
    // One healthy tick ends the lasting fault and writes the recovery line.
    ptz_zoom_sync();
    std::string lasting = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(lasting, "Failed to parse PTZ position"), 1u) << lasting;
    EXPECT_EQ(count_of(lasting, "PTZ interface reply not understood"), 1u) << lasting;
    EXPECT_EQ(count_of(lasting, "PTZ interface still fails (unparsable) after 0 min: "), 2u)
        << lasting;
    EXPECT_EQ(count_of(lasting, "PTZ interface answers again after "), 1u) << lasting;
    // Five lines in all: the two opening lines, two reminders and one recovery.
    EXPECT_EQ(count_of(lasting, "\n"), 5u) << lasting;

    // Comes and goes within the episode: no opening lines, no recovery lines; reminders that
    // count it, the last one said while it answers.
    testing::internal::CaptureStderr();
    // Garbage on even ticks only, so failures and answers alternate within one episode.
    for_seconds(2.6, [](int i) {
        vcam_set_fault(cam.get(), i % 2 == 0 ? VCAM_FAULT_GARBAGE : VCAM_FAULT_NONE);
    });
    vcam_set_fault(cam.get(), VCAM_FAULT_NONE);
    // 1.2 s of answers lets a reminder fall while the interface answers, which is the "answers,
    // but" line checked below.
    for_seconds(1.2, [](int) {});
    std::string flapping = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(flapping, "Failed to parse PTZ position"), 0u) << flapping;
    EXPECT_EQ(count_of(flapping, "PTZ interface reply not understood"), 0u) << flapping;
    EXPECT_EQ(count_of(flapping, "PTZ interface answers again after "), 0u) << flapping;
    EXPECT_GE(count_of(flapping, "PTZ interface still fails (unparsable)") +
                  count_of(flapping, " failed in the last 0 min"),
              2u)
        << flapping;
    EXPECT_NE(flapping.find("PTZ interface answers, but "), std::string::npos) << flapping;

    // 3 s without a failure end the episode: the next fault is told afresh.
    for_seconds(3.2, [](int) {});
    testing::internal::CaptureStderr();
    vcam_set_fault(cam.get(), VCAM_FAULT_GARBAGE);
    ptz_zoom_sync();
    std::string afresh = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(afresh, "Failed to parse PTZ position"), 1u) << afresh;
    EXPECT_EQ(count_of(afresh, "PTZ interface reply not understood"), 1u) << afresh;
}

// Position readings for channel 1 (visual) and channel 2 (thermal). A tick always starts with
// these two.
const std::string Q1 = "query=position&camera=1";
const std::string Q2 = "query=position&camera=2";

TEST_F(PtzSync, VisualChangeCommandsTheMappedThermalZoom)
{
    start_at(1000, 200);
    vcam_set_zoom(cam.get(), 1, 1570);
    guint before = vcam_thermal_commands(cam.get());
    ptz_zoom_sync();
    // A changed visual zoom costs a fresh thermal reading and then the command. 1570 in 880..2900
    // maps to 3415.
    EXPECT_EQ(queries(), (std::vector<std::string>{Q1, Q2, Q2, "zoom=3415&camera=2"}));
    EXPECT_EQ(vcam_thermal_commands(cam.get()), before + 1);
    EXPECT_EQ(vcam_zoom(cam.get(), 2), 3415);
    // The thermal cache keeps the 200 read just before the command, not the commanded 3415.
    EXPECT_EQ(cache(), std::make_pair(1570, 200)); // the fresh reading, taken before the command
}

TEST_F(PtzSync, UnchangedVisualZoomSendsNothing)
{
    start_at(1570, 200); // thermal far from its target
    ptz_zoom_sync();
    ptz_zoom_sync();
    // The tick acts only on a change of the visual zoom. A thermal zoom far from its target is
    // left alone while the visual zoom stands.
    EXPECT_EQ(queries(), (std::vector<std::string>{Q1, Q2, Q1, Q2}));
    EXPECT_EQ(vcam_zoom(cam.get(), 2), 200);
    EXPECT_EQ(cache(), std::make_pair(1570, 200));
}

TEST_F(PtzSync, ThermalAlreadyAtTargetSendsNothing)
{
    start_at(1000, 3415);
    vcam_set_zoom(cam.get(), 1, 1570);
    ptz_zoom_sync();
    // The fresh thermal reading already shows the target, so no command follows.
    EXPECT_EQ(queries(), (std::vector<std::string>{Q1, Q2, Q2}));
    EXPECT_EQ(cache(), std::make_pair(1570, 3415));
}

struct RetryCase {
    const char *what;
    // With 2, the tick's two readings pass and the fresh thermal reading fails. With 3, the
    // command itself fails.
    guint good_requests; // answered before the fault applies
    VcamFault fault;
    std::vector<std::string> failed_tick;
};

TEST_F(PtzSync, FailedThermalReadingOrCommandIsRetriedUntilAccepted)
{
    // 1890 in 880..2900 maps to 5000.
    const std::string cmd = "zoom=5000&camera=2";
    const RetryCase cases[] = {
        {"fresh thermal reading unparsable", 2, VCAM_FAULT_EMPTY, {Q1, Q2, Q2}},
        {"command answered 503", 3, VCAM_FAULT_UNAVAILABLE, {Q1, Q2, Q2, cmd}},
        {"command answered 401", 3, VCAM_FAULT_UNAUTHORIZED, {Q1, Q2, Q2, cmd}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ptz_status_forget_episode(); // each case a fault of its own
        start_at(1000, 200);
        vcam_set_zoom(cam.get(), 1, 1890);
        vcam_set_fault_after(cam.get(), c.good_requests, c.fault);
        testing::internal::CaptureStderr();
        ptz_zoom_sync();
        ptz_zoom_sync(); // still failing: one command a tick at most
        testing::internal::GetCapturedStderr();
        auto sent = queries();
        ASSERT_GE(sent.size(), c.failed_tick.size());
        EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + c.failed_tick.size()),
                  c.failed_tick);
        // At most one command per tick, so two ticks send two at most.
        EXPECT_LE(count_of(testing::PrintToString(sent), "zoom="), 2u);
        // The visual cache stays at 1000 until a command is accepted, so the next tick sees the
        // change again and retries.
        EXPECT_EQ(cache().first, 1000) << "not yet taken into account";
        EXPECT_EQ(vcam_zoom(cam.get(), 2), 200);

        // The interface recovers; the visual zoom has not moved since. A client refused once
        // answers the next challenge a request late, hence two ticks.
        vcam_set_fault(cam.get(), VCAM_FAULT_NONE);
        // Waits left by the failures are forgotten, and the log is cleared so that only the
        // recovery's requests are counted.
        ptz_forget_waits();
        vcam_clear_requests(cam.get());
        testing::internal::CaptureStderr();
        ptz_zoom_sync();
        // A second tick only when the first did not land, as in the 401 case.
        if (vcam_zoom(cam.get(), 2) != 5000)
            ptz_zoom_sync();
        std::string err = testing::internal::GetCapturedStderr();
        // The command is sent exactly once over the recovery.
        EXPECT_EQ(count_of(testing::PrintToString(queries()), cmd), 1u);
        EXPECT_EQ(vcam_zoom(cam.get(), 2), 5000);
        EXPECT_EQ(cache(), std::make_pair(1890, 200));
        EXPECT_NE(err.find("PTZ interface answers again after"), std::string::npos) << err;

        // Accepted: not sent again while the visual zoom stays, even off target.
        vcam_set_zoom(cam.get(), 2, 4000);
        vcam_clear_requests(cam.get());
        ptz_zoom_sync();
        EXPECT_EQ(queries(), (std::vector<std::string>{Q1, Q2}));
    }
}

TEST_F(PtzSync, FailedFirstReadingsOnlyResynchronise)
{
    vcam_set_zoom(cam.get(), 1, 1000);
    vcam_set_zoom(cam.get(), 2, 200);
    vcam_set_fault(cam.get(), VCAM_FAULT_EMPTY);
    testing::internal::CaptureStderr();
    ptz_init();
    std::string err = testing::internal::GetCapturedStderr();
    // Both first readings failed, so the cache holds -1 for each.
    EXPECT_NE(err.find("Initializing PTZ library. Visual Zoom: -1, Thermal Zoom: -1"),
              std::string::npos);
    // Both queries failed, one episode of a fault: its line once.
    EXPECT_EQ(count_of(err, "Failed to parse PTZ position"), 1u);

    vcam_set_fault(cam.get(), VCAM_FAULT_NONE);
    vcam_set_zoom(cam.get(), 1, 1570);
    vcam_clear_requests(cam.get());
    ptz_zoom_sync();
    // After failed first readings, the next good readings only fill the cache. Visual 1570 is not
    // taken as a change, and no command is sent.
    EXPECT_EQ(queries(), (std::vector<std::string>{Q1, Q2}));
    EXPECT_EQ(cache(), std::make_pair(1570, 200));
    EXPECT_EQ(vcam_zoom(cam.get(), 2), 200);
}

TEST_F(PtzSync, InvalidReadingEndsTheTickAndKeepsTheCache)
{
    start_at(1000, 200);
    vcam_set_zoom(cam.get(), 1, 1570);
    // The first request (visual) is answered and the second (thermal) gets garbage.
    vcam_set_fault_after(cam.get(), 1, VCAM_FAULT_GARBAGE); // thermal reading fails
    testing::internal::CaptureStderr();
    ptz_zoom_sync();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(queries(), (std::vector<std::string>{Q1, Q2}));
    // The tick ends at the failed reading. Nothing is cached, so the visual change is still
    // pending for the next tick.
    EXPECT_EQ(cache(), std::make_pair(1000, 200));
    EXPECT_EQ(vcam_zoom(cam.get(), 2), 200);
}

TEST_F(PtzSync, NewWindowAppliesAtTheNextChange)
{
    start_at(1000, 200);
    // Set after ptz_init. 1500 in 1000..2000 maps to 5000, so the new window governs the next
    // change.
    ptz_set_zoom_endpoints(1000, 2000);
    vcam_set_zoom(cam.get(), 1, 1500);
    ptz_zoom_sync();
    EXPECT_EQ(vcam_zoom(cam.get(), 2), 5000);
}

TEST_F(PtzSync, ACurveAppliesAtTheNextChangeAndLeavesAHandMovedThermalAlone)
{
    const std::vector<CurvePoint> curve = {{880, 1}, {1500, 2100}, {2100, 5200}, {2900, 9999}};
    start_at(1000, 200);
    testing::internal::CaptureStderr();
    ptz_set_zoom_curve(curve);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Got new zoom curve: 880:1,1500:2100,2100:5200,2900:9999"),
              std::string::npos)
        << err;
    // Setting a curve alone sends no command. Only a visual change does.
    ptz_zoom_sync(); // the visual zoom stands: nothing is sent
    EXPECT_EQ(queries(), (std::vector<std::string>{Q1, Q2}));

    vcam_set_zoom(cam.get(), 1, 1200);
    ptz_zoom_sync();
    // 1200 on the curve gives 1084, as in the mapping check above.
    EXPECT_EQ(vcam_zoom(cam.get(), 2), 1084);

    // Calibrating: the thermal zoom moved by hand stays while the visual zoom stands.
    vcam_set_zoom(cam.get(), 2, 1500);
    vcam_clear_requests(cam.get());
    ptz_zoom_sync();
    ptz_zoom_sync();
    // Two readings per tick and no command: the hand-moved 1500 stands.
    EXPECT_EQ(queries(), (std::vector<std::string>{Q1, Q2, Q1, Q2}));
    EXPECT_EQ(vcam_zoom(cam.get(), 2), 1500);

    // Cleared: the window maps the next change.
    testing::internal::CaptureStderr();
    ptz_set_zoom_curve({});
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Zoom curve cleared: the window maps the zoom"), std::string::npos) << err;
    vcam_set_zoom(cam.get(), 1, 1570);
    ptz_zoom_sync();
    // With the curve cleared, 1570 maps through the 880..2900 window to 3415 again.
    EXPECT_EQ(vcam_zoom(cam.get(), 2), 3415);
}

struct FaultCase {
    VcamFault fault;
    // The (visual, thermal) pair ptz_init is expected to cache, with -1 for no reading.
    int vis, therm; // what ptz_init reads
    bool parse_failure_logged;
};

TEST_F(PtzSync, FaultyInterfaceYieldsWhatTheReplyHolds)
{
    const FaultCase cases[] = {
        {VCAM_FAULT_CUT, 1111, 2222, true},      // a whole reply whose zoom converted: read
        {VCAM_FAULT_CRLF, 1111, 2222, false},    // parses in full
        {VCAM_FAULT_REORDERED, -1, -1, true},    // tilt expected where zoom stands
        {VCAM_FAULT_EMPTY, -1, -1, true},        //
        {VCAM_FAULT_GARBAGE, -1, -1, true},      //
        {VCAM_FAULT_UNAUTHORIZED, -1, -1, true}, // the 401 body fails to parse
        {VCAM_FAULT_REFUSED, -1, -1, true},      // no body at all
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(vcam_fault_name(c.fault));
        vcam_set_zoom(cam.get(), 1, 1111);
        vcam_set_zoom(cam.get(), 2, 2222);
        vcam_set_fault(cam.get(), c.fault);
        ptz_forget_waits();
        ptz_status_forget_episode(); // each case a fault of its own
        testing::internal::CaptureStderr();
        ptz_init();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(cache(), std::make_pair(c.vis, c.therm));
        EXPECT_EQ(err.find("Failed to parse PTZ position") != std::string::npos,
                  c.parse_failure_logged);
    }
}

TEST_F(PtzSync, HangingInterfaceTimesOut)
{
    vcam_set_fault(cam.get(), VCAM_FAULT_HANG);
    testing::internal::CaptureStderr();
    // This waits out the client's time-out, so the case is as slow as that time-out.
    ptz_init(); // returns, after the client's time-out, with no readings
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cache(), std::make_pair(-1, -1));
    vcam_set_fault(cam.get(), VCAM_FAULT_NONE);
    // The hang leaves nothing behind: readings work again at once.
    start_at(1000, 200);
    EXPECT_EQ(cache(), std::make_pair(1000, 200)); // and works again afterwards
}

TEST_F(PtzSync, ZoomCommandReplyIsWrittenUpTo64KiB)
{
    start_at(1000, 200);
    vcam_set_zoom(cam.get(), 1, 1890);
    // The fault starts at the fourth request, the command, after Q1, Q2 and the fresh Q2.
    vcam_set_fault_after(cam.get(), 3, VCAM_FAULT_FLOOD); // only the command's reply is 1 MiB long
    testing::internal::CaptureStdout();
    ptz_zoom_sync();
    std::string out = testing::internal::GetCapturedStdout();
    // Of the 1 MiB reply, exactly 64 KiB reaches stdout.
    EXPECT_EQ(out, std::string(64 * 1024, 'x'));
    EXPECT_EQ(cache().first, 1890) << "a 200 is an accepted command, however long";

    // A position reply that long is not read to its end.
    vcam_set_zoom(cam.get(), 1, 1000);
    testing::internal::CaptureStderr();
    // The flood is still on, so the visual reading itself gets the long reply and fails. The
    // visual cache stays at 1890.
    ptz_zoom_sync();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("PTZ interface reply not understood: \"xxxxxxxxxx"), std::string::npos)
        << err;
    EXPECT_EQ(cache().first, 1890);
    // Turned off here as well as in SetUp, so nothing else in this test runs under the flood.
    vcam_set_fault(cam.get(), VCAM_FAULT_NONE);
}

TEST_F(PtzSync, IdleTicksCostTwoExchangesOnOneConnection)
{
    start_at(1500, 200);
    // The first tick may spend extra requests on the authentication challenge. It is kept out of
    // the count.
    ptz_zoom_sync(); // the client has learnt the authentication method by now
    vcam_clear_requests(cam.get());
    for (int i = 0; i < 10; i++)
        ptz_zoom_sync();
    auto log = vcam_requests(cam.get());
    // Ten idle ticks with two readings each, all answered 200.
    ASSERT_EQ(log.size(), 20u);
    for (const auto &r : log) {
        EXPECT_EQ(r.status, 200u) << r.query;
        EXPECT_EQ(r.user, "operator");
        // One client port across every request means one connection was reused throughout.
        EXPECT_EQ(r.client_port, log[0].client_port) << "a new connection was opened";
    }
}

TEST_F(PtzSync, NoCredentialsWithoutUserName)
{
    // With an empty user name no credentials are sent. Every request is answered 401 and nothing
    // is cached.
    ptz_set_username("");
    vcam_set_zoom(cam.get(), 1, 1000);
    vcam_clear_requests(cam.get());
    testing::internal::CaptureStderr();
    ptz_init();
    testing::internal::GetCapturedStderr();
    auto log = vcam_requests(cam.get());
    ASSERT_FALSE(log.empty());
    for (const auto &r : log) {
        EXPECT_EQ(r.user, "");
        EXPECT_EQ(r.status, 401u);
    }
    EXPECT_EQ(cache(), std::make_pair(-1, -1));
}

TEST(PtzSettings, StoredCopiesAndMaskedPasswordLog)
{
    std::string user = "someone";
    ptz_set_username(user.c_str());
    // Changing the caller's buffer must leave the stored name unchanged.
    user[0] = 'X'; // the module keeps its own copy
    EXPECT_STREQ(ptz_get_username(), "someone");

    testing::internal::CaptureStderr();
    ptz_set_password("hunter2");
    ptz_set_password("");
    std::string err = testing::internal::GetCapturedStderr();
    // The password never reaches the log. Only the masked line does.
    EXPECT_EQ(err.find("hunter2"), std::string::npos);
    EXPECT_NE(err.find("Got new PTZ password *****"), std::string::npos);
    EXPECT_STREQ(ptz_get_password(), "");
}
