/* The real program against a web server that nobody here wrote: lighttpd (the Debian package)
 * running tests/lighttpd/ptz.cgi as a process per request, with Digest authentication over an
 * htdigest file, on 127.0.0.1:80 of the suite's private namespace. One table of the server's
 * behaviours against what the program must make of them: the status reply's state and cause,
 * its cause and recovery lines, the 401s in lighttpd's access log and the thermal commands the
 * CGI received. Each case is a test of its own, with a fresh server and program; the program
 * talks to port 80 only, so the cases of one namespace run one after the other. Without lighttpd
 * every case fails, saying so. */
#include "harness/lighttpd.h"
#include "helpers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <ostream>
#include <set>
#include <thread>

namespace
{

const std::string RECOVERED = "PTZ interface answers again after ";
const std::string WRONG_PASS = "not-the-password";

/* What happens once the program runs. */
enum Event {
    MOVE,        // the visual zoom moves to 1890
    WRONG_LOGIN, // nothing: the password is wrong for the whole window
    RESTART,     // lighttpd stops, the program meets a closed port, lighttpd comes back; a move
    CUT,         // position replies stop inside the zoom value while the visual zoom moves; then
                 // they are whole again
    BUSY,        // 503 with Retry-After: 5 for a while; then a move
    DENY,        // zoom commands refused with 403 while the queries answer and the visual zoom
                 // moves; then commands are accepted again
};

struct ServerCase {
    const char *name;
    int keepalive;     // server.max-keep-alive-requests
    const char *delay; // seconds the CGI sleeps before each reply, "" for none
    Event event;
    // Expected at the end:
    const char *state, *cause;
    const char *cause_line; // the one cause line, "" for none
    size_t recoveries;      // recovery lines
    const char *commands;   // the CGI's thermal commands, one a line
    int connections;        // connections that reached the CGI, -1 for any
};

/* A wrong password for about this long (the program's whole run is counted), its 401s counted in
 * the access log. A shorter window than an hour's or 90 s keeps the suite short; its bound
 * follows the same schedule (below). */
constexpr int WRONG_WINDOW_S = 20;

/* The most 401s a refused account may draw in `seconds`: tries at 0 s, then after waits of 10 s,
 * doubling, and per try at most the challenge and one refused answer. Over an hour that is 16
 * tries; over 20 s, 2 tries and 4 replies. */
int refusals_bound(int seconds)
{
    int tries = 0;
    for (int at = 0, wait = 10; at <= seconds; at += wait, wait *= 2)
        tries++;
    return 2 * tries;
}

/* 1890 in the window 880..2900 maps to 5000. The suite runs in 3 shards, shard i running rows
 * i, i + 3 and i + 6: the two longest cases (the wrong password's window, the slow replies) and
 * the next longest (the cut replies) come first, so that each shard has one of them. */
const ServerCase CASES[] = {
    {"wrong password", 100, "", WRONG_LOGIN, "failing", "unauthorized",
     "PTZ interface refuses user \"operator\" (HTTP 401), or the camera has locked the account "
     "after repeated refusals: check PTZUsername and PTZPassword. Next try in 10 s; a camera may "
     "keep an account locked for minutes",
     0, "", 0},
    {"slow replies (2 s)", 100, "2", MOVE, "ok", "", "", 0, "5000\n", 1},
    // lighttpd keeps the connection of a CGI that ended short of its announced length open,
    // waiting for the rest: the program meets its time-out, not a cut.
    {"cut replies", 100, "", CUT, "ok", "", "PTZ interface gives no answer within 10 s", 1,
     "5000\n", -1},
    {"follow", 100, "", MOVE, "ok", "", "", 0, "5000\n", 1},
    {"two requests per connection", 2, "", MOVE, "ok", "", "", 0, "5000\n", -1},
    {"busy (503, Retry-After: 5)", 100, "", BUSY, "ok", "", "PTZ interface answers HTTP 503", 1,
     "5000\n", -1},
    {"restart", 100, "", RESTART, "ok", "",
     "PTZ interface refuses the connection: nothing answers on 127.0.0.1 port 80", 1, "5000\n", -1},
    {"one request per connection", 1, "", MOVE, "ok", "", "", 0, "5000\n", -1},
    {"commands refused (403)", 100, "", DENY, "ok", "",
     "PTZ interface answers HTTP 403 to zoom commands while it answers position queries: the "
     "account may read the zoom but not move it",
     1, "5000\n", -1},
};

/* Failures name the case, not its bytes. */
void PrintTo(const ServerCase &c, std::ostream *os)
{
    *os << c.name;
}

class Lighttpd : public ::testing::TestWithParam<ServerCase>
{
  protected:
    TempDir dir;
    SyslogSink
        syslog; // /dev/log is the suite's own: the program's lines land here, not on the host
    LighttpdOptions server_opts;
    ChildPtr server, app;
    std::string app_dir;
    gint64 app_started = 0;

    /* The server and the program's store in the case's fresh folder. */
    void start_case(const ServerCase &c)
    {
        server_opts = {};
        server_opts.dir = dir.path + "/server";
        server_opts.accounts = {{PTZ_USER, PTZ_PASS}};
        server_opts.keepalive_requests = c.keepalive;
        app_dir = dir.path + "/program";
        ASSERT_EQ(g_mkdir_with_parents(app_dir.c_str(), 0755), 0);
        start_server();
        if (*c.delay != '\0')
            set_state("delay", std::string(c.delay) + "\n");
        write_params(app_dir, params_text("880", "2900", PTZ_USER,
                                          c.event == WRONG_LOGIN ? WRONG_PASS : PTZ_PASS));
        app_started = g_get_monotonic_time();
        app = start_program(app_dir); // a slow server's first readings fit its limit
    }

    void start_server()
    {
        g_autoptr(GError) error = nullptr;
        server = lighttpd_start(server_opts, &error);
        ASSERT_TRUE(server) << error->message;
    }
    void set_state(const std::string &name, const std::string &text)
    {
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(lighttpd_state_set(server_opts, name, text, &error)) << error->message;
    }
    std::string commands() { return file_read(lighttpd_state_file(server_opts, "commands")); }
    size_t requests_reached()
    {
        return count_of(file_read(lighttpd_state_file(server_opts, "requests")), "\n");
    }

    std::string status() { return program_status(app_dir).body; }
    std::string status_until(const std::string &text, std::chrono::milliseconds limit = 30s)
    {
        return program_status_until(app_dir, text, limit);
    }
    /* Moves the visual zoom and waits for the thermal command (a slow server's tick is three
     * replies of its delay), then for the command's tick and one more, where a second one would
     * show. */
    void move_and_wait(const std::string &before)
    {
        set_state("zoom1", "1890\n");
        auto end = std::chrono::steady_clock::now() + 60s;
        while (commands() == before && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(program_wait_ticks(app_dir, 2));
    }

    void run_event(const ServerCase &c)
    {
        switch (c.event) {
        case MOVE:
            move_and_wait("");
            break;
        case WRONG_LOGIN:
            // A time window, not ticks: the 401s over it are held against a bound of the
            // account's waits, which are seconds of the wall clock.
            std::this_thread::sleep_for(std::chrono::seconds(WRONG_WINDOW_S));
            break;
        case RESTART: {
            ASSERT_NE(status_until("state='ok'").find("state='ok'"), std::string::npos);
            ASSERT_TRUE(lighttpd_stop(server));
            std::string body = status_until("cause='refused'");
            EXPECT_NE(body.find("cause='refused'"), std::string::npos) << body;
            start_server();
            EXPECT_NE(child_wait_for(app.get(), RECOVERED, 30s), std::string::npos)
                << child_output(app.get());
            move_and_wait("");
            break;
        }
        case CUT: {
            set_state("cut", "1\n"); // the visual channel's: a tick then waits out one time-out
            set_state("zoom1", "1890\n");
            std::string body = status_until("cause='timeout'", 60s);
            EXPECT_NE(body.find("cause='timeout'"), std::string::npos) << body;
            EXPECT_EQ(commands(), "") << "a cut reply moved the thermal zoom";
            lighttpd_state_clear(server_opts, "cut");
            move_and_wait("");
            break;
        }
        case BUSY: {
            set_state("busy", "5\n");
            std::string body = status_until("cause='http-503'");
            EXPECT_NE(body.find(" retry='"), std::string::npos) << body;
            // Not asked again before the time it was given: a time window, not ticks, shorter
            // than the Retry-After's 5 s of the wall clock.
            size_t reached = requests_reached();
            std::this_thread::sleep_for(3s);
            EXPECT_EQ(requests_reached(), reached);
            lighttpd_state_clear(server_opts, "busy");
            move_and_wait("");
            break;
        }
        case DENY: {
            set_state("deny", "");
            set_state("zoom1", "1890\n");
            // The cause shows while the first tick is still under way (the state `starting`);
            // the state once the tick is judged.
            std::string body = status_until("state='failing'");
            EXPECT_NE(body.find("cause='readonly'"), std::string::npos) << body;
            ASSERT_TRUE(program_wait_ticks(app_dir, 3)) << "more refused commands: still one line";
            lighttpd_state_clear(server_opts, "deny");
            move_and_wait("");
            break;
        }
        }
    }
};

std::string attribute(const std::string &body, const char *name)
{
    std::string key = std::string(" ") + name + "='";
    size_t at = body.find(key);
    if (at == std::string::npos)
        return "(none)";
    at += key.size();
    return body.substr(at, body.find('\'', at) - at);
}

/* The program's lines about the interface's state, without the recovery lines. */
std::vector<std::string> cause_lines(const std::string &output)
{
    std::vector<std::string> lines;
    g_auto(GStrv) split = g_strsplit(output.c_str(), "\n", -1);
    for (char **l = split; *l != nullptr; l++) {
        const char *at = strstr(*l, "PTZ interface ");
        if (at != nullptr && strstr(at, RECOVERED.c_str()) != at)
            lines.emplace_back(at);
    }
    return lines;
}

} // namespace

TEST_P(Lighttpd, ServerBehaviourAgainstOutcome)
{
    ASSERT_NE(lighttpd_program(), "") << "lighttpd is not installed (.ci/install-deps installs it)";
    const ServerCase &c = GetParam();
    gint64 t0 = g_get_monotonic_time();
    start_case(c);
    if (HasFatalFailure())
        return;
    run_event(c);
    if (HasFatalFailure())
        return;

    // While a login is under way no wait holds; the next one shows it.
    std::string body = c.event == WRONG_LOGIN ? status_until(" retry='") : status();
    std::string out = child_output(app.get());
    EXPECT_EQ(attribute(body, "state"), c.state) << body;
    EXPECT_EQ(attribute(body, "cause"), c.cause) << body;
    // A wait for the next login shows while it holds requests back.
    EXPECT_EQ(attribute(body, "retry") != "(none)", c.event == WRONG_LOGIN) << body;
    std::vector<std::string> lines = cause_lines(out);
    if (*c.cause_line == '\0') {
        EXPECT_TRUE(lines.empty()) << out;
    } else {
        EXPECT_EQ(lines, std::vector<std::string>{c.cause_line}) << out;
    }
    EXPECT_EQ(count_of(out, RECOVERED), c.recoveries) << out;
    EXPECT_EQ(commands(), c.commands);

    // lighttpd writes its access log out about once a second, and whole when it stops.
    int status = -1;
    child_stop(app.get(), SIGTERM, 10s, &status);
    EXPECT_EQ(status, 0);
    int app_seconds = static_cast<int>((g_get_monotonic_time() - app_started) / G_USEC_PER_SEC);
    ASSERT_TRUE(lighttpd_stop(server));
    auto log = lighttpd_requests(server_opts);
    int refusals = 0;
    for (const auto &r : log)
        refusals += r.status == 401;
    if (c.event == WRONG_LOGIN) {
        EXPECT_LE(refusals, refusals_bound(app_seconds)) << "over " << app_seconds << " s";
    }
    std::set<std::string> ports;
    g_auto(GStrv) reached =
        g_strsplit(file_read(lighttpd_state_file(server_opts, "requests")).c_str(), "\n", -1);
    for (char **l = reached; *l != nullptr; l++)
        if (**l != '\0')
            ports.insert(*l);
    if (c.connections >= 0) {
        EXPECT_EQ(static_cast<int>(ports.size()), c.connections);
    }

    printf("%-28s state %-7s cause %-12s lines %zu+%zu  401s %3d  requests %3zu  "
           "connections %2zu  commands %zu  %4.1f s\n",
           c.name, attribute(body, "state").c_str(), attribute(body, "cause").c_str(), lines.size(),
           count_of(out, RECOVERED), refusals, log.size(), ports.size(), count_of(commands(), "\n"),
           static_cast<double>(g_get_monotonic_time() - t0) / 1e6);
    fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Cases, Lighttpd, ::testing::ValuesIn(CASES), row_name<ServerCase>);
