/* The configuration is tests/lighttpd/lighttpd.conf.in with its placeholders filled; readiness
 * is a connection accepted on port 80, since lighttpd -D says nothing once it listens. */
#include "lighttpd.h"

#include "files.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#ifndef LIGHTTPD_FILES // tests/lighttpd, set by the build
#error LIGHTTPD_FILES must name the folder of lighttpd.conf.in and ptz.cgi
#endif

namespace
{

// The probe connects and closes without sending anything, and it reports true once something
// accepts on the loopback port.
bool accepts_on_80()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

std::string replaced_all(std::string text, const std::string &what, const std::string &with)
{
    // Searching again from past the inserted text keeps a replacement that contains `what` from
    // being replaced again. For example, "@DIR@" replaced by "/x/@DIR@" is done once, not
    // endlessly.
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

/* user:realm:md5(user:realm:password), the htdigest file's line. */
std::string htdigest_line(const std::string &user, const std::string &password)
{
    // This is Digest's HA1, the MD5 of user:realm:password as lowercase hex. The realm is fixed to
    // "camera", and the same realm goes into both the hashed text and the line.
    std::string ha1 = user + ":camera:" + password;
    g_autofree char *md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, ha1.c_str(), -1);
    return user + ":camera:" + md5 + "\n";
}

bool write_unless_there(const std::string &path, const std::string &text, GError **error)
{
    // An existing file is kept without its contents being checked. The || short-circuits, so
    // nothing is written in that case.
    return g_file_test(path.c_str(), G_FILE_TEST_EXISTS) || file_write(path, text, error);
}

} // namespace

std::string lighttpd_program()
{
    g_autofree char *found = g_find_program_in_path("lighttpd");
    if (found != nullptr)
        return found;
    // Outside root's PATH, where Debian puts it.
    return g_file_test("/usr/sbin/lighttpd", G_FILE_TEST_IS_EXECUTABLE) ? "/usr/sbin/lighttpd" : "";
}

std::string lighttpd_state_file(const LighttpdOptions &opts, const std::string &name)
{
    return opts.dir + "/state/" + name;
}

bool lighttpd_state_set(const LighttpdOptions &opts, const std::string &name,
                        const std::string &text, GError **error)
{
    return file_write(lighttpd_state_file(opts, name), text, error);
}

void lighttpd_state_clear(const LighttpdOptions &opts, const std::string &name)
{
    unlink(lighttpd_state_file(opts, name).c_str());
}

ChildPtr lighttpd_start(const LighttpdOptions &opts, GError **error)
{
    std::string program = lighttpd_program();
    if (program.empty()) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOENT,
                    "lighttpd is not installed (.ci/install-deps installs it)");
        return nullptr;
    }
    const std::string files = LIGHTTPD_FILES;
    g_autofree char *conf_in = nullptr;
    if (!g_file_get_contents((files + "/lighttpd.conf.in").c_str(), &conf_in, nullptr, error))
        return nullptr;
    // Every occurrence of each placeholder is replaced, and opts.dir is inserted verbatim.
    std::string conf = replaced_all(conf_in, "@DIR@", opts.dir);
    conf = replaced_all(conf, "@CGI@", files + "/ptz.cgi");
    conf = replaced_all(conf, "@KEEPALIVE@", std::to_string(opts.keepalive_requests));
    std::string users;
    // An empty accounts list leaves htdigest empty.
    for (const auto &[user, password] : opts.accounts)
        users += htdigest_line(user, password);
    // The folders are made before any file is written into them.
    if (g_mkdir_with_parents((opts.dir + "/www").c_str(), 0755) != 0 ||
        g_mkdir_with_parents((opts.dir + "/state").c_str(), 0755) != 0) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "cannot make %s's folders",
                    opts.dir.c_str());
        return nullptr;
    }
    // The configuration and htdigest are rewritten on every start, but the zoom files only when
    // they are absent. The chain stops at the first failure, so error is set only once.
    if (!file_write(opts.dir + "/lighttpd.conf", conf, error) ||
        !file_write(opts.dir + "/htdigest", users, error) ||
        !write_unless_there(lighttpd_state_file(opts, "zoom1"), std::to_string(opts.zoom1) + "\n",
                            error) ||
        !write_unless_there(lighttpd_state_file(opts, "zoom2"), std::to_string(opts.zoom2) + "\n",
                            error))
        return nullptr;

    ChildOptions co;
    // With -D, lighttpd stays in the foreground, so the Child is the server itself and child_stop
    // signals it directly.
    co.argv = {program, "-D", "-f", opts.dir + "/lighttpd.conf"};
    ChildPtr server = child_start(co, error);
    if (!server)
        return nullptr;
    // The loop makes up to 500 probes 10 ms apart.
    for (int i = 0; i < 500; i++) { // 5 s
        if (accepts_on_80())
            return server;
        // A server that has already exited, for instance over a bad configuration, will never
        // listen, so waiting ends early.
        if (!child_running(server.get()))
            break;
        g_usleep(10000);
    }
    // The message carries what lighttpd printed and its error log. Returning null then drops
    // server, whose child_free kills the process.
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                "lighttpd does not listen on 127.0.0.1:80: %s%s",
                child_output(server.get()).c_str(), file_read(opts.dir + "/error.log").c_str());
    return nullptr;
}

bool lighttpd_stop(ChildPtr &server)
{
    // child_stop returns -1 past the time-out, after killing the server. reset then frees the
    // Child either way.
    bool stopped = child_stop(server.get(), SIGTERM, std::chrono::seconds(5)) >= 0;
    server.reset();
    return stopped;
}

std::vector<LighttpdRequest> lighttpd_requests(const LighttpdOptions &opts)
{
    // accesslog.format: %h %{remote}p %u %{begin:usec}t "%r" %>s %b
    std::vector<LighttpdRequest> out;
    // A missing log reads as empty and gives no requests.
    std::string log = file_read(opts.dir + "/access.log");
    g_auto(GStrv) lines = g_strsplit(log.c_str(), "\n", -1);
    for (char **l = lines; *l != nullptr; l++) {
        // Splitting on single spaces also splits the quoted request line. For a line such as `h
        // 5000 - 1 "GET /x HTTP/1.1" 200 0`, f[4] is "\"GET", f[5] is "/x", f[6] is "HTTP/1.1\"",
        // and f[7] is "200", which makes 9 fields. The empty text after the final newline has
        // fewer and is skipped.
        g_auto(GStrv) f = g_strsplit(*l, " ", 0);
        // host port user time "GET target HTTP/1.1" status bytes
        if (g_strv_length(f) < 9)
            continue;
        LighttpdRequest r;
        // atoi gives 0 for text that is not a number.
        r.client_port = atoi(f[1]);
        r.user = f[2];
        r.time_us = g_ascii_strtoll(f[3], nullptr, 10);
        r.target = f[5];
        r.status = atoi(f[7]);
        out.push_back(r);
    }
    return out;
}
