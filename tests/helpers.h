/* GoogleTest's side of the harness (tests/harness): the suites' shared camera fixture, a
 * system-log sink, a small HTTP client, and set-up steps that throw when they fail. */
#ifndef TESTS_HELPERS_H
#define TESTS_HELPERS_H

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "harness/child.h"
#include "harness/files.h"
#include "harness/params.h"
#include "harness/program.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

/* Writes a file whole; throws std::runtime_error when it cannot (the test's set-up failed). */
void write_file(const std::string &path, const std::string &text);

/* Writes dir's parameter store (params_write); throws std::runtime_error when it cannot. */
void write_params(const std::string &dir, const std::string &text);

/* A child as ChildOptions describes it; throws std::runtime_error when it cannot be started. */
ChildPtr start_child(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                     bool own_group = false);

/* The program as program_start starts it, past its ready line unless told not to wait. Throws
 * std::runtime_error, with the program's output, when it does not start or does not get ready:
 * the test ends there, failed, rather than go on with a program that is not running. */
ChildPtr start_program(const ProgramOptions &opts);
/* The same for the program on dir, waited for until the ready line ("": not waited for). */
ChildPtr start_program(const std::string &dir, const std::string &ready = PROGRAM_READY_LINE);

/* The account the end-to-end suites give the simulated camera and the program. */
extern const std::string PTZ_USER;
extern const std::string PTZ_PASS;

/* vcam serving the PTZ interface on 127.0.0.1:80 with that account (its password written to
 * dir's "pw"), once it listens. Throws std::runtime_error, with vcam's output, when it does not
 * come up. */
ChildPtr serve_vcam(const TempDir &dir);

/* Collects what the program writes to the system log (/dev/log in the test's namespace). */
class SyslogSink
{
  public:
    SyslogSink();
    ~SyslogSink();
    SyslogSink(const SyslogSink &) = delete;
    SyslogSink &operator=(const SyslogSink &) = delete;
    std::string text();
    bool wait_for(const std::string &text, std::chrono::milliseconds timeout = 5s);

  private:
    struct Impl;
    Impl *impl;
};

struct HttpReply {
    long status = 0; // 0 when the transfer failed
    std::string content_type;
    std::string body;
};

/* ---- The running program's status reply (GET /local/tandemlens/status) ---- */

/* Over the settings interface's socket in the program's platform directory. */
HttpReply program_status(const std::string &dir);
/* Polls the status reply until it holds text; returns the last body. */
std::string program_status_until(const std::string &dir, const std::string &text,
                                 std::chrono::milliseconds limit = 30s);
/* The ticks done as the reply counts them, or -1 when the program does not answer. */
long program_ticks(const std::string &dir);

/* A limit on a wait for ticks, met only when something is wrong: a tick's period is 0.5 s, but
 * one that meets a fault waits out a request's time-out (10 s), and under sanitizers or an
 * emulator everything around it is many times slower. */
constexpr std::chrono::milliseconds TICKS_LIMIT = 120s;

/* Waits until `ticks` more ticks have completed after now, by the status reply's count (the
 * first of them may have begun before the call); false past the limit. Wall time is no measure
 * of ticks: a tick may take far longer than its period. */
bool program_wait_ticks(const std::string &dir, long ticks,
                        std::chrono::milliseconds limit = TICKS_LIMIT);

/* A private camera for a suite that runs the program: the system-log sink, vcam serving the PTZ
 * interface with the test account, and a parameter store with that account and the default
 * window, all in a fresh directory. */
class CameraTest : public ::testing::Test
{
  protected:
    TempDir dir;
    SyslogSink syslog;
    ChildPtr vcam;

    void SetUp() override
    {
        vcam = serve_vcam(dir);
        write_params(dir.path, params_text("880", "2900", PTZ_USER, PTZ_PASS));
    }

    /* The program on the store in dir, past its first readings (start_program). */
    ChildPtr program() { return start_program(dir.path); }
    /* The program's status reply and the rest below, for the program on dir. */
    HttpReply status() { return program_status(dir.path); }
    std::string status_until(const std::string &text, std::chrono::milliseconds limit = 30s)
    {
        return program_status_until(dir.path, text, limit);
    }
    bool wait_ticks(long ticks, std::chrono::milliseconds limit = TICKS_LIMIT)
    {
        return program_wait_ticks(dir.path, ticks, limit);
    }
};

HttpReply http_get(const std::string &url, const std::string &user = "",
                   const std::string &pass = "");
/* Over a unix socket; a POST when form_body is given. */
HttpReply http_unix(const std::string &socket, const std::string &url,
                    const std::string *form_body = nullptr);

size_t count_of(const std::string &haystack, const std::string &needle);

/* A table row's description as a test's name: "busy, retry after 5 s" runs as
 * busy_retry_after_5_s. */
std::string test_name_of(const char *description);
/* For INSTANTIATE_TEST_SUITE_P, over rows with a `name`. */
template <typename Row> std::string row_name(const ::testing::TestParamInfo<Row> &info)
{
    return test_name_of(info.param.name);
}

#endif
