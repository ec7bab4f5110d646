/* Hostile and careless requests against the real program over its socket: each one that fails
 * changes nothing (the store file's bytes and what settings/get reports stay the same), and a
 * request that tries to forge a log line writes exactly one line per message on standard output,
 * standard error and the system log. */
#include "helpers.h"

#include <gtest/gtest.h>

#include <csignal>

namespace
{

const std::string XML_DECL = "<?xml version=\"1.0\"?>\r\n";
const std::string FORGED = "** Message: 12:00:00.000: GOT SIGTERM OR SIGINT";

class Hostile : public CameraTest
{
  protected:
    // The program, its standard output and standard error read apart.
    ChildPtr app;

    void SetUp() override
    {
        CameraTest::SetUp();
        ProgramOptions opts;
        opts.dir = dir.path;
        opts.split_stderr = true;
        app = start_program(opts);
        ASSERT_TRUE(wait_err(PROGRAM_READY_LINE)) << stderr_text();
        // The poll thread writes it; the system log's copy may come in later than stderr's.
        ASSERT_TRUE(syslog.wait_for("Initializing PTZ library")) << syslog.text();
    }

    HttpReply api(const std::string &path_and_query, const std::string *form = nullptr)
    {
        return http_unix(dir.path + "/http/tandemlens.sock",
                         "http://localhost/local/tandemlens/" + path_and_query, form);
    }

    std::string stdout_text() { return child_output(app.get()); }
    std::string stderr_text() { return child_errors(app.get()); }
    bool wait_err(const std::string &text, size_t from = 0)
    {
        return child_wait_for(app.get(), text, 5s, from, true) != std::string::npos;
    }
};

/* The lines of text after byte offset from, empty ones left out. */
std::vector<std::string> lines_after(const std::string &text, size_t from)
{
    std::vector<std::string> lines;
    g_auto(GStrv) parts = g_strsplit(text.substr(from).c_str(), "\n", -1);
    for (char **p = parts; *p != nullptr; p++)
        if (**p != '\0')
            lines.push_back(*p);
    return lines;
}

struct HostileCase {
    const char *what;
    std::string query; // the request's options: as a query, or a form body with form set
    bool form;
    std::string reply; // after the XML declaration; "" when the HTTP layer refuses it
};

} // namespace

TEST_F(Hostile, AFailedRequestChangesNothing)
{
    const HostileCase cases[] = {
        {"a device parameter", "param=root.PTZ.Support.S2.AbsoluteZoom&value=false", false,
         "<error description='Could not set root.PTZ.Support.S2.AbsoluteZoom to false'/>"},
        {"the same in a form body", "param=root.PTZ.Support.S2.AbsoluteZoom&value=false", true,
         "<error description='Could not set root.PTZ.Support.S2.AbsoluteZoom to false'/>"},
        {"the program's own under its full name", "param=root.tandemlens.StartZoom&value=1200",
         false, "<error description='Could not set root.tandemlens.StartZoom to 1200'/>"},
        {"another case", "param=STARTZOOM&value=1200", false,
         "<error description='Could not set STARTZOOM to 1200'/>"},
        {"an undeclared name", "param=Unknown&value=5", false,
         "<error description='Could not set Unknown to 5'/>"},
        {"a value that is not UTF-8", "param=PTZUsername&value=%ff%fe", false,
         "<error description='Could not set PTZUsername to \\xff\\xfe'/>"},
        {"a control character", "param=PTZUsername&value=a%09b", false,
         "<error description='Could not set PTZUsername to a\\tb'/>"},
        {"a C1 control character", "param=PTZUsername&value=op%c2%85", false,
         "<error description='Could not set PTZUsername to op\\xc2\\x85'/>"},
        {"a line feed in a bound", "param=StartZoom&value=1200%0A", false,
         "<error description='Could not set StartZoom to 1200\\n'/>"},
        {"a line feed in a form body", "param=EndZoom&value=1%0D%0A2", true,
         "<error description='Could not set EndZoom to 1\\r\\n2'/>"},
        {"a password that is not UTF-8", "param=PTZPassword&value=%ff" + PTZ_PASS, false,
         "<error description='Could not set PTZPassword to *****'/>"},
        {"a password in another case", "param=ptzPassword&value=new", false,
         "<error description='Could not set ptzPassword to *****'/>"},
        {"a name with a control character", "param=Start%0AZoom&value=1", false,
         "<error description='Could not set Start\\nZoom to 1'/>"},
        {"markup in the name", "param=%27/%3E%3Cx%20y=%27&value=1", false,
         "<error description='Could not set &apos;/&gt;&lt;x y=&apos; to 1'/>"},
        // A NUL cannot reach a handler as text: the HTTP layer refuses the request (400).
        {"a NUL in the name", "param=x%00StartZoom&value=1", false, ""},
        {"a NUL in the value", "param=PTZUsername&value=ab%00cd", false, ""},
        {"a NUL in a form body", "param=PTZUsername&value=ab%00cd", true, ""},
    };
    const std::string settings = api("settings/get").body;
    ASSERT_NE(settings.find("<param name='StartZoom' value='880'/>"), std::string::npos);
    const std::string store = file_read(dir.file("parameters.ini"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply r = c.form ? api("settings/set", &c.query) : api("settings/set?" + c.query);
        if (!c.reply.empty()) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, XML_DECL + c.reply);
        } else {
            EXPECT_EQ(r.status, 400) << r.body;
        }
        EXPECT_TRUE(g_utf8_validate(r.body.data(), static_cast<gssize>(r.body.size()), nullptr));
        EXPECT_EQ(file_read(dir.file("parameters.ini")), store);
        EXPECT_EQ(api("settings/get").body, settings);
    }
    EXPECT_EQ(stdout_text().find(PTZ_PASS), std::string::npos);
    EXPECT_EQ(stderr_text().find(PTZ_PASS), std::string::npos);
    EXPECT_EQ(syslog.text().find(PTZ_PASS), std::string::npos);
}

struct ForgeCase {
    const char *what;
    std::string query;
    size_t out_lines, err_lines; // messages on each stream; the system log has both
    std::string last;            // the last message, on standard error
};

TEST_F(Hostile, ForgedLogLinesStayOneLinePerMessage)
{
    const std::string forge = "%0A**%20Message:%2012:00:00.000:%20GOT%20SIGTERM%20OR%20SIGINT";
    const ForgeCase cases[] = {
        // A plain value with a forged name: the wrapper reports, then the interface logs.
        {"in the name", "param=StartZoom" + forge + "&value=1", 1, 1,
         "api_settings_set: Could not set StartZoom\\n" + FORGED.substr(0, 11)},
        // A value that is not plain text is refused before the wrapper sees it.
        {"in the value", "param=PTZUsername&value=x" + forge + "%0D", 0, 1,
         "api_settings_set: Could not set PTZUsername to x\\n" + FORGED.substr(0, 11)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        size_t out_from = stdout_text().size(), err_from = stderr_text().size(),
               log_from = syslog.text().size();
        HttpReply r = api("settings/set?" + c.query);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("<error description='Could not set "), std::string::npos);
        ASSERT_TRUE(wait_err(c.last, err_from)) << stderr_text().substr(err_from);
        ASSERT_TRUE(syslog.wait_for(c.last));
        // Anything else the request caused: a tick later the main loop has answered the status
        // reply after it, and the output has had a tick's time to arrive.
        ASSERT_TRUE(wait_ticks(1));

        auto out = lines_after(stdout_text(), out_from), err = lines_after(stderr_text(), err_from),
             log = lines_after(syslog.text(), log_from);
        EXPECT_EQ(out.size(), c.out_lines) << stdout_text().substr(out_from);
        EXPECT_EQ(err.size(), c.err_lines) << stderr_text().substr(err_from);
        EXPECT_EQ(log.size(), c.out_lines + c.err_lines) << syslog.text().substr(log_from);
        for (const auto &l : out)
            EXPECT_EQ(
                l.rfind("Camera: Cannot dispatch updated parameter StartZoom\\n** Message: ", 0),
                0u)
                << l;
        for (const auto &l : err)
            EXPECT_NE(l.find(c.last), std::string::npos) << l;
        for (const auto &l : log)
            EXPECT_EQ(l.rfind("<1", 0), 0u) << "not a record of its own: " << l;
        for (const auto *stream : {&out, &err, &log})
            for (const auto &l : *stream)
                EXPECT_EQ(l.find(FORGED), l.find("\\n" + FORGED) + 2) << "forged: " << l;
    }
}

TEST_F(Hostile, AStoredUserNameWithControlCharactersStaysText)
{
    // Written by the device's own tools: a key file keeps a tab escaped as \t.
    size_t from = stderr_text().size();
    write_params(dir.path, params_text("880", "2900", "op\\terator\\n<x>", PTZ_PASS));
    ASSERT_TRUE(wait_err("Got new PTZ username op\\terator\\n<x>", from)) << stderr_text();
    HttpReply r = api("settings/get");
    EXPECT_NE(r.body.find("<param name='PTZUsername' value='op\\terator\\n&lt;x&gt;'/>"),
              std::string::npos)
        << r.body;
    // One record for the name, its tab and line end escaped; every line a record of its own.
    // (The next tick, refused under the new name, may have logged its own lines meanwhile.)
    size_t named = 0;
    for (const auto &l : lines_after(stderr_text(), from)) {
        EXPECT_EQ(l.rfind("** Message: ", 0), 0u) << "not a record of its own: " << l;
        if (l.find("Got new PTZ username") != std::string::npos) {
            named++;
            EXPECT_TRUE(g_str_has_suffix(l.c_str(), "Got new PTZ username op\\terator\\n<x>")) << l;
        }
    }
    EXPECT_EQ(named, 1u) << stderr_text().substr(from);
}
