/* Test fixtures shared by the suites: temporary platform directories, child processes whose
 * output is read as it arrives, a system-log sink, and a small HTTP client. */
#ifndef TESTS_HELPERS_H
#define TESTS_HELPERS_H

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

/* A fresh directory, removed with everything in it at the end of the scope. */
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const char *name) const;
};

void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);

/* A parameter store with the device's gate parameter and the application's four settings. */
std::string parameter_file(const std::string &start = "880", const std::string &end = "2900",
                           const std::string &user = "operator",
                           const std::string &pass = "secret-pass",
                           const std::string &gate = "true");

/* A child process; stdout and stderr are read together, line by line, on a thread. */
class Child
{
  public:
    /* With own_group, the child leads a process group of its own, as a terminal's foreground
     * job does; signal_group then signals the whole group, as a Ctrl-C does. */
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
          bool own_group = false);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    /* Waits until the output holds text (after byte offset from); returns the offset past it,
     * or std::string::npos on time-out. */
    size_t wait_for(const std::string &text, std::chrono::milliseconds timeout = 5s,
                    size_t from = 0);
    std::string output();
    void signal(int sig);
    void signal_group(int sig);
    /* Exit status, or -1 when it has not exited within the time-out (it is then killed). */
    int wait_exit(std::chrono::milliseconds timeout = 10s);

  private:
    struct Impl;
    Impl *impl;
};

/* The account the end-to-end suites give the simulated camera and the program. */
extern const std::string PTZ_USER;
extern const std::string PTZ_PASS;

/* vcam serving the PTZ interface on 127.0.0.1:80 with that account (its password written to
 * dir's "pw"), once it listens. Throws std::runtime_error, with vcam's output, when it does not
 * come up. */
std::unique_ptr<Child> serve_vcam(const TempDir &dir);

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
class CameraTest : public ::testing::Test
{
  protected:
    TempDir dir;
    SyslogSink syslog;
    std::unique_ptr<Child> vcam;

    void SetUp() override
    {
        vcam = serve_vcam(dir);
        write_file(dir.file("parameters.ini"), parameter_file("880", "2900", PTZ_USER, PTZ_PASS));
    }
};

struct HttpReply {
    long status = 0; // 0 when the transfer failed
    std::string content_type;
    std::string body;
};
HttpReply http_get(const std::string &url, const std::string &user = "",
                   const std::string &pass = "");
/* Over a unix socket; a POST when form_body is given. */
HttpReply http_unix(const std::string &socket, const std::string &url,
                    const std::string *form_body = nullptr);

size_t count_of(const std::string &haystack, const std::string &needle);

#endif
