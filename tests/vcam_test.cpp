/* The virtual camera as a user drives it: installing the application package, starting the
 * camera with its web server on a port (in this test's own network namespace), access control,
 * the parameter tool, the headless run, one camera per state directory, no process left behind,
 * and connections kept as a camera's server keeps them. */
#include "harness/proc.h"
#include "helpers.h"
#include "lens.h"
#include "picture.h"
#include "vcam.h"
#include "vcam_suite.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <numbers>
#include <set>
#include <sstream>
#include <thread>

namespace
{

std::string account(const std::string &dir, const std::string &role, const char *field)
{
    g_autoptr(GKeyFile) kf = g_key_file_new();
    g_key_file_load_from_file(kf, (dir + "/vcam-accounts.ini").c_str(), G_KEY_FILE_NONE, nullptr);
    g_autofree char *v = g_key_file_get_string(kf, role.c_str(), field, nullptr);
    return v != nullptr ? v : "";
}

std::string param(const std::string &dir, const char *group, const char *key)
{
    g_autoptr(GKeyFile) kf = g_key_file_new();
    g_key_file_load_from_file(kf, (dir + "/parameters.ini").c_str(), G_KEY_FILE_NONE, nullptr);
    g_autofree char *v = g_key_file_get_string(kf, group, key, nullptr);
    return v != nullptr ? v : "<missing>";
}

int run_vcam(const std::vector<std::string> &args, std::string *out = nullptr)
{
    std::vector<std::string> argv = {VCAM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildPtr c = start_child(argv);
    int status = child_wait_exit(c.get(), 60s);
    if (out != nullptr)
        *out = child_output(c.get());
    return status;
}

/* Processes whose command line names text (a state directory), this one's excepted. */
std::vector<int> processes_naming(const std::string &text)
{
    std::vector<int> found;
    g_autoptr(GDir) proc = g_dir_open("/proc", 0, nullptr);
    for (const char *name = g_dir_read_name(proc); name != nullptr; name = g_dir_read_name(proc)) {
        int pid = atoi(name);
        if (pid <= 0 || pid == getpid())
            continue;
        if (proc_cmdline(pid).find(text) != std::string::npos)
            found.push_back(pid);
    }
    return found;
}

bool no_process_names(const std::string &text, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!processes_naming(text).empty()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

/* Every file under dir with its content, but the logs and sockets, which a running camera owns. */
std::map<std::string, std::string> snapshot(const std::string &dir, const std::string &rel = "")
{
    std::map<std::string, std::string> files;
    g_autoptr(GDir) d = g_dir_open((dir + rel).c_str(), 0, nullptr);
    for (const char *name = d ? g_dir_read_name(d) : nullptr; name != nullptr;
         name = g_dir_read_name(d)) {
        std::string path = rel + "/" + name;
        if (path == "/logs" || path == "/http" || path == "/web.sock")
            continue;
        if (g_file_test((dir + path).c_str(), G_FILE_TEST_IS_DIR))
            files.merge(snapshot(dir, path));
        else
            files[path] = file_read(dir + path);
    }
    return files;
}

/* TCP sockets of a local port in a state, from /proc/net/tcp (FIN-WAIT-2 is 05). */
int sockets_in_state(guint port, const char *state)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char local_port[8];
    snprintf(local_port, sizeof local_port, ":%04X", port);
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, st;
        f >> slot >> local >> remote >> st;
        if ((local.ends_with(local_port) || remote.ends_with(local_port)) && st == state)
            n++;
    }
    return n;
}

} // namespace

TEST(VcamInstall, FreshInstallThenReinstallKeepsValues)
{
    TempDir cam;
    std::string out;
    ASSERT_EQ(run_vcam({"--state", cam.path, "install", PACKAGE_DIR}, &out), 0) << out;
    EXPECT_NE(out.find("installed tandemlens"), std::string::npos);
    EXPECT_EQ(param(cam.path, "root.tandemlens", "StartZoom"), "880");
    EXPECT_EQ(param(cam.path, "root.tandemlens", "EndZoom"), "2900");
    EXPECT_EQ(param(cam.path, "root.PTZ.Support.S2", "AbsoluteZoom"), "true");
    std::string op_pass = account(cam.path, "operator", "password");
    EXPECT_GE(op_pass.size(), 12u);
    EXPECT_EQ(param(cam.path, "root.tandemlens", "PTZUsername"), "operator");
    EXPECT_EQ(param(cam.path, "root.tandemlens", "PTZPassword"), op_pass);
    EXPECT_EQ(out.find(op_pass), std::string::npos) << "the password was printed";
    struct stat st {
    };
    ASSERT_EQ(stat((cam.path + "/vcam-accounts.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    ASSERT_EQ(stat((cam.path + "/apps/tandemlens/tandemlens").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_TRUE(g_file_test((cam.path + "/apps/tandemlens/html/index.html").c_str(),
                            G_FILE_TEST_IS_REGULAR));

    // Values set since are kept; a declaration the store lacks comes back with its default.
    ASSERT_EQ(run_vcam({"--state", cam.path, "param", "set", "root.tandemlens.StartZoom", "1234"}),
              0);
    ASSERT_EQ(
        run_vcam({"--state", cam.path, "param", "set", "root.tandemlens.PTZUsername", "other"}), 0);
    std::string text = file_read(cam.path + "/parameters.ini");
    text.erase(text.find("EndZoom="),
               text.find('\n', text.find("EndZoom=")) - text.find("EndZoom=") + 1);
    write_params(cam.path, text);
    ASSERT_EQ(run_vcam({"--state", cam.path, "install", PACKAGE_DIR}), 0);
    EXPECT_EQ(param(cam.path, "root.tandemlens", "StartZoom"), "1234");
    EXPECT_EQ(param(cam.path, "root.tandemlens", "PTZUsername"), "other");
    EXPECT_EQ(param(cam.path, "root.tandemlens", "EndZoom"), "2900");
    EXPECT_EQ(account(cam.path, "operator", "password"), op_pass);

    ASSERT_EQ(run_vcam({"--state", cam.path, "param", "get", "root.tandemlens.StartZoom"}, &out),
              0);
    EXPECT_EQ(out, "1234\n");

    // --fresh: what was there goes first; a new operator password comes with it.
    write_file(cam.path + "/stray", "x");
    ASSERT_EQ(run_vcam({"--state", cam.path, "install", "--fresh", PACKAGE_DIR}, &out), 0) << out;
    EXPECT_FALSE(g_file_test((cam.path + "/stray").c_str(), G_FILE_TEST_EXISTS));
    EXPECT_EQ(param(cam.path, "root.tandemlens", "StartZoom"), "880");
    EXPECT_NE(account(cam.path, "operator", "password"), op_pass);
    ASSERT_EQ(run_vcam({"--state", cam.path, "param", "get", "root.tandemlens.PTZPassword"}, &out),
              0);
    EXPECT_EQ(out, "*****\n");
    EXPECT_NE(run_vcam({"--state", cam.path, "param", "set", "root.tandemlens.Nope", "1"}, &out),
              0);
}

/* make package's one file: named by the version, with its checksum beside it as sha256sum writes
 * it; vcam install takes it when it matches, and refuses it, touching nothing, when it does not. */
TEST(VcamInstall, TheArchiveInstallsWhenItMatchesItsChecksum)
{
    const std::string archive = PACKAGE_ARCHIVE;
    g_autofree char *name = g_path_get_basename(archive.c_str());
    EXPECT_TRUE(std::string(name).starts_with("tandemlens-" PACKAGE_VERSION "-")) << name;
    EXPECT_TRUE(std::string(name).ends_with(".tar.gz")) << name;
    gsize length = 0;
    g_autofree char *bytes = nullptr;
    ASSERT_TRUE(g_file_get_contents(archive.c_str(), &bytes, &length, nullptr)) << archive;
    g_autofree char *sum = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(bytes), length);
    EXPECT_EQ(file_read(archive + ".sha256"), std::string(sum) + "  " + name + "\n");

    TempDir cam;
    std::string out;
    ASSERT_EQ(run_vcam({"--state", cam.path, "install", archive}, &out), 0) << out;
    EXPECT_NE(out.find("matches its checksum in " + archive + ".sha256"), std::string::npos) << out;
    EXPECT_NE(out.find("installed tandemlens"), std::string::npos) << out;
    struct stat st {
    };
    ASSERT_EQ(stat((cam.path + "/apps/tandemlens/tandemlens").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(file_read(cam.path + "/apps/tandemlens/html/index.html"),
              file_read(std::string(PACKAGE_DIR) + "/html/index.html"));
    EXPECT_NE(file_read(cam.path + "/apps/tandemlens/manifest.ini")
                  .find("\nversion=" PACKAGE_VERSION "\n"),
              std::string::npos);
    EXPECT_EQ(param(cam.path, "root.tandemlens", "PTZUsername"), "operator");

    // A copy whose checksum does not match, beside it or given: nothing is installed.
    TempDir other, copy;
    std::string moved = copy.file(name);
    write_file(moved, std::string(bytes, length));
    write_file(moved + ".sha256", std::string(64, '0') + "  " + name + "\n");
    EXPECT_EQ(run_vcam({"--state", other.path, "install", moved}, &out), 1) << out;
    EXPECT_NE(out.find("does not match its checksum"), std::string::npos) << out;
    EXPECT_NE(out.find(sum), std::string::npos) << out;
    EXPECT_FALSE(g_file_test((other.path + "/apps").c_str(), G_FILE_TEST_EXISTS));
    EXPECT_EQ(
        run_vcam({"--state", other.path, "install", "--sha256", moved + ".sha256", archive}, &out),
        1)
        << out;
    EXPECT_FALSE(g_file_test((other.path + "/apps").c_str(), G_FILE_TEST_EXISTS));

    // Given the right one explicitly; and without one, installed and said to be unchecked.
    EXPECT_EQ(
        run_vcam({"--state", other.path, "install", "--sha256", archive + ".sha256", moved}, &out),
        0)
        << out;
    EXPECT_NE(out.find("matches its checksum"), std::string::npos) << out;
    ASSERT_EQ(unlink((moved + ".sha256").c_str()), 0);
    EXPECT_EQ(run_vcam({"--state", other.path, "install", moved}, &out), 0) << out;
    EXPECT_NE(out.find("has no checksum beside it"), std::string::npos) << out;

    // A file that is no archive is named as such.
    write_file(copy.file("not-a-package.tar.gz"), "plain text");
    EXPECT_EQ(run_vcam({"--state", other.path, "install", copy.file("not-a-package.tar.gz")}, &out),
              1);
    EXPECT_NE(out.find("cannot be unpacked as a package"), std::string::npos) << out;
}

/* How long a start-up may take before it counts as hung. Unloaded the banner comes within a second;
 * with the other suites, three browsers and a build beside it, once after more than 10 s (four
 * processes started one after the other, each linking GLib, libsoup, libcurl and OpenSSL). */
constexpr auto BANNER_WITHIN = 30s;

class VcamDevice : public ::testing::Test
{
  protected:
    TempDir cam;
    ChildPtr device;
    std::string url = "http://127.0.0.1:8080";
    std::string admin_pass;
    std::vector<std::string> options; // of vcam start, beside --port

    void SetUp() override
    {
        ASSERT_EQ(run_vcam({"--state", cam.path, "install", PACKAGE_DIR}), 0);
        std::vector<std::string> argv{VCAM_BIN, "--state", cam.path, "start", "--port", "8080"};
        argv.insert(argv.end(), options.begin(), options.end());
        device = start_child(argv, std::vector<std::string>{}, true);
        // The banner comes once the camera and the program are up, after the program's first lines.
        ASSERT_NE(child_wait_for(device.get(), "Ctrl-C stops the application", BANNER_WITHIN),
                  std::string::npos)
            << child_output(device.get());
        EXPECT_LT(child_output(device.get()).find("Initializing PTZ library"),
                  child_output(device.get()).find("Camera page:"));
        admin_pass = account(cam.path, "admin", "password");
        ASSERT_FALSE(admin_pass.empty());
        // Printed once, when it was made.
        EXPECT_NE(child_output(device.get()).find("admin / " + admin_pass), std::string::npos);
    }

    void TearDown() override
    {
        child_signal_group(device.get(), SIGINT); // Ctrl-C in the terminal that started it
        child_signal(device.get(), SIGTERM);      // and the platform's stop on top of it
        EXPECT_EQ(child_wait_exit(device.get(), 15s), 0);
        std::string out = child_output(device.get());
        EXPECT_NE(out.find("EXITING APPLICATION"), std::string::npos) << out;
        EXPECT_NE(out.find("vcam: tandemlens exited with status 0"), std::string::npos) << out;
        // The camera keeps the program's output and what it sent to the system log.
        EXPECT_NE(file_read(cam.path + "/logs/tandemlens.log").find("EXITING APPLICATION"),
                  std::string::npos);
        std::string syslog = file_read(cam.path + "/logs/syslog.log");
        EXPECT_NE(syslog.find("tandemlens["), std::string::npos) << syslog;
        EXPECT_NE(syslog.find("]: EXITING APPLICATION"), std::string::npos) << syslog;
    }
};

TEST_F(VcamDevice, WebServerNeedsTheAdministrator)
{
    const std::string op_pass = account(cam.path, "operator", "password");
    struct Case {
        const char *what;
        std::string path, user, pass;
        long status;
    } cases[] = {
        {"no credentials", "/local/tandemlens/settings/get", "", "", 401},
        {"wrong password", "/local/tandemlens/settings/get", "admin", "wrong", 401},
        {"unknown user", "/vcam/state", "mallory", admin_pass, 401},
        {"no credentials, a change", "/local/tandemlens/settings/set?param=StartZoom&value=5", "",
         "", 401},
        {"operator on the application", "/local/tandemlens/settings/get", "operator", op_pass, 403},
        {"operator on the camera page", "/vcam/", "operator", op_pass, 403},
        {"operator on the PTZ interface", "/vorda-cgi/com/ptz.cgi?query=position&camera=1",
         "operator", op_pass, 200},
        {"no credentials, a snapshot", "/vorda-cgi/snapshot.cgi?camera=1", "", "", 401},
        {"operator, a snapshot", "/vorda-cgi/snapshot.cgi?camera=2", "operator", op_pass, 200},
        {"administrator, the application", "/local/tandemlens/settings/get", "admin", admin_pass,
         200},
        {"administrator, a package file", "/local/tandemlens/", "admin", admin_pass, 200},
        {"administrator, the camera page", "/vcam/", "admin", admin_pass, 200},
        {"the application's folder without its slash", "/local/tandemlens", "admin", admin_pass,
         301},
        {"another application", "/local/other/settings/get", "admin", admin_pass, 404},
    };
    size_t from = child_output(device.get()).size();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(http_get(url + c.path, c.user, c.pass).status, c.status);
    }
    // Files outside the package's html/ are never served, however the path is spelt.
    for (const char *path : {"/local/tandemlens/%2E%2E/manifest.ini",
                             "/local/tandemlens/html/%2e%2e/%2e%2e/vcam-accounts.ini",
                             "/local/tandemlens/%2E%2E%2Fmanifest.ini"}) {
        SCOPED_TRACE(path);
        HttpReply r = http_get(url + path, "admin", admin_pass);
        EXPECT_NE(r.status, 200);
        EXPECT_EQ(r.body.find("[application]"), std::string::npos);
        EXPECT_EQ(r.body.find("password="), std::string::npos);
    }

    // Nothing unauthenticated reached the program: no change, no request it had to answer.
    std::string after = child_output(device.get()).substr(from);
    EXPECT_EQ(after.find("Got start zoom plimo"), std::string::npos) << after;
    EXPECT_EQ(param(cam.path, "root.tandemlens", "StartZoom"), "880");

    HttpReply r = http_get(url + "/local/tandemlens/settings/get", "admin", admin_pass);
    EXPECT_EQ(r.content_type, "text/xml; charset=utf-8; Cache-Control: no-cache");
    EXPECT_NE(r.body.find("<param name='PTZUsername' value='operator'/>"), std::string::npos);
    r = http_get(url + "/local/tandemlens/unknown?x=1", "admin", admin_pass);
    EXPECT_EQ(r.status, 400) << "the program's own 400 reply, passed back";
    EXPECT_NE(r.body.find("<TITLE>400 Bad Request</TITLE>"), std::string::npos);
}

TEST_F(VcamDevice, ParameterToolReachesTheProgram)
{
    size_t from = child_output(device.get()).size();
    ASSERT_EQ(run_vcam({"--state", cam.path, "param", "set", "root.tandemlens.StartZoom", "1500"}),
              0);
    EXPECT_NE(child_wait_for(device.get(), "Got start zoom plimo: 1500", 5s, from),
              std::string::npos)
        << child_output(device.get());
    // And the web API for the same, as the camera page would use it.
    HttpReply r =
        http_get(url + "/vcam/param?name=root.tandemlens.EndZoom&value=2500", "admin", admin_pass);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(child_wait_for(device.get(), "Got new PTZ endpoints 1500, 2500", 5s, from),
              std::string::npos);
    r = http_get(url + "/vcam/param?name=root.tandemlens.PTZPassword", "admin", admin_pass);
    EXPECT_EQ(r.body, "{\"name\":\"root.tandemlens.PTZPassword\",\"value\":\"*****\"}");
}

TEST(VcamRun, HeadlessRunPrintsATableAndASummary)
{
    TempDir cam;
    std::string out;
    ChildPtr run = start_child({VCAM_BIN, "--state", cam.path, "run", "--scenario", "sweep",
                                "--duration", "6", "--package", PACKAGE_DIR, "--", TANDEMLENS_BIN});
    EXPECT_EQ(child_wait_exit(run.get(), 30s), 0);
    out = child_output(run.get());
    EXPECT_NE(out.find("  time  visual  target  thermal\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1500    3069"), std::string::npos) << "the first sweep step, mapped";
    size_t at = out.find("summary: ");
    ASSERT_NE(at, std::string::npos) << out;
    unsigned commands = 0;
    double delay = -1;
    int status = -1;
    ASSERT_EQ(sscanf(out.c_str() + at,
                     "summary: %u thermal zoom commands, largest follow delay %lf s, %*s exit "
                     "status %d",
                     &commands, &delay, &status),
              3)
        << out.substr(at);
    EXPECT_GE(commands, 1u);
    EXPECT_GE(delay, 0.0);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("EXITING APPLICATION"), std::string::npos);
}

TEST(VcamStart, WithoutAnApplicationSaysWhatToDo)
{
    TempDir cam;
    std::string out;
    EXPECT_EQ(run_vcam({"--state", cam.path, "start", "--port", "8080"}, &out), 1);
    EXPECT_NE(
        out.find("no application is installed in " + cam.path + "; run vcam install PACKAGE_DIR"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("Camera page"), std::string::npos) << "a banner for a camera that is not up";
}

TEST_F(VcamDevice, ASecondCameraOnTheSameDirectoryChangesNothing)
{
    auto before = snapshot(cam.path);
    ASSERT_TRUE(before.count("/parameters.ini") && before.count("/vcam-accounts.ini"));
    struct Case {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"start on another port", {"--state", cam.path, "start", "--port", "8081"}},
        {"start on the same port", {"--state", cam.path, "start", "--port", "8080"}},
        {"install", {"--state", cam.path, "install", PACKAGE_DIR}},
        {"install into an emptied directory",
         {"--state", cam.path, "install", "--fresh", PACKAGE_DIR}},
        {"check", {"--state", cam.path, "check", "--port", "8081"}},
        {"run", {"--state", cam.path, "run", "--duration", "1", "--", TANDEMLENS_BIN}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(run_vcam(c.args, &out), 1);
        EXPECT_NE(out.find(cam.path + " is in use by vcam start (process "), std::string::npos)
            << out;
        EXPECT_NE(out.find(", web page on port 8080)"), std::string::npos) << out;
        EXPECT_EQ(out.find("Camera page"), std::string::npos) << out;
        EXPECT_EQ(http_get("http://127.0.0.1:8081/vcam/state", "admin", admin_pass).status, 0);
    }
    EXPECT_EQ(snapshot(cam.path), before);
    // The first camera runs on, with its password.
    EXPECT_EQ(http_get(url + "/vcam/state", "admin", admin_pass).status, 200);
    // A port in use is refused before anything is made.
    TempDir other;
    std::string out;
    EXPECT_EQ(run_vcam({"--state", other.path + "/cam", "check", "--port", "8080"}, &out), 1);
    EXPECT_NE(out.find("cannot listen on 127.0.0.1:8080"), std::string::npos) << out;
    EXPECT_EQ(run_vcam({"--state", other.path + "/cam", "start", "--port", "8080"}, &out), 1);
    EXPECT_NE(out.find("cannot listen on 127.0.0.1:8080"), std::string::npos) << out;
    EXPECT_FALSE(g_file_test((other.path + "/cam/vcam-accounts.ini").c_str(), G_FILE_TEST_EXISTS));
    // And what check found, when start could run.
    EXPECT_EQ(run_vcam({"--state", other.path + "/cam", "check", "--port", "8081"}, &out), 0);
    EXPECT_NE(out.find("no camera uses " + other.path + "/cam; 127.0.0.1:8081 is free"),
              std::string::npos)
        << out;
}

TEST(VcamCommand, HelpListsTheCommandsAndTheFaults)
{
    std::string out;
    EXPECT_EQ(run_vcam({"--help"}, &out), 0);
    for (const char *command : {"install PACKAGE_DIR", "start", "param", "run", "serve", "check"})
        EXPECT_NE(out.find(std::string("\n  ") + command), std::string::npos) << command;
    EXPECT_EQ(out.find("\n  device"), std::string::npos) << out;
    EXPECT_EQ(out.find('?'), std::string::npos) << out;
    // Every scene of the table, with its meaning.
    EXPECT_EQ(run_vcam({"start", "--help"}, &out), 0);
    for (const VcamScene &s : vcam_scenes()) {
        EXPECT_NE(out.find(std::string("  ") + s.name + " "), std::string::npos) << s.name;
        EXPECT_NE(out.find(s.meaning), std::string::npos) << s.name;
    }
    EXPECT_EQ(run_vcam({"serve", "--help"}, &out), 0);
    EXPECT_NE(out.find("Usage: vcam serve [OPTIONS]"), std::string::npos) << out;
    // Every fault of the table, with its meaning.
    for (const VcamFaultInfo &f : vcam_faults()) {
        EXPECT_NE(out.find(std::string(f.name) + " "), std::string::npos) << f.name;
        EXPECT_NE(out.find(f.meaning), std::string::npos) << f.name;
    }
    EXPECT_EQ(out.find('?'), std::string::npos) << out;
}

TEST_F(VcamDevice, OneConnectionCarriesTheProgramsCommands)
{
    // Give the program time for its first ticks, then move the visual zoom a few times.
    ASSERT_EQ(http_get(url + "/vcam/requests?clear=1", "admin", admin_pass).status, 200);
    int moves = 0;
    for (int zoom : {1000, 1500, 2000, 2500, 1200, 1800}) {
        HttpReply r = http_get(url + "/vcam/zoom?camera=1&instant=1&zoom=" + std::to_string(zoom),
                               "admin", admin_pass);
        ASSERT_EQ(r.status, 200);
        moves++;
        auto end = std::chrono::steady_clock::now() + 5s;
        while (count_of(http_get(url + "/vcam/requests", "admin", admin_pass).body,
                        "\"query\":\"zoom=") < static_cast<size_t>(moves) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(100ms);
    }
    std::string log = http_get(url + "/vcam/requests", "admin", admin_pass).body;
    EXPECT_GE(count_of(log, "\"query\":\"zoom="), 5u) << log;
    std::set<std::string> ports;
    for (size_t at = log.find("\"client_port\":"); at != std::string::npos;
         at = log.find("\"client_port\":", at + 1))
        ports.insert(log.substr(at + 14, log.find_first_of(",}", at) - at - 14));
    EXPECT_EQ(ports.size(), 1u) << "a new connection after a command: " << log;

    // Every request above came on a connection of its own, which the client closed: the
    // camera's side closes too, and none is left half-closed.
    auto end = std::chrono::steady_clock::now() + 3s;
    while (sockets_in_state(8080, "05") > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sockets_in_state(8080, "05"), 0) << "connections left in FIN-WAIT-2";
}

TEST(VcamStart, NothingOutlivesItsStarter)
{
    struct Case {
        const char *what;
        bool kill_starter; // else the program
        const char *says;
    } cases[] = {
        {"vcam start killed", true, ""},
        {"the program killed", false, "vcam: tandemlens was ended by SIGKILL; the camera stops"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir cam;
        ASSERT_EQ(run_vcam({"--state", cam.path, "install", PACKAGE_DIR}), 0);
        ChildPtr start = start_child({VCAM_BIN, "--state", cam.path, "start", "--port", "8082"});
        ASSERT_NE(child_wait_for(start.get(), "Ctrl-C stops the application", BANNER_WITHIN),
                  std::string::npos)
            << child_output(start.get());
        std::vector<int> pids = processes_naming(cam.path);
        EXPECT_GE(pids.size(), 3u) << "vcam start, the camera, the program";
        if (c.kill_starter) {
            child_signal(start.get(), SIGKILL);
        } else {
            for (int pid : processes_naming(cam.path + "/apps/"))
                kill(pid, SIGKILL);
        }
        int status = child_wait_exit(start.get(), 15s);
        EXPECT_TRUE(no_process_names(cam.path, 10s)) << child_output(start.get());
        if (!c.kill_starter) { // the program's end, as a shell gives it
            EXPECT_EQ(status, 128 + SIGKILL) << child_output(start.get());
        }
        EXPECT_NE(child_output(start.get()).find(c.says), std::string::npos)
            << child_output(start.get());
        if (c.kill_starter) { // the program had its clean stop
            EXPECT_NE(file_read(cam.path + "/logs/tandemlens.log").find("EXITING APPLICATION"),
                      std::string::npos);
        }
    }
}

TEST(VcamCommand, MistakesAreNamedInPlainText)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {"version", {"--version"}, 0, "vcam 1."},
        {"unknown command", {"frobnicate"}, 2, "vcam: unknown command \"frobnicate\""},
        {"port too high", {"start", "--port", "99999"}, 2, "--port 99999 is not a port"},
        {"port zero", {"start", "--port", "0"}, 2, "--port 0 is not a port"},
        {"not a number, in the C locale", {"--port", "abc", "start"}, 2, "\"abc\""},
        {"a file that is not there",
         {"--user", "u", "--password-file", "/nonexistent", "serve"},
         1,
         "\"/nonexistent\""},
        {"an option of another command",
         {"install", "--scenario", "x", "/tmp"},
         2,
         "Unknown option --scenario"},
        {"an argument too many", {"start", "now"}, 2, "vcam: start takes no arguments"},
        {"run without a program", {"run", "--duration", "1"}, 2, "run needs a program after --"},
        {"a lens pair that is not there",
         {"start", "--lenses", "zoom9"},
         2,
         "--lenses zoom9 is not a lens pair: give one of standard, linear, long-thermal"},
        {"a scene that is not there",
         {"start", "--scene", "zoo"},
         2,
         "--scene zoo is not a scene: give one of town, harbour, yard"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {VCAM_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildPtr child = start_child(argv, {"LC_ALL=C", "LANG=C"});
        EXPECT_EQ(child_wait_exit(child.get(), 10s), c.status) << child_output(child.get());
        EXPECT_NE(child_output(child.get()).find(c.says), std::string::npos)
            << child_output(child.get());
        EXPECT_EQ(child_output(child.get()).find('?'), std::string::npos)
            << child_output(child.get());
        EXPECT_EQ(child_output(child.get()).find("Camera page"), std::string::npos)
            << child_output(child.get());
    }
}

TEST(VcamRun, ItsTemporaryCameraGoesUnlessKept)
{
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "removed");
        TempDir tmp;
        std::vector<std::string> argv = {VCAM_BIN,     "run", "--scenario", "still",
                                         "--duration", "1",   "--package",  PACKAGE_DIR};
        if (keep)
            argv.push_back("--keep");
        argv.insert(argv.end(), {"--", TANDEMLENS_BIN});
        ChildPtr run = start_child(argv, {"TMPDIR=" + tmp.path});
        EXPECT_EQ(child_wait_exit(run.get(), 30s), 0) << child_output(run.get());
        g_autoptr(GDir) d = g_dir_open(tmp.path.c_str(), 0, nullptr);
        const char *left = g_dir_read_name(d);
        if (keep) {
            ASSERT_NE(left, nullptr);
            EXPECT_NE(child_output(run.get()).find("vcam: the camera's state is kept in " +
                                                   tmp.path + "/" + left),
                      std::string::npos)
                << child_output(run.get());
        } else {
            EXPECT_EQ(left, nullptr) << left;
        }
    }
}

TEST(VcamServe, ClosesItsSideWhenTheClientCloses)
{
    ChildPtr serve = start_child({VCAM_BIN, "serve", "--port", "80"});
    ASSERT_NE(child_wait_for(serve.get(), "vcam: listening on", 10s), std::string::npos)
        << child_output(serve.get());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // A command, then a query, on one connection: the 204 keeps it open.
    for (const char *query : {"zoom=100&camera=2", "query=position&camera=2"}) {
        std::string req = std::string("GET /vorda-cgi/com/ptz.cgi?") + query +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
        char buf[2048];
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << query;
        ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0) << query;
    }
    shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    auto t0 = std::chrono::steady_clock::now();
    // What is left of the replies, then the end of the stream.
    char buf[2048];
    ssize_t n = 1;
    while (n > 0 && poll(&p, 1, 3000) == 1)
        n = recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(n, 0) << "the server kept its side open";
    printf(
        "server side closed %.1f ms after the client's\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    close(fd);
    child_signal(serve.get(), SIGTERM);
    EXPECT_EQ(child_wait_exit(serve.get(), 10s), 0);
}

/* The lens models as lens.h and the README give them: the angles at both ends, each field of
 * view narrowing at every step of the travel, the sensors' aspect, and the default window's ends
 * near the thermal lens's widest and narrowest views. */
TEST(VcamLens, ModelsGiveTheDocumentedFieldsOfView)
{
    EXPECT_NEAR(vcam_lens_hfov(1, 1), 64.25, 0.005);
    EXPECT_NEAR(vcam_lens_hfov(1, 880), 24.85, 0.005);
    EXPECT_NEAR(vcam_lens_hfov(1, 2900), 5.69, 0.005);
    EXPECT_NEAR(vcam_lens_hfov(1, 9999), 2.40, 0.005);
    EXPECT_NEAR(vcam_lens_hfov(2, 1), 26.99, 0.005);
    EXPECT_NEAR(vcam_lens_hfov(2, 9999), 5.50, 0.005);
    EXPECT_DOUBLE_EQ(vcam_lens_focal(1, 1), 4.3);
    EXPECT_DOUBLE_EQ(vcam_lens_focal(1, 9999), 129);
    EXPECT_DOUBLE_EQ(vcam_lens_focal(2, 1), 16);
    EXPECT_DOUBLE_EQ(vcam_lens_focal(2, 9999), 80);
    for (int ch = 1; ch <= 2; ch++) {
        for (int p = 2; p <= 9999; p++)
            ASSERT_LT(vcam_lens_hfov(ch, p), vcam_lens_hfov(ch, p - 1)) << ch << " at " << p;
        EXPECT_DOUBLE_EQ(vcam_lens_hfov(ch, 0), vcam_lens_hfov(ch, 1));
        EXPECT_DOUBLE_EQ(vcam_lens_hfov(ch, 12000), vcam_lens_hfov(ch, 9999));
        const VcamLensModel *m = vcam_lens_model(ch);
        ASSERT_NE(m, nullptr);
        double tan_h = std::tan(vcam_lens_hfov(ch, 5000) * std::numbers::pi / 360);
        double tan_v = std::tan(vcam_lens_vfov(ch, 5000) * std::numbers::pi / 360);
        EXPECT_NEAR(tan_v / tan_h, ch == 1 ? 9.0 / 16 : 4.0 / 5, 1e-12);
    }
    EXPECT_EQ(vcam_lens_model(3), nullptr);
    EXPECT_EQ(vcam_lens_hfov(3, 100), 0);
    EXPECT_NEAR(vcam_lens_mismatch(880, 1), 100 * 26.99 / 24.85, 0.05);
    // The window 880..2900 is a fair straight line through the ends, within 10 %.
    EXPECT_NEAR(vcam_lens_mismatch(880, 1), 100, 10);
    EXPECT_NEAR(vcam_lens_mismatch(2900, 9999), 100, 10);
}

/* The other lens pairs as lens.h gives them; the standard pair is the one above, unchanged. */
TEST(VcamLens, ProfilesGiveTheirDocumentedFieldsOfView)
{
    const VcamLensProfile *standard = vcam_lens_profile("standard");
    ASSERT_NE(standard, nullptr);
    EXPECT_EQ(vcam_lens_profile(nullptr), standard);
    EXPECT_EQ(vcam_lens_profile(""), standard);
    EXPECT_EQ(vcam_lens_profile("zoom9"), nullptr);
    EXPECT_EQ(vcam_lens_profiles().size(), 3u);
    EXPECT_EQ(vcam_lens_profiles().data(), standard);
    for (int p : {1, 880, 2900, 5000, 9999})
        for (int ch = 1; ch <= 2; ch++)
            EXPECT_DOUBLE_EQ(vcam_profile_hfov(standard, ch, p), vcam_lens_hfov(ch, p));

    const VcamLensProfile *linear = vcam_lens_profile("linear");
    ASSERT_NE(linear, nullptr);
    EXPECT_DOUBLE_EQ(vcam_profile_focal(linear, 1, 1), 4.3);
    EXPECT_DOUBLE_EQ(vcam_profile_focal(linear, 1, 9999), 129);
    EXPECT_NEAR(vcam_profile_focal(linear, 1, 5000), (4.3 + 129) / 2, 1e-9);
    EXPECT_NEAR(vcam_profile_hfov(linear, 1, 1), 64.25, 0.005);
    EXPECT_NEAR(vcam_profile_hfov(linear, 1, 9999), 2.40, 0.005);
    EXPECT_DOUBLE_EQ(vcam_profile_hfov(linear, 2, 4000), vcam_lens_hfov(2, 4000));

    const VcamLensProfile *other = vcam_lens_profile("long-thermal");
    ASSERT_NE(other, nullptr);
    EXPECT_DOUBLE_EQ(vcam_profile_hfov(other, 1, 1234), vcam_lens_hfov(1, 1234));
    EXPECT_NEAR(vcam_profile_hfov(other, 2, 1), 17.46, 0.005);
    EXPECT_NEAR(vcam_profile_hfov(other, 2, 9999), 2.93, 0.005);
    EXPECT_NEAR(vcam_profile_focal(other, 2, 5000), 25 * std::sqrt(6.0), 1e-9);
    for (const VcamLensProfile &p : vcam_lens_profiles())
        for (int ch = 1; ch <= 2; ch++)
            for (int z = 2; z <= 9999; z++)
                ASSERT_LT(vcam_profile_hfov(&p, ch, z), vcam_profile_hfov(&p, ch, z - 1))
                    << p.name << " " << ch << " at " << z;
}

/* What a picture's test chart row says: the horizontal field of view, from the outermost pair of
 * marks wholly inside it, and where the chart's centre is against the picture's. */
struct ChartReading {
    int mark = -1;        // the pair measured; -1 when none was found
    double hfov_deg = 0;  // the field of view it gives
    double centre_px = 0; // the pair's middle right of the picture's middle, in pixels
};

static ChartReading read_chart(const VcamPicture &pic)
{
    const int w = pic.width, c = pic.components, j = pic.height / 2;
    const guint8 *row = &pic.pixels[static_cast<size_t>(j) * w * c];
    auto marks = vcam_chart_marks();
    const guint8 *board = vcam_chart_board_rgb();
    const double board_grey = vcam_thermal_grey(vcam_chart_board_celsius());
    // How far a pixel is from the board, and which mark a run's middle looks like, if any.
    auto off_board = [&](int i) {
        const guint8 *px = row + static_cast<size_t>(i) * c;
        if (c == 1)
            return std::fabs(px[0] - board_grey) > 15;
        for (int k = 0; k < 3; k++)
            if (std::abs(px[k] - board[k]) > 60)
                return true;
        return false;
    };
    auto which_mark = [&](int from, int to) {
        int a = from + 2, b = to - 2; // the middle, clear of the blur at its edges
        if (b < a)
            a = b = (from + to) / 2;
        double mean[3] = {0, 0, 0};
        for (int i = a; i <= b; i++)
            for (int k = 0; k < c; k++)
                mean[k] += row[static_cast<size_t>(i) * c + k];
        int best = -1;
        double best_distance = c == 1 ? 6 : 50; // beyond: something else (the star)
        for (size_t m = 0; m < marks.size(); m++) {
            double d = 0;
            for (int k = 0; k < c; k++) {
                double want = c == 1 ? vcam_thermal_grey(marks[m].celsius) : marks[m].rgb[k];
                d += std::pow(mean[k] / (b - a + 1) - want, 2);
            }
            if (std::sqrt(d) < best_distance) {
                best_distance = std::sqrt(d);
                best = static_cast<int>(m);
            }
        }
        return best;
    };
    struct Seen {
        double middle, width; // pixels
    };
    std::map<int, Seen> left, right; // by mark
    for (int i = 1; i < w - 1;) {
        if (!off_board(i) || off_board(i - 1)) {
            i++;
            continue;
        }
        int end = i;
        while (end + 1 < w && off_board(end + 1))
            end++;
        if (end + 1 < w) { // a run with the board on both sides
            int m = which_mark(i, end);
            double middle = (i + end) / 2.0 + 0.5;
            if (m >= 0)
                (middle < w / 2.0 ? left : right)[m] = {middle, end - i + 1.0};
        }
        i = end + 1;
    }
    ChartReading r;
    for (const auto &[m, at] : right) {
        if (!left.contains(m) || m < r.mark)
            continue;
        // A pair of marks: as wide as each other and as their distance from the middle says
        // (a speck of the star's spokes in a JPEG can take a mark's colour, never its shape).
        const Seen &l = left[m];
        double half = (at.middle - l.middle) / 2, want = marks[m].width / marks[m].tangent * half;
        if (std::fabs(at.width - want) > 2 + 0.2 * want ||
            std::fabs(l.width - want) > 2 + 0.2 * want || want < 3)
            continue;
        r.mark = m;
        r.hfov_deg = 2 * std::atan(marks[m].tangent * w / (2 * half)) * 180 / std::numbers::pi;
        r.centre_px = (at.middle + l.middle) / 2 - w / 2.0;
    }
    return r;
}

/* Each channel's picture shows the field of view its lens model gives at a position, measured on
 * the test chart, for every lens pair; the thermal picture sees the chart a little to the left,
 * as a camera 6 cm to the right of the visual one does. */
TEST(VcamPicture, ShowsTheFieldOfViewOfItsLens)
{
    struct Case {
        const char *profile;
        int channel;
        int position;
    } cases[] = {
        {"standard", 1, 1},        {"standard", 1, 880},   {"standard", 1, 2900},
        {"standard", 1, 9999},     {"standard", 2, 1},     {"standard", 2, 5000},
        {"standard", 2, 9999},     {"linear", 1, 5000},    {"linear", 2, 3000},
        {"long-thermal", 1, 1890}, {"long-thermal", 2, 1}, {"long-thermal", 2, 9999},
    };
    printf("%-13s %-8s %5s %9s %9s %6s %8s %8s\n", "lenses", "channel", "zoom", "model", "measured",
           "mark", "shift px", "ms");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " channel " + std::to_string(c.channel) + " at " +
                     std::to_string(c.position));
        const VcamLensProfile *profile = vcam_lens_profile(c.profile);
        ASSERT_NE(profile, nullptr);
        VcamPicture pic;
        auto t0 = std::chrono::steady_clock::now();
        vcam_picture_render(profile, c.channel, c.position, 1, pic);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        const VcamLensModel *m = vcam_profile_model(profile, c.channel);
        ASSERT_EQ(pic.width, m->pixels_wide);
        ASSERT_EQ(pic.height, m->pixels_high);
        ASSERT_EQ(pic.components, c.channel == 1 ? 3 : 1);
        ASSERT_EQ(pic.pixels.size(), static_cast<size_t>(pic.width) * pic.height * pic.components);
        ChartReading r = read_chart(pic);
        double model = vcam_profile_hfov(profile, c.channel, c.position);
        if (const char *dir = g_getenv("ARTIFACTS_DIR")) {
            std::string jpeg = vcam_picture_jpeg(pic, 85),
                        name = std::string(dir) + "/vcam-" + c.profile + "-" + m->name + "-" +
                               std::to_string(c.position) + ".jpg";
            g_file_set_contents(name.c_str(), jpeg.data(), static_cast<gssize>(jpeg.size()),
                                nullptr);
        }
        printf("%-13s %-8s %5d %8.3f° %8.3f° %6d %8.2f %8.1f\n", c.profile, m->name, c.position,
               model, r.hfov_deg, r.mark, r.centre_px, ms);
        ASSERT_GE(r.mark, 0) << "no pair of marks found";
        // A pair's middles are found to half a pixel each, hundreds of pixels apart.
        EXPECT_NEAR(r.hfov_deg / model, 1, 0.005);
        double tan_half = std::tan(model * std::numbers::pi / 360);
        double shift = c.channel == 2
                           ? -VCAM_BASELINE_M / vcam_chart_distance() * (pic.width / 2.0) / tan_half
                           : 0;
        EXPECT_NEAR(r.centre_px, shift, 0.75);
    }
}

/* A picture survives its JPEG: the size, and the chart still measures. */
TEST(VcamPicture, JpegKeepsWhatThePictureShows)
{
    for (int ch = 1; ch <= 2; ch++) {
        VcamPicture pic, back;
        vcam_picture_render(vcam_lens_profile(nullptr), ch, 2900, 7, pic);
        std::string jpeg = vcam_picture_jpeg(pic, 85);
        ASSERT_GT(jpeg.size(), 1000u);
        EXPECT_EQ(jpeg.substr(0, 3), "\xff\xd8\xff");
        ASSERT_TRUE(vcam_picture_from_jpeg(jpeg, back));
        EXPECT_EQ(back.width, pic.width);
        EXPECT_EQ(back.height, pic.height);
        EXPECT_EQ(back.components, pic.components);
        ChartReading a = read_chart(pic), b = read_chart(back);
        EXPECT_EQ(b.mark, a.mark);
        EXPECT_NEAR(b.hfov_deg / a.hfov_deg, 1, 0.003);
        printf("channel %d at 2900: %zu bytes of JPEG\n", ch, jpeg.size());
        if (const char *dir = g_getenv("ARTIFACTS_DIR")) // to look at
            g_file_set_contents(
                (std::string(dir) + "/vcam-picture-" + std::to_string(ch) + ".jpg").c_str(),
                jpeg.data(), static_cast<gssize>(jpeg.size()), nullptr);
    }
    VcamPicture none;
    EXPECT_FALSE(vcam_picture_from_jpeg("not a picture", none));
    EXPECT_FALSE(vcam_picture_from_jpeg("", none));
}

/* The thermal picture is its own: not a grey copy of the visual one (another lens, another
 * contrast, noise from picture to picture), and the sky in it has little contrast. */
TEST(VcamPicture, ThermalPictureHasItsOwnLook)
{
    VcamPicture a, b;
    const VcamLensProfile *p = vcam_lens_profile(nullptr);
    vcam_picture_render(p, 2, 1, 1, a);
    vcam_picture_render(p, 2, 1, 2, b);
    int differ = 0;
    for (size_t i = 0; i < a.pixels.size(); i++)
        differ += a.pixels[i] != b.pixels[i];
    EXPECT_GT(differ, static_cast<int>(a.pixels.size() / 10)) << "no sensor noise";
    EXPECT_LT(differ, static_cast<int>(a.pixels.size())) << "nothing but noise";
    // The top rows' left half is sky: a narrow spread of grey. The chart's row: a wide one.
    auto spread = [&a](int row, int columns) {
        auto first = a.pixels.begin() + static_cast<long>(row) * a.width;
        auto [lo, hi] = std::minmax_element(first, first + columns);
        return *hi - *lo;
    };
    EXPECT_LT(spread(2, a.width / 2), 12);
    EXPECT_GT(spread(a.height / 2, a.width), 60);
}

const char *const SNAP_ADMIN = "admin";
const char *const SNAP_PASS = "snapshots-for-tests";

class VcamSnapshots : public VcamSuite
{
  protected:
    static void SetUpTestSuite() { camera_start({SNAP_ADMIN, SNAP_PASS, true}); }
};

static std::string snapshot_url(int channel, guint port = 80)
{
    return "http://127.0.0.1:" + std::to_string(port) +
           "/vorda-cgi/snapshot.cgi?camera=" + std::to_string(channel);
}

/* The snapshot path beside the PTZ interface: its accounts, a JPEG of each channel's size that
 * shows the lens where it is. */
TEST_F(VcamSnapshots, AnswersAJpegOfEachLensForItsAccountsOnly)
{
    EXPECT_EQ(http_get(snapshot_url(1)).status, 401);
    EXPECT_EQ(http_get(snapshot_url(1), SNAP_ADMIN, "wrong").status, 401);
    EXPECT_EQ(http_get(snapshot_url(2), "nobody", SNAP_PASS).status, 401);
    EXPECT_EQ(http_get(snapshot_url(3), SNAP_ADMIN, SNAP_PASS).status, 400);
    EXPECT_EQ(http_get("http://127.0.0.1/vorda-cgi/snapshot.cgi", SNAP_ADMIN, SNAP_PASS).status,
              400);
    vcam_set_zoom(cam.get(), 1, 2900);
    vcam_set_zoom(cam.get(), 2, 9999);
    for (int ch = 1; ch <= 2; ch++) {
        SCOPED_TRACE(ch);
        auto t0 = std::chrono::steady_clock::now();
        HttpReply r = http_get(snapshot_url(ch), SNAP_ADMIN, SNAP_PASS);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.content_type, "image/jpeg");
        VcamPicture pic;
        ASSERT_TRUE(vcam_picture_from_jpeg(r.body, pic));
        EXPECT_EQ(pic.width, ch == 1 ? 1280 : 640);
        EXPECT_EQ(pic.height, ch == 1 ? 720 : 512);
        EXPECT_EQ(pic.components, ch == 1 ? 3 : 1);
        double model = vcam_lens_hfov(ch, ch == 1 ? 2900 : 9999);
        EXPECT_NEAR(read_chart(pic).hfov_deg / model, 1, 0.005);
        printf("channel %d: %zu bytes in %.1f ms\n", ch, r.body.size(), ms);
    }
    // A move shows in the next picture.
    vcam_set_zoom(cam.get(), 1, 880);
    HttpReply r = http_get(snapshot_url(1), SNAP_ADMIN, SNAP_PASS);
    VcamPicture pic;
    ASSERT_TRUE(vcam_picture_from_jpeg(r.body, pic));
    EXPECT_NEAR(read_chart(pic).hfov_deg / vcam_lens_hfov(1, 880), 1, 0.005);
}

/* A camera of another lens pair says so and shows it; an unknown pair is no camera. */
TEST(VcamSnapshotLenses, ACameraShowsItsOwnLensPair)
{
    VcamConfig cfg;
    cfg.port = 81;
    cfg.lenses = "long-thermal";
    g_autoptr(GError) error = nullptr;
    VcamPtr cam = vcam_start(cfg, &error);
    ASSERT_TRUE(cam) << error->message;
    EXPECT_STREQ(vcam_lenses(cam.get()), "long-thermal");
    vcam_set_zoom(cam.get(), 2, 9999);
    HttpReply r = http_get(snapshot_url(2, 81));
    ASSERT_EQ(r.status, 200);
    VcamPicture pic;
    ASSERT_TRUE(vcam_picture_from_jpeg(r.body, pic));
    EXPECT_NEAR(read_chart(pic).hfov_deg / 2.93, 1, 0.005);
    cam.reset();

    cfg.lenses = "zoom9";
    VcamPtr none = vcam_start(cfg, &error);
    EXPECT_FALSE(none);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "unknown lens profile zoom9 (standard, linear, long-thermal)");
}

/* vcam start --lenses: the camera of that lens pair, named on its API, its pictures by it. */
class VcamDeviceLinear : public VcamDevice
{
  protected:
    void SetUp() override
    {
        options = {"--lenses", "linear"};
        VcamDevice::SetUp();
    }
};

TEST_F(VcamDeviceLinear, StartsWithTheLensPairItWasGiven)
{
    HttpReply r = http_get(url + "/vcam/lenses", "admin", admin_pass);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"profile\":\"linear\""), std::string::npos) << r.body.substr(0, 300);
    EXPECT_NE(r.body.find("\"formula\":\"f = 4.3 mm + 124.7 mm * u\""), std::string::npos);
    r = http_get(url + "/vcam/zoom?camera=1&instant=1&zoom=5000", "admin", admin_pass);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"lenses\":\"linear\""), std::string::npos) << r.body;
    r = http_get(url + "/vorda-cgi/snapshot.cgi?camera=1", "admin", admin_pass);
    ASSERT_EQ(r.status, 200);
    VcamPicture pic;
    ASSERT_TRUE(vcam_picture_from_jpeg(r.body, pic));
    double model = vcam_profile_hfov(vcam_lens_profile("linear"), 1, 5000);
    EXPECT_NEAR(read_chart(pic).hfov_deg / model, 1, 0.005);
    EXPECT_GT(std::fabs(model - vcam_lens_hfov(1, 5000)), 1); // not the standard pair's
}

/* The scene table: the default first, names as the help and the errors give them. */
TEST(VcamScene, TheTableNamesEachScene)
{
    ASSERT_EQ(vcam_scenes().size(), 3u);
    EXPECT_EQ(vcam_scene(nullptr), vcam_scenes().data());
    EXPECT_EQ(vcam_scene(""), vcam_scenes().data());
    EXPECT_STREQ(vcam_scene(nullptr)->name, "town");
    EXPECT_EQ(vcam_scene("zoo"), nullptr);
    EXPECT_STREQ(vcam_scene_names(), "town, harbour, yard");
    for (const VcamScene &s : vcam_scenes())
        EXPECT_EQ(vcam_scene(s.name), &s);
}

/* Every scene through every lens at a few positions: both pictures of their size, and the chart
 * on the line of sight measures the lens model's field of view in each, the thermal one shifted
 * by the parallax. */
TEST(VcamScene, EverySceneShowsTheFieldOfViewOfItsLens)
{
    struct Case {
        const char *profile;
        int channel;
        int position;
    } cases[] = {
        {"standard", 1, 1},  {"standard", 1, 2900},     {"standard", 1, 9999},
        {"standard", 2, 1},  {"standard", 2, 5000},     {"standard", 2, 9999},
        {"linear", 1, 5000}, {"long-thermal", 2, 9999},
    };
    printf("%-8s %-13s %-8s %5s %9s %9s %6s %8s\n", "scene", "lenses", "channel", "zoom", "model",
           "measured", "mark", "ms");
    for (const VcamScene &scene : vcam_scenes()) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(scene.name) + ", " + c.profile + " channel " +
                         std::to_string(c.channel) + " at " + std::to_string(c.position));
            const VcamLensProfile *profile = vcam_lens_profile(c.profile);
            const VcamLensModel *m = vcam_profile_model(profile, c.channel);
            VcamPicture pic;
            auto t0 = std::chrono::steady_clock::now();
            vcam_picture_render_scene(&scene, profile, c.channel, c.position, 1, pic);
            double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            ASSERT_EQ(pic.width, m->pixels_wide);
            ASSERT_EQ(pic.height, m->pixels_high);
            ASSERT_EQ(pic.components, c.channel == 1 ? 3 : 1);
            ASSERT_EQ(pic.pixels.size(),
                      static_cast<size_t>(pic.width) * pic.height * pic.components);
            if (const char *dir = g_getenv("ARTIFACTS_DIR")) {
                std::string jpeg = vcam_picture_jpeg(pic, 85),
                            name = std::string(dir) + "/vcam-scene-" + scene.name + "-" +
                                   c.profile + "-" + m->name + "-" + std::to_string(c.position) +
                                   ".jpg";
                g_file_set_contents(name.c_str(), jpeg.data(), static_cast<gssize>(jpeg.size()),
                                    nullptr);
            }
            ChartReading r = read_chart(pic);
            double model = vcam_profile_hfov(profile, c.channel, c.position);
            printf("%-8s %-13s %-8s %5d %8.3f° %8.3f° %6d %8.1f\n", scene.name, c.profile, m->name,
                   c.position, model, r.hfov_deg, r.mark, ms);
            ASSERT_GE(r.mark, 0) << "no pair of marks found";
            EXPECT_NEAR(r.hfov_deg / model, 1, 0.005);
            double tan_half = std::tan(model * std::numbers::pi / 360);
            double shift = c.channel == 2 ? -VCAM_BASELINE_M / vcam_chart_distance() *
                                                (pic.width / 2.0) / tan_half
                                          : 0;
            EXPECT_NEAR(r.centre_px, shift, 0.75);
        }
    }
}

/* The share of a grey picture where it cannot tell one place from the next: pixels whose whole
 * neighbourhood (RADIUS either way) lies within LEVELS grey levels of the neighbourhood's mean. */
static double flat_share(const VcamPicture &pic, int radius = 4, double levels = 3)
{
    // The neighbourhood's least, greatest and sum, along the rows first, then down the columns
    // of those: this suite is built without optimisation, and it counts some million pixels.
    const int w = pic.width, h = pic.height, side = 2 * radius + 1;
    const guint8 *px = pic.pixels.data();
    std::vector<int> row_lo(static_cast<size_t>(w) * h), row_hi(row_lo.size()),
        row_sum(row_lo.size());
    for (int j = 0; j < h; j++)
        for (int i = radius; i < w - radius; i++) {
            const guint8 *g = px + static_cast<size_t>(j) * w + i - radius;
            int lo = 255, hi = 0, sum = 0;
            for (int u = 0; u < side; u++) {
                lo = g[u] < lo ? g[u] : lo;
                hi = g[u] > hi ? g[u] : hi;
                sum += g[u];
            }
            const size_t k = static_cast<size_t>(j) * w + i;
            row_lo[k] = lo;
            row_hi[k] = hi;
            row_sum[k] = sum;
        }
    int flat = 0, counted = 0;
    for (int j = radius; j < h - radius; j++) {
        for (int i = radius; i < w - radius; i++) {
            int lo = 255, hi = 0, sum = 0;
            for (int v = -radius; v <= radius; v++) {
                const size_t k = static_cast<size_t>(j + v) * w + i;
                lo = row_lo[k] < lo ? row_lo[k] : lo;
                hi = row_hi[k] > hi ? row_hi[k] : hi;
                sum += row_sum[k];
            }
            double mean = static_cast<double>(sum) / (side * side);
            flat += hi - mean <= levels && mean - lo <= levels;
            counted++;
        }
    }
    return static_cast<double>(flat) / counted;
}

/* What each scene's description says of its thermal picture: the harbour's is mostly places a
 * measurement cannot tell apart (water and sky, more than 85 %), its middle too at every zoom;
 * the yard's has texture nearly everywhere (under 25 %, but for its sky at the widest); the town
 * is between. The middle third (213 x 171 pixels around the centre) is counted apart. */
TEST(VcamScene, ThermalContrastIsAsDescribed)
{
    struct Case {
        const char *scene;
        int position;
        double least, most;               // of the whole picture
        double middle_least, middle_most; // of its middle third
    } cases[] = {
        {"harbour", 1, 0.85, 1, 0.6, 1},    {"harbour", 2500, 0.85, 1, 0.6, 1},
        {"harbour", 5000, 0.85, 1, 0.6, 1}, {"harbour", 9999, 0.85, 1, 0.6, 1},
        {"yard", 1, 0, 0.45, 0, 0.25},      {"yard", 2500, 0, 0.25, 0, 0.25},
        {"yard", 5000, 0, 0.25, 0, 0.25},   {"yard", 9999, 0, 0.25, 0, 0.25},
        {"town", 1, 0.4, 0.85, 0, 1},       {"town", 9999, 0.4, 0.85, 0, 1},
    };
    const VcamLensProfile *profile = vcam_lens_profile(nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.scene) + " at " + std::to_string(c.position));
        VcamPicture pic, middle;
        vcam_picture_render_scene(vcam_scene(c.scene), profile, 2, c.position, 1, pic);
        middle.width = pic.width / 3;
        middle.height = pic.height / 3;
        middle.components = 1;
        for (int j = 0; j < middle.height; j++) {
            auto row = pic.pixels.begin() + static_cast<long>(j + middle.height) * pic.width +
                       middle.width;
            middle.pixels.insert(middle.pixels.end(), row, row + middle.width);
        }
        double all = flat_share(pic), centre = flat_share(middle);
        printf("%-8s %5d: %5.1f %% of the thermal picture flat, %5.1f %% of its middle\n", c.scene,
               c.position, 100 * all, 100 * centre);
        EXPECT_GE(all, c.least);
        EXPECT_LE(all, c.most);
        EXPECT_GE(centre, c.middle_least);
        EXPECT_LE(centre, c.middle_most);
    }
}

/* The visual sensor's noise: about 1.5 grey levels rms, new at every picture, the scene beneath
 * it the same. */
TEST(VcamScene, VisualPictureHasSensorNoise)
{
    for (const VcamScene &scene : vcam_scenes()) {
        SCOPED_TRACE(scene.name);
        VcamPicture a, b;
        vcam_picture_render_scene(&scene, vcam_lens_profile(nullptr), 1, 2900, 1, a);
        vcam_picture_render_scene(&scene, vcam_lens_profile(nullptr), 1, 2900, 2, b);
        double squares = 0, mean = 0;
        for (size_t i = 0; i < a.pixels.size(); i++) {
            double d = a.pixels[i] - b.pixels[i];
            squares += d * d;
            mean += d;
        }
        // Two pictures' noises apart: twice one's variance.
        double rms = std::sqrt(squares / static_cast<double>(a.pixels.size()) / 2);
        printf("%-8s visual noise %.2f grey levels rms\n", scene.name, rms);
        EXPECT_GT(rms, 1.0);
        EXPECT_LT(rms, 2.0);
        EXPECT_NEAR(mean / static_cast<double>(a.pixels.size()), 0, 0.05);
    }
}

/* A camera of another scene says so and shows it, chart and all; an unknown scene is no camera. */
TEST(VcamSnapshotScene, ACameraShowsItsOwnScene)
{
    VcamConfig cfg;
    cfg.port = 82;
    cfg.scene = "harbour";
    g_autoptr(GError) error = nullptr;
    VcamPtr cam = vcam_start(cfg, &error);
    ASSERT_TRUE(cam) << error->message;
    EXPECT_STREQ(vcam_scene_name(cam.get()), "harbour");
    EXPECT_STREQ(vcam_lenses(cam.get()), "standard");
    vcam_set_zoom(cam.get(), 2, 5000);
    HttpReply r = http_get(snapshot_url(2, 82));
    ASSERT_EQ(r.status, 200);
    VcamPicture pic, rendered;
    ASSERT_TRUE(vcam_picture_from_jpeg(r.body, pic));
    EXPECT_NEAR(read_chart(pic).hfov_deg / vcam_lens_hfov(2, 5000), 1, 0.005);
    vcam_picture_render_scene(vcam_scene("harbour"), vcam_lens_profile(nullptr), 2, 5000, 1,
                              rendered);
    EXPECT_NEAR(flat_share(pic), flat_share(rendered), 0.05); // the harbour's, through its JPEG
    cam.reset();

    cfg.scene = "zoo";
    VcamPtr none = vcam_start(cfg, &error);
    EXPECT_FALSE(none);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "unknown scene zoo (town, harbour, yard)");
}

/* vcam start --scene: the camera of that scene, named on its API, its pictures of it. */
class VcamDeviceYard : public VcamDevice
{
  protected:
    void SetUp() override
    {
        options = {"--scene", "yard"};
        VcamDevice::SetUp();
    }
};

TEST_F(VcamDeviceYard, StartsWithTheSceneItWasGiven)
{
    HttpReply r = http_get(url + "/vcam/scenes", "admin", admin_pass);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"scene\":\"yard\""), std::string::npos) << r.body;
    for (const VcamScene &s : vcam_scenes())
        EXPECT_NE(r.body.find(std::string("{\"name\":\"") + s.name + "\",\"meaning\":\"" +
                              s.meaning + "\"}"),
                  std::string::npos)
            << r.body;
    r = http_get(url + "/vcam/state", "admin", admin_pass);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"scene\":\"yard\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"lenses\":\"standard\""), std::string::npos) << r.body;
    r = http_get(url + "/vcam/zoom?camera=2&instant=1&zoom=1", "admin", admin_pass);
    ASSERT_EQ(r.status, 200);
    r = http_get(url + "/vorda-cgi/snapshot.cgi?camera=2", "admin", admin_pass);
    ASSERT_EQ(r.status, 200);
    VcamPicture pic;
    ASSERT_TRUE(vcam_picture_from_jpeg(r.body, pic));
    EXPECT_NEAR(read_chart(pic).hfov_deg / vcam_lens_hfov(2, 1), 1, 0.005);
    EXPECT_LT(flat_share(pic), 0.35); // the yard's texture, not the town's sky
}
