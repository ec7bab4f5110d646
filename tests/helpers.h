/* GoogleTest's side of the harness (tests/harness): the suites' shared camera fixture, a
 * system-log sink, a small HTTP client, and set-up steps that throw when they fail. */
#ifndef TESTS_HELPERS_H
#define TESTS_HELPERS_H

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "harness/child.h"
#include "harness/files.h"
#include "harness/params.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

/* Writes a file whole; throws std::runtime_error when it cannot (the test's set-up failed). */
void write_file(const std::string &path, const std::string &text);

/* A child as ChildOptions describes it; throws std::runtime_error when it cannot be started. */
ChildPtr start_child(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                     bool own_group = false);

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

/* A private camera for a suite that runs the program: the system-log sink, vcam serving the PTZ
 * interface with the test account, and a parameter store with that account and the default
 * window, all in a fresh directory. */
struct HttpReply {
    long status = 0; // 0 when the transfer failed
    std::string content_type;
    std::string body;
};
class CameraTest : public ::testing::Test
{
  protected:
    TempDir dir;
    SyslogSink syslog;
    ChildPtr vcam;

    void SetUp() override
    {
        vcam = serve_vcam(dir);
        write_file(dir.file("parameters.ini"), params_text("880", "2900", PTZ_USER, PTZ_PASS));
    }

    /* Starts the program on the store in dir into *app and waits for its first readings (or
     * `ready`); a fatal failure when they do not come. */
    void start_program(ChildPtr *app, const std::string &ready = "Initializing PTZ library");
    /* The program's status reply, over the settings interface's socket in dir. */
    HttpReply status();
    /* Polls the status reply until it holds text; returns the last body. */
    std::string status_until(const std::string &text, std::chrono::milliseconds limit = 10s);
};

HttpReply http_get(const std::string &url, const std::string &user = "",
                   const std::string &pass = "");
/* Over a unix socket; a POST when form_body is given. */
HttpReply http_unix(const std::string &socket, const std::string &url,
                    const std::string *form_body = nullptr);

size_t count_of(const std::string &haystack, const std::string &needle);

#endif
