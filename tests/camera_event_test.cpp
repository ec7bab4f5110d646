/* The camera wrapper's event section over the platform's event library stand-in, checked
 * through the JSON lines the platform writes for each declaration, withdrawal and event. */
#include "camera/camera.h"
#include "helpers.h"
#include "platform/vd_event.h"
#include "platform/vd_testing.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <set>

namespace
{

// Runs f while gtest captures standard output and returns what was printed, so a test can compare
// the wrapper's reports as one exact string.
template <typename F> std::string stdout_of(F f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

/* One key as the platform recorded it, in a form that compares in one line. */
std::string describe(JsonObject *k)
{
    // Renders one recorded key as "key@namespace type=value", with any " nice(...)", " data" and "
    // #tag" parts after it, e.g. "active@- int=0 data"; a null namespace prints as "-".
    std::string s = json_object_get_string_member(k, "key");
    JsonNode *ns = json_object_get_member(k, "namespace");
    s += "@" + std::string(JSON_NODE_HOLDS_NULL(ns) ? "-" : json_node_get_string(ns));
    std::string type = json_object_get_string_member(k, "type");
    s += " " + type + "=";
    // The value is read according to the recorded type, and any type other than int or bool is
    // read as a string; a string key with an empty value therefore renders as "label@- string=
    // data".
    if (type == "int")
        s += std::to_string(json_object_get_int_member(k, "value"));
    else if (type == "bool")
        s += json_object_get_boolean_member(k, "value") ? "true" : "false";
    else
        s += json_object_get_string_member(k, "value");
    // The nice names are appended only when key_nice_name is not null, and value_nice_name is then
    // read along with it.
    JsonNode *kn = json_object_get_member(k, "key_nice_name");
    if (!JSON_NODE_HOLDS_NULL(kn))
        s += " nice(" + std::string(json_node_get_string(kn)) + "|" +
             json_object_get_string_member(k, "value_nice_name") + ")";
    if (json_object_get_boolean_member(k, "data"))
        s += " data";
    // Tags are appended in the order the platform recorded them, so the expected strings fix that
    // order too.
    JsonArray *tags = json_object_get_array_member(k, "tags");
    for (guint i = 0; i < json_array_get_length(tags); i++)
        s += std::string(" #") + json_array_get_string_element(tags, i);
    return s;
}

// One parsed row of events.jsonl; in these tests kind is "declare", "undeclare" or "event", and
// declaration is the id that the row refers to.
struct Line {
    std::string kind;
    guint declaration = 0;
    bool stateless = false;
    std::vector<std::string> keys;     // declared keys (declare) or sent keys (event)
    // On an event row, the keys of the declaration it was sent against; it is compared with the
    // keys of the matching declare row.
    std::vector<std::string> declared; // event: the declaration's keys
    // Stays 0 on rows that have no "time" object, such as declare and undeclare rows.
    gint64 sec = 0;
};

class CameraEvent : public ::testing::Test
{
  protected:
    // Each test gets a fresh directory, so events.jsonl holds only what that test caused.
    TempDir dir;

    void SetUp() override
    {
        // The environment variable and the parameters must be in place before camera_init, because
        // init reads them.
        g_setenv("VD_PLATFORM_DIR", dir.path.c_str(), TRUE);
        write_params(dir.path, params_text());
        camera_init("tandemlens", "VORDA Tandem Lens");
    }
    void TearDown() override { camera_cleanup(); }

    // Rereads the whole file on each call and returns every row written so far, oldest first;
    // tests use back() for the latest row and size() to count rows.
    std::vector<Line> lines()
    {
        std::vector<Line> out;
        std::string text = file_read(dir.file("events.jsonl"));
        g_auto(GStrv) rows = g_strsplit(text.c_str(), "\n", -1);
        for (char **row = rows; *row != nullptr; row++) {
            // Splitting on "\n" leaves an empty string after the final newline, and that string is
            // skipped.
            if (**row == '\0')
                continue;
            g_autoptr(JsonParser) p = json_parser_new();
            EXPECT_TRUE(json_parser_load_from_data(p, *row, -1, nullptr)) << *row;
            JsonObject *o = json_node_get_object(json_parser_get_root(p));
            Line l;
            l.kind = json_object_get_string_member(o, "kind");
            // The id is read as a JSON integer and narrowed to guint to match the platform's
            // declaration ids.
            l.declaration = static_cast<guint>(json_object_get_int_member(o, "declaration"));
            if (json_object_has_member(o, "stateless"))
                l.stateless = json_object_get_boolean_member(o, "stateless");
            // Both arrays go through describe, so whole key lists compare as vectors of strings.
            for (const char *member : {"keys", "declared"}) {
                if (!json_object_has_member(o, member))
                    continue;
                JsonArray *a = json_object_get_array_member(o, member);
                auto &dest = g_str_equal(member, "keys") ? l.keys : l.declared;
                for (guint i = 0; i < json_array_get_length(a); i++)
                    dest.push_back(describe(json_array_get_object_element(a, i)));
            }
            if (json_object_has_member(o, "time"))
                l.sec = json_object_get_int_member(json_object_get_object_member(o, "time"), "sec");
            out.push_back(l);
        }
        return out;
    }
};

// The two keys that open every declaration the wrapper makes; topic1 carries the id and name given
// to camera_init.
const std::vector<std::string> TOPICS = {
    "topic0@tnsvorda string=EdgeModuleHost",
    "topic1@tnsvorda string=tandemlens nice(tandemlens|VORDA Tandem Lens)",
};

} // namespace

// One flags value for camera_event_add, with the statefulness, topic2 tags and active key it
// should produce.
struct FlagCase {
    int flags;
    bool stateless;
    std::string topic2_tags;
    std::string active;
};

TEST_F(CameraEvent, FlagsChooseStateTypeAndTags)
{
    // Flags 1 make the declaration stateful with a bool active key, flags 6 (2|4) add both tags,
    // flags 7 combine the two effects, and flags 0 and 8 give the stateless int default.
    const FlagCase cases[] = {
        {0, true, "", "active@- int=0 data"},
        {1, false, "", "active@- bool=false data"},
        {6, true, " #isApplicationData #isDeprecated", "active@- int=0 data"},
        {8, true, "", "active@- int=0 data"}, // an unknown bit changes nothing
        {7, false, " #isApplicationData #isDeprecated", "active@- bool=false data"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        // Each case gets its own id, so no case replaces an earlier declaration.
        std::string id = "ev" + std::to_string(c.flags);
        ASSERT_EQ(camera_event_add(id.c_str(), "Some event", c.flags, nullptr), 1);
        // Only the newest row is checked, which is the declare row this case just wrote.
        Line l = lines().back();
        EXPECT_EQ(l.kind, "declare");
        EXPECT_EQ(l.stateless, c.stateless);
        std::vector<std::string> want = TOPICS;
        want.push_back("topic2@tnsvorda string=" + id + " nice(" + id + "|Some event)" +
                       c.topic2_tags);
        want.push_back(c.active);
        EXPECT_EQ(l.keys, want);
    }
}

TEST_F(CameraEvent, DataKeyDeclaredAndSent)
{
    // 31 characters is the longest data id accepted; the next test shows 32 being refused.
    const std::string id31(31, 'd');
    ASSERT_EQ(camera_event_add("plain", "Plain", 0, nullptr), 1);
    ASSERT_EQ(camera_event_add("withdata", "With data", 1, "label"), 1);
    // An empty data id still declares a data key, one with an empty name; a null id declares no
    // data key, which is why "plain" has only 4 keys.
    ASSERT_EQ(camera_event_add("emptydata", "Empty data id", 0, ""), 1);
    ASSERT_EQ(camera_event_add("longdata", "Long data id", 0, id31.c_str()), 1);
    auto decl = lines();
    ASSERT_EQ(decl.size(), 4u);
    EXPECT_EQ(decl[0].keys.size(), 4u);
    EXPECT_EQ(decl[1].keys.back(), "label@- string= data");
    EXPECT_EQ(decl[2].keys.back(), "@- string= data"); // a data key with an empty name
    EXPECT_EQ(decl[3].keys.back(), id31 + "@- string= data");

    // Bounds are taken in whole seconds because the rows record seconds and microseconds
    // separately.
    gint64 before = g_get_real_time() / G_USEC_PER_SEC;
    // Without a data key the string argument is dropped, and a stateless event sends the number as
    // an int (5).
    EXPECT_EQ(camera_event_send("plain", 5, "ignored"), 1);
    EXPECT_EQ(camera_event_send("withdata", 1, "hello"), 1);
    // On a stateful event, 1 sends true and 0 sends false; a null string sends no data key.
    EXPECT_EQ(camera_event_send("withdata", 0, nullptr), 1);
    EXPECT_EQ(camera_event_send("emptydata", 2, "ignored"), 1);
    EXPECT_EQ(camera_event_send("longdata", 3, "x"), 1);
    auto all = lines();
    // The 4 declare rows come first, then the 5 event rows in the order they were sent.
    ASSERT_EQ(all.size(), 9u);
    struct Want {
        guint declaration;
        std::vector<std::string> keys;
    } want[] = {
        {decl[0].declaration, {"active@- int=5"}},
        {decl[1].declaration, {"active@- bool=true", "label@- string=hello"}},
        {decl[1].declaration, {"active@- bool=false"}},
        {decl[2].declaration, {"active@- int=2"}},
        {decl[3].declaration, {"active@- int=3", id31 + "@- string=x"}},
    };
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        const Line &l = all[4 + i];
        EXPECT_EQ(l.kind, "event");
        EXPECT_EQ(l.declaration, want[i].declaration);
        EXPECT_EQ(l.keys, want[i].keys);
        // This index relies on the four declarations having consecutive ids, so
        // decl[k].declaration minus decl[0].declaration equals k.
        EXPECT_EQ(l.declared, decl[all[4 + i].declaration - decl[0].declaration].keys);
        EXPECT_GE(l.sec, before);
        EXPECT_LE(l.sec, g_get_real_time() / G_USEC_PER_SEC);
    }
}

TEST_F(CameraEvent, DataIdTooLongIsRefused)
{
    // 32 characters, one more than the limit.
    std::string id32(32, 'd');
    std::string out = stdout_of([&] {
        EXPECT_EQ(camera_event_add("ev", "Event", 0, id32.c_str()), 0);
        EXPECT_EQ(camera_event_send("ev", 1, "x"), 0);
    });
    EXPECT_EQ(out, "Camera: Cannot register event ev (data id longer than 31 characters)\n"
                   "Camera: Cannot send event ev.  Event is not registered\n");
    // Neither the refused add nor the send that follows writes a row.
    EXPECT_TRUE(lines().empty());
}

TEST_F(CameraEvent, AddingAnIdAgainDeclaresTheNewOneBeforeWithdrawingTheEarlier)
{
    ASSERT_EQ(camera_event_add("ev", "First", 0, nullptr), 1);
    // Adding "ev" again writes the new declare row (row 1) before the undeclare of the first (row
    // 2), so at no point is the id left undeclared.
    ASSERT_EQ(camera_event_add("ev", "Second", 1, nullptr), 1);
    ASSERT_EQ(camera_event_add("other", "Other", 0, nullptr), 1);
    EXPECT_EQ(camera_event_send("ev", 1, nullptr), 1);
    // Cleanup runs inside the test so its undeclare rows can be read; the camera_init at the end
    // gives TearDown something to clean up.
    camera_cleanup();
    auto all = lines();
    // 3 declares, 1 undeclare of the replaced one, 1 event and 2 undeclares at cleanup make 7
    // rows.
    ASSERT_EQ(all.size(), 7u);
    guint first = all[0].declaration;
    EXPECT_EQ(all[1].kind, "declare");
    EXPECT_EQ(all[2].kind, "undeclare");
    EXPECT_EQ(all[2].declaration, first) << "withdrawn once the new declaration stands";
    guint second = all[1].declaration, other = all[3].declaration;
    EXPECT_NE(first, second);
    EXPECT_EQ(all[4].kind, "event");
    EXPECT_EQ(all[4].declaration, second);
    EXPECT_EQ(all[4].keys, std::vector<std::string>{"active@- bool=true"});
    // Every declaration is withdrawn exactly once; none outlives the teardown.
    std::multiset<guint> withdrawn{first};
    for (size_t i = 5; i < all.size(); i++) {
        EXPECT_EQ(all[i].kind, "undeclare");
        withdrawn.insert(all[i].declaration);
    }
    EXPECT_EQ(withdrawn, (std::multiset<guint>{first, second, other}));
    camera_init("tandemlens", "VORDA Tandem Lens"); // for TearDown
}

TEST_F(CameraEvent, ARefusedNewDeclarationLeavesTheEarlierInForce)
{
    ASSERT_EQ(camera_event_add("ev", "First", 0, nullptr), 1);
    guint first = lines().back().declaration;
    std::string out = stdout_of([] {
        // Arms one failure of the next declare, so only the replacement fails.
        vd_event_testing_fail(VD_EVENT_FAIL_DECLARE, 1);
        EXPECT_EQ(camera_event_add("ev", "Second", 1, nullptr), 0);
    });
    EXPECT_EQ(out, "Camera: Cannot declare event ev (internal error)\n");
    // Still one row: the failed replacement wrote nothing and did not undeclare the first.
    ASSERT_EQ(lines().size(), 1u) << "the earlier declaration was withdrawn";
    EXPECT_EQ(camera_event_send("ev", 1, nullptr), 1);
    auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].kind, "event");
    EXPECT_EQ(all[1].declaration, first);
}

TEST_F(CameraEvent, TimeStampsHold64BitsPast2038)
{
    // Drives the event library directly, without going through the wrapper.
    VDEventHandler *h = vd_event_handler_new();
    guint id = 0;
    VDEventKeyValueSet *set = vd_event_key_value_set_new();
    gint active = 1;
    ASSERT_TRUE(vd_event_key_value_set_add_key_value(set, "active", nullptr, &active,
                                                     VD_VALUE_TYPE_INT, nullptr));
    ASSERT_TRUE(vd_event_handler_declare(h, set, TRUE, &id, nullptr, nullptr, nullptr));
    // 4102444800 is greater than 2^31 = 2147483648, so the value cannot pass through a 32-bit
    // seconds count unchanged.
    constexpr gint64 YEAR_2100 = G_GINT64_CONSTANT(4102444800); // past 2^31 seconds
    // The timestamp is given in microseconds; the row must split it into sec 4102444800 and usec
    // 5.
    VDEvent *event = vd_event_new(set, YEAR_2100 * G_USEC_PER_SEC + 5);
    EXPECT_TRUE(vd_event_handler_send_event(h, id, event, nullptr));
    vd_event_free(event);
    vd_event_key_value_set_free(set);
    vd_event_handler_free(h);
    std::string text = file_read(dir.file("events.jsonl"));
    EXPECT_NE(text.find("\"time\":{\"sec\":4102444800,\"usec\":5}"), std::string::npos) << text;
}

TEST_F(CameraEvent, FailuresReportAndKeepWhatSurvives)
{
    std::string out = stdout_of([] {
        // A send for an id that was never added is refused with the "not registered" report.
        EXPECT_EQ(camera_event_send("nope", 1, nullptr), 0);
        vd_event_testing_fail(VD_EVENT_FAIL_DECLARE, 1);
        EXPECT_EQ(camera_event_add("refused", "Refused", 0, nullptr), 0);
        EXPECT_EQ(camera_event_send("refused", 1, nullptr), 0);
    });
    EXPECT_EQ(out, "Camera: Cannot send event nope.  Event is not registered\n"
                   "Camera: Cannot declare event refused (internal error)\n"
                   "Camera: Cannot send event refused.  Event is not registered\n");
    // None of the three refusals writes a row.
    EXPECT_TRUE(lines().empty());

    ASSERT_EQ(camera_event_add("ev", "Event", 0, "label"), 1);
    guint id = lines().back().declaration;
    out = stdout_of([] {
        // A failure while the data key is being filled makes the send report an internal error; a
        // failure of the send itself makes it report the declaration id.
        vd_event_testing_fail(VD_EVENT_FAIL_ADD_KEY_VALUE, 1);
        EXPECT_EQ(camera_event_send("ev", 1, "x"), 0);
        vd_event_testing_fail(VD_EVENT_FAIL_SEND, 1);
        EXPECT_EQ(camera_event_send("ev", 2, "y"), 0);
    });
    EXPECT_EQ(out, "Camera: Could not send event ev.  Internal error\n"
                   "Camera: Could not send event ev (id " +
                       std::to_string(id) + ")\n");
    // Only the declare row exists, so neither failed send reached the platform.
    EXPECT_EQ(lines().size(), 1u) << "nothing was sent";
    // The event is still declared and sends again.
    EXPECT_EQ(camera_event_send("ev", 3, "z"), 1);
    EXPECT_EQ(lines().back().keys,
              (std::vector<std::string>{"active@- int=3", "label@- string=z"}));
}

// Uses no fixture, so the first check runs before any camera_init.
TEST(CameraEventLifecycle, OutsideInitAndCleanupNothingIsDeclaredOrSent)
{
    TempDir dir;
    g_setenv("VD_PLATFORM_DIR", dir.path.c_str(), TRUE);
    write_params(dir.path, params_text());
    auto check = [] {
        std::string out = stdout_of([] {
            EXPECT_EQ(camera_event_add("ev-id", "Event name", 0, nullptr), 0);
            EXPECT_EQ(camera_event_send("ev-id", 1, nullptr), 0);
        });
        EXPECT_EQ(out, "Camera: Cannot register event Event name (handler not initialized)\n"
                       "Camera: Cannot send event ev-id. Handler is not initialized\n");
    };
    check();
    camera_init("tandemlens", "VORDA Tandem Lens");
    // After cleanup, add and send are refused exactly as they were before init.
    camera_cleanup(); // with an empty table: releases the handler only
    check();
    // Nothing in the whole sequence reached the platform's event log.
    EXPECT_EQ(file_read(dir.file("events.jsonl")), "");
}

/* Every refusal of the event library comes with its reason: a caller that checks the result
 * finds an error to report. */
TEST(EventLibrary, ARefusedTagComesWithAnError)
{
    VDEventKeyValueSet *set = vd_event_key_value_set_new();
    int active = 0;
    ASSERT_TRUE(vd_event_key_value_set_add_key_value(set, "k", nullptr, &active, VD_VALUE_TYPE_INT,
                                                     nullptr));
    GError *error = nullptr;
    // A null tag is refused, and the error is set.
    EXPECT_FALSE(vd_event_key_value_set_mark_as_user_defined(set, "k", nullptr, nullptr, &error));
    ASSERT_NE(error, nullptr);
    g_clear_error(&error);
    // Marking a key that is not in the set is refused with an error as well.
    EXPECT_FALSE(
        vd_event_key_value_set_mark_as_user_defined(set, "missing", nullptr, "tag", &error));
    EXPECT_NE(error, nullptr);
    g_clear_error(&error);
    vd_event_key_value_set_free(set);
}
