/* The real program against the simulated camera behaving as a camera's CGI server does: one
 * table of server behaviours (vcam's fault modes, a wrong password, an account locked by
 * another client) against what the program shows for each: its state and cause, the lines that
 * name the fault, the 401s and commands that reach the camera, its connections. Each case is a
 * test of its own, against a camera and a program of its own that start healthy and ok; each
 * ends with the camera healthy again, the program back to ok, and the program stopping cleanly.
 */
#include "helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

namespace
{

const std::string RECOVERED = "PTZ interface answers again after ";
const std::string REFUSES =
    "PTZ interface refuses user \"operator\" (HTTP 401), or the camera has locked the account "
    "after repeated refusals: check PTZUsername and PTZPassword. Next try in 10 s; a camera may "
    "keep an account locked for minutes\n";
const std::string POSITION = "/vorda-cgi/com/ptz.cgi?query=position&camera=1";

struct Behaviour {
    const char *name;
    const char *fault;   // vcam's fault with its parameter, as /vcam/fault takes them
    bool wrong_password; // the program's account has a wrong password meanwhile
    bool locked_first;   // another client locks the account with 5 wrong passwords first
    bool move;           // the visual zoom moves: a thermal command is due
    int watch_ticks;     // the ticks the behaviour is watched for once it has shown, or
    int watch_ms;        // a time window instead, where what is counted follows the clock
    // What the program shows.
    const char *state;   // at the end of the watch; nullptr: not checked (it may alternate)
    const char *cause;   // with it
    std::string line;    // the line that names the fault ("" for none)
    int lines;           // how often `line` is logged (-1: at least once); with "" for none,
                         // 0 means no line about the interface at all
    bool retry;          // the status shows when the next try is due
    int max_401;         // 401s reaching the camera at most (-1: not checked)
    int min_401;         // and at least
    int commands;        // thermal commands the camera received (-1: not checked)
    int max_connections; // distinct client connections seen (-1: not checked)
    int min_connections; // and at least
    double min_gap_s;    // no request sooner than this after the first one failed (0: none)
};

/* Failures name the case, not its bytes. */
void PrintTo(const Behaviour &b, std::ostream *os)
{
    *os << b.name;
}

/* The visual zoom the program starts on, and where a case that moves it moves it to. */
constexpr int VISUAL_START = 1000;
constexpr int VISUAL_MOVED = 1200;

class CameraLike : public CameraTest, public ::testing::WithParamInterface<Behaviour>
{
  protected:
    ChildPtr app;

    HttpReply control(const std::string &path_and_query)
    {
        return http_get("http://127.0.0.1" + path_and_query, PTZ_USER, PTZ_PASS);
    }
    /* A camera restarting refuses its API for a moment too. */
    HttpReply control_until_up(const std::string &path_and_query)
    {
        auto end = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            HttpReply r = control(path_and_query);
            if (r.status != 0 || std::chrono::steady_clock::now() >= end)
                return r;
            std::this_thread::sleep_for(50ms);
        }
    }
    int state_number(const std::string &name)
    {
        std::string state = control_until_up("/vcam/state").body;
        size_t at = state.find("\"" + name + "\":");
        return at == std::string::npos ? -1 : atoi(state.c_str() + at + name.size() + 3);
    }
    /* The request log as JSON, one object a request. */
    std::vector<std::string> requests()
    {
        std::string body = control_until_up("/vcam/requests").body;
        std::vector<std::string> rows;
        for (size_t at = body.find('{'); at != std::string::npos; at = body.find('{', at + 1))
            rows.push_back(body.substr(at, body.find('}', at) - at + 1));
        // The control's own requests go elsewhere; only the PTZ interface's are logged.
        return rows;
    }
    static long long field(const std::string &row, const std::string &name)
    {
        size_t at = row.find("\"" + name + "\":");
        return at == std::string::npos ? -1 : atoll(row.c_str() + at + name.size() + 3);
    }
    void set_password(const std::string &password)
    {
        write_params(dir.path, params_text("880", "2900", PTZ_USER, password));
    }
    /* Five refused logins at once, as another client would make them. */
    void lock_account()
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < 5; i++)
            threads.emplace_back([] { http_get("http://127.0.0.1" + POSITION, PTZ_USER, "x"); });
        for (auto &t : threads)
            t.join();
        ASSERT_EQ(http_get("http://127.0.0.1" + POSITION, PTZ_USER, PTZ_PASS).status, 401)
            << "the account did not lock";
    }
    /* The first failed request in the log, and the one after it. */
    static size_t first_failed(const std::vector<std::string> &rows)
    {
        size_t i = 0;
        while (i < rows.size() && field(rows[i], "status") < 300)
            i++;
        return i;
    }
    void begin(const Behaviour &b);
    void wait_shown(const Behaviour &b, size_t from, int commands_before);
    void wait_gap(const Behaviour &b);
    void check_shown(const Behaviour &b, const std::string &seen, const std::string &out,
                     int commands_before);
    void check_recovers(const Behaviour &b, size_t from);
    void run(const Behaviour &b);
};

/* Sets the camera up to behave as `b` says, and moves the visual zoom when a command is due. */
void CameraLike::begin(const Behaviour &b)
{
    ASSERT_EQ(control("/vcam/requests?clear=1").status, 200);
    if (b.locked_first) {
        ASSERT_EQ(control(std::string("/vcam/fault?mode=") + b.fault).status, 200);
        lock_account();
        ASSERT_EQ(control("/vcam/requests?clear=1").status, 200);
    }
    if (b.wrong_password)
        set_password("not-the-password");
    if (!b.locked_first) {
        ASSERT_EQ(control(std::string("/vcam/fault?mode=") + b.fault).status, 200);
    }
    if (b.move) {
        ASSERT_EQ(
            control_until_up("/vcam/zoom?camera=1&instant=1&zoom=" + std::to_string(VISUAL_MOVED))
                .status,
            200);
    }
}

/* Waits until the behaviour shows: its line, the command that follows the move, or nothing. */
void CameraLike::wait_shown(const Behaviour &b, size_t from, int commands_before)
{
    if (!b.line.empty()) {
        ASSERT_NE(child_wait_for(app.get(), b.line, 25s, from), std::string::npos)
            << child_output(app.get()).substr(from);
    } else if (b.commands > 0) {
        auto end = std::chrono::steady_clock::now() + 30s;
        while (state_number("thermal_commands") - commands_before < b.commands &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(100ms);
    }
}

/* With a gap to measure, waits until a request follows the first failed one. */
void CameraLike::wait_gap(const Behaviour &b)
{
    if (b.min_gap_s > 0) {
        auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int>(b.min_gap_s * 2000));
        for (auto rows = requests(); first_failed(rows) + 1 >= rows.size(); rows = requests()) {
            if (std::chrono::steady_clock::now() >= end)
                break;
            std::this_thread::sleep_for(100ms);
        }
    }
}

/* What the program shows at the end of the watch, and what reached the camera meanwhile. */
void CameraLike::check_shown(const Behaviour &b, const std::string &seen, const std::string &out,
                             int commands_before)
{
    std::string body = status().body;
    auto log = requests();
    if (b.state != nullptr) {
        EXPECT_NE(body.find(std::string("<link state='") + b.state + "' cause='" + b.cause + "'"),
                  std::string::npos)
            << body;
    }
    bool retry =
        seen.find(" retry='") != std::string::npos || body.find(" retry='") != std::string::npos;
    EXPECT_EQ(retry, b.retry) << seen << "\n" << body;
    if (b.line.empty() && b.lines == 0) {
        EXPECT_EQ(out.find("PTZ interface"), std::string::npos) << out;
    } else if (b.lines >= 0) {
        EXPECT_EQ(count_of(out, b.line), static_cast<size_t>(b.lines)) << out;
    }
    size_t refused = 0;
    std::set<long long> connections;
    for (const auto &row : log) {
        refused += field(row, "status") == 401;
        connections.insert(field(row, "client_port"));
    }
    if (b.max_401 >= 0) {
        EXPECT_LE(refused, static_cast<size_t>(b.max_401));
    }
    EXPECT_GE(refused, static_cast<size_t>(b.min_401));
    if (b.commands >= 0) {
        EXPECT_EQ(state_number("thermal_commands") - commands_before, b.commands);
    }
    if (b.max_connections >= 0) {
        EXPECT_LE(connections.size(), static_cast<size_t>(b.max_connections));
    }
    EXPECT_GE(connections.size(), static_cast<size_t>(b.min_connections));
    if (b.min_gap_s > 0) {
        size_t i = first_failed(log);
        ASSERT_LT(i + 1, log.size()) << "no request after the first refused one";
        // From arrival to arrival: the refused request's entry is made once it is answered, which
        // may be a little after the program has its reply and starts counting.
        double gap =
            static_cast<double>(field(log[i + 1], "arrived_us") - field(log[i], "arrived_us")) /
            1e6;
        printf("%s: the next request %.2f s after the first refused one\n", b.name, gap);
        EXPECT_GE(gap, b.min_gap_s) << "asked again before the camera's Retry-After";
    }
    printf("%s: %zu requests, %zu refused logins, %zu connections\n", b.name, log.size(), refused,
           connections.size());
}

/* The camera healthy again: the program is ok, and says so once if it said anything. */
void CameraLike::check_recovers(const Behaviour &b, size_t from)
{
    set_password(PTZ_PASS);
    ASSERT_EQ(control_until_up("/vcam/fault?mode=none").status, 200);
    ASSERT_NE(status_until("state='ok'", 20s).find("state='ok'"), std::string::npos)
        << child_output(app.get()).substr(from);
    std::string out = child_output(app.get()).substr(from);
    size_t named = count_of(out, "PTZ interface ") - count_of(out, RECOVERED);
    if (named > 0) {
        // The status turns ok before the line is logged, and the line comes through a pipe.
        child_wait_for(app.get(), RECOVERED, 5s, from);
        out = child_output(app.get()).substr(from);
    }
    if (b.lines >= 0) { // a fault that comes and goes (-1) gives a line each time
        EXPECT_EQ(count_of(out, RECOVERED), named > 0 ? 1u : 0u) << out;
    }
}

void CameraLike::run(const Behaviour &b)
{
    auto began = std::chrono::steady_clock::now();
    size_t from = child_output(app.get()).size();
    int commands_before = state_number("thermal_commands");
    begin(b);
    if (HasFatalFailure())
        return;
    wait_shown(b, from, commands_before);
    if (HasFatalFailure())
        return;
    // As the behaviour shows, before the gap's next request: that one's tick is under way until
    // its reply is judged, and shows no wait meanwhile.
    std::string seen = status().body;
    wait_gap(b);
    if (b.watch_ms > 0) {
        // The refused logins over a window are held against the account's waits, which are
        // seconds of the wall clock, not ticks.
        std::this_thread::sleep_for(std::chrono::milliseconds(b.watch_ms));
    } else if (b.watch_ticks > 0) {
        ASSERT_TRUE(wait_ticks(b.watch_ticks)) << "more ticks meanwhile";
    }
    check_shown(b, seen, child_output(app.get()).substr(from), commands_before);
    check_recovers(b, from);
    printf("%s: case run in %.1f s\n", b.name,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}

// name, fault, wrong password, locked first, move, watch ticks, or ms,
// state, cause, line, lines, retry, 401s at most, at least, commands, connections at
// most, at least, gap
const Behaviour BEHAVIOURS[] = {
    {"cgi", "cgi", false, false, true, 2, 0, "ok", "", "", 0, false, 0, 0, 1, 1, 1, 0},
    {"slow 3 s", "slow&seconds=3", false, false, true, 0, 0, "ok", "", "", 0, false, 0, 0, 1, 1, 1,
     0},
    // Over 6 s a refused account is tried once (the next try is due at 10 s): one refused login
    // on the connection that knew the server's challenge, against 12 ticks' worth without the
    // pause.
    {"wrong password", "none", true, false, false, 0, 6000, "failing", "unauthorized", REFUSES, 1,
     true, 1, 1, 0, -1, 0, 0},
    {"locked by another client", "lockout&seconds=6", false, true, false, 0, 0, "failing",
     "unauthorized", REFUSES, 1, true, 8, 1, 0, -1, 0, 0},
    {"one reply in five cut", "cutoff&every=5", false, false, false, 10, 0, nullptr, "",
     "PTZ interface cuts its reply off before the end\n", -1, false, 0, 0, 0, -1, 2, 0},
    {"commands refused", "forbidden", false, false, true, 6, 0, "failing", "readonly",
     "PTZ interface answers HTTP 403 to zoom commands while it answers position queries: the "
     "account may read the zoom but not move it\n",
     1, false, 0, 0, 0, 1, 1, 0},
    {"busy, retry after 5 s", "busy&seconds=5", false, false, false, 0, 0, "failing", "http-503",
     "PTZ interface answers HTTP 503\n", 1, true, 0, 0, 0, -1, 0, 5.0},
    {"closed without a reply", "drop", false, false, false, 2, 0, "failing", "closed",
     "PTZ interface closes the connection without a reply\n", 1, false, 0, 0, 0, -1, 2, 0},
    {"restart", "restart&seconds=2", false, false, false, 0, 0, nullptr, "",
     "PTZ interface refuses the connection: nothing answers on 127.0.0.1 port 80\n", 1, false, 0, 0,
     0, -1, 0, 0},
    {"nonce expired without stale", "stale&requests=3", false, false, false, 6, 0, "ok", "", "", 0,
     false, -1, 2, 0, -1, 0, 0},
    {"connections closed after 3 requests", "churn&requests=3", false, false, false, 4, 0, "ok", "",
     "", 0, false, 0, 0, 0, -1, 2, 0},
};

} // namespace

TEST_P(CameraLike, ShowsAsItShould)
{
    ASSERT_EQ(control("/vcam/zoom?camera=1&instant=1&zoom=" + std::to_string(VISUAL_START)).status,
              200);
    app = program();
    ASSERT_NE(status_until("state='ok'", 15s).find("state='ok'"), std::string::npos);
    run(GetParam());
    // Whatever the case left behind, the program stops cleanly and never logged the password.
    child_signal(app.get(), SIGTERM);
    EXPECT_EQ(child_wait_exit(app.get(), 10s), 0);
    EXPECT_EQ(child_output(app.get()).find(PTZ_PASS), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(ServerBehaviours, CameraLike, ::testing::ValuesIn(BEHAVIOURS),
                         row_name<Behaviour>);

/* A wrong password on a camera that locks an account, for everyone, after 5 refused logins in a
 * minute: the program's refusals never reach that. Another client with the right password asks
 * all along and is never refused; once the password is fixed, the program follows again at once.
 */
TEST_F(CameraLike, AWrongPasswordNeverLocksTheAccount)
{
    app = program();
    ASSERT_NE(status_until("state='ok'", 15s).find("state='ok'"), std::string::npos);
    ASSERT_EQ(control("/vcam/fault?mode=lockout&seconds=120").status, 200);
    ASSERT_EQ(control("/vcam/requests?clear=1").status, 200);
    std::atomic<bool> stop{false};
    std::atomic<int> other_asked{0}, other_refused{0};
    std::thread other([&] {
        while (!stop.load()) {
            other_refused +=
                http_get("http://127.0.0.1" + POSITION, PTZ_USER, PTZ_PASS).status == 401;
            other_asked++;
            std::this_thread::sleep_for(500ms);
        }
    });
    set_password("not-the-password");
    // The camera's rule counts refusals over a minute of the wall clock: the program is watched
    // for longer than that.
    std::this_thread::sleep_for(75s);
    set_password(PTZ_PASS);
    auto fixed = std::chrono::steady_clock::now();
    std::string body = status_until("state='ok'", 30s);
    double resumed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - fixed).count();
    stop = true;
    other.join();

    std::vector<long long> refused; // the refused logins' times, in µs
    for (const auto &row : requests())
        if (field(row, "status") == 401 && field(row, "login") == 1)
            refused.push_back(field(row, "time_us"));
    size_t most = 0;
    for (size_t i = 0; i < refused.size(); i++) {
        size_t in_minute = 0;
        for (size_t j = i; j < refused.size() && refused[j] - refused[i] < 60000000; j++)
            in_minute++;
        most = std::max(most, in_minute);
    }
    printf("wrong password for 75 s: %zu refused logins, at most %zu in a minute; the other "
           "client refused %d times of %d; following again %.2f s after the fix\n",
           refused.size(), most, other_refused.load(), other_asked.load(), resumed);
    EXPECT_NE(body.find("state='ok'"), std::string::npos) << body;
    EXPECT_GE(refused.size(), 3u) << "tried at 0, 10 and 30 s";
    EXPECT_LE(most, 4u);
    EXPECT_EQ(other_refused.load(), 0);
    EXPECT_GT(other_asked.load(), 100);
    EXPECT_LE(resumed, 3.0);
    child_signal(app.get(), SIGTERM);
    EXPECT_EQ(child_wait_exit(app.get(), 10s), 0);
}
