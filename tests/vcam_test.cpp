/* The virtual camera as a user drives it: installing the application package, starting the
 * camera with its web server on a port (in this test's own network namespace), access control,
 * the parameter tool, and the headless run. */
#include "helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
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
    Child c(argv);
    int status = c.wait_exit(60s);
    if (out != nullptr)
        *out = c.output();
    return status;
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
    std::string text = read_file(cam.path + "/parameters.ini");
    text.erase(text.find("EndZoom="),
               text.find('\n', text.find("EndZoom=")) - text.find("EndZoom=") + 1);
    write_file(cam.path + "/parameters.ini", text);
    ASSERT_EQ(run_vcam({"--state", cam.path, "install", PACKAGE_DIR}), 0);
    EXPECT_EQ(param(cam.path, "root.tandemlens", "StartZoom"), "1234");
    EXPECT_EQ(param(cam.path, "root.tandemlens", "PTZUsername"), "other");
    EXPECT_EQ(param(cam.path, "root.tandemlens", "EndZoom"), "2900");
    EXPECT_EQ(account(cam.path, "operator", "password"), op_pass);

    ASSERT_EQ(run_vcam({"--state", cam.path, "param", "get", "root.tandemlens.StartZoom"}, &out),
              0);
    EXPECT_EQ(out, "1234\n");
    ASSERT_EQ(run_vcam({"--state", cam.path, "param", "get", "root.tandemlens.PTZPassword"}, &out),
              0);
    EXPECT_EQ(out, "*****\n");
    EXPECT_NE(run_vcam({"--state", cam.path, "param", "set", "root.tandemlens.Nope", "1"}, &out),
              0);
}

class VcamDevice : public ::testing::Test
{
  protected:
    TempDir cam;
    std::unique_ptr<Child> device;
    std::string url = "http://127.0.0.1:8080";
    std::string admin_pass;

    void SetUp() override
    {
        ASSERT_EQ(run_vcam({"--state", cam.path, "install", PACKAGE_DIR}), 0);
        device = std::make_unique<Child>(
            std::vector<std::string>{VCAM_BIN, "--state", cam.path, "start", "--port", "8080"},
            std::vector<std::string>{}, true);
        ASSERT_NE(device->wait_for("Initializing PTZ library", 10s), std::string::npos)
            << device->output();
        admin_pass = account(cam.path, "admin", "password");
        ASSERT_FALSE(admin_pass.empty());
        // Printed once, when it was made.
        EXPECT_NE(device->output().find("admin / " + admin_pass), std::string::npos);
    }

    void TearDown() override
    {
        device->signal_group(SIGINT); // Ctrl-C in the terminal that started it
        device->signal(SIGTERM);      // and the platform's stop on top of it
        EXPECT_EQ(device->wait_exit(15s), 0);
        std::string out = device->output();
        EXPECT_NE(out.find("EXITING APPLICATION"), std::string::npos) << out;
        EXPECT_NE(out.find("vcam: tandemlens exited with status 0"), std::string::npos) << out;
        // The camera keeps the program's output and what it sent to the system log.
        EXPECT_NE(read_file(cam.path + "/logs/tandemlens.log").find("EXITING APPLICATION"),
                  std::string::npos);
        std::string syslog = read_file(cam.path + "/logs/syslog.log");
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
        {"administrator, the application", "/local/tandemlens/settings/get", "admin", admin_pass,
         200},
        {"administrator, a package file", "/local/tandemlens/", "admin", admin_pass, 200},
        {"administrator, the camera page", "/vcam/", "admin", admin_pass, 200},
        {"the application's folder without its slash", "/local/tandemlens", "admin", admin_pass,
         301},
        {"another application", "/local/other/settings/get", "admin", admin_pass, 404},
    };
    size_t from = device->output().size();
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
    std::string after = device->output().substr(from);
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
    size_t from = device->output().size();
    ASSERT_EQ(run_vcam({"--state", cam.path, "param", "set", "root.tandemlens.StartZoom", "1500"}),
              0);
    EXPECT_NE(device->wait_for("Got start zoom plimo: 1500", 5s, from), std::string::npos)
        << device->output();
    // And the web API for the same, as the camera page would use it.
    HttpReply r =
        http_get(url + "/vcam/param?name=root.tandemlens.EndZoom&value=2500", "admin", admin_pass);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(device->wait_for("Got new PTZ endpoints 1500, 2500", 5s, from), std::string::npos);
    r = http_get(url + "/vcam/param?name=root.tandemlens.PTZPassword", "admin", admin_pass);
    EXPECT_EQ(r.body, "{\"name\":\"root.tandemlens.PTZPassword\",\"value\":\"*****\"}");
}

TEST(VcamRun, HeadlessRunPrintsATableAndASummary)
{
    TempDir cam;
    std::string out;
    Child run({VCAM_BIN, "--state", cam.path, "run", "--scenario", "sweep", "--duration", "6",
               "--package", PACKAGE_DIR, "--", TANDEMLENS_BIN});
    EXPECT_EQ(run.wait_exit(30s), 0);
    out = run.output();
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
}
