/* The camera's log files. Main thread only. */
#include "cli/logs.h"

#include "cli/say.h"

#include <gio/gunixsocketaddress.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace
{

// Receives one datagram per call into an 8192-byte buffer, so a longer message is cut to its first
// 8192 bytes. A failed receive or an empty datagram writes nothing. The source always continues:
// only syslog_stop removes it. The file gets the bytes plus a line end, and on_line gets the same
// bytes without one.
gboolean on_syslog(GSocket *sock, GIOCondition, gpointer data)
{
    auto *s = static_cast<Syslog *>(data);
    char buf[8192];
    gssize n = g_socket_receive(sock, buf, sizeof buf, nullptr, nullptr);
    if (n > 0) {
        log_write(*s->file, buf, static_cast<size_t>(n));
        if (s->on_line)
            s->on_line(buf, static_cast<size_t>(n));
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

// fd stays -1 until log_open succeeds, so a log that was never opened closes nothing.
LogFile::~LogFile()
{
    if (fd >= 0)
        close(fd);
}

bool log_open(LogFile &log, const std::string &dir, const std::string &name, GError **error)
{
    std::string folder = dir + "/logs";
    log.path = folder + "/" + name;
    int fd = -1;
    // The folder is made private (0700). The file's 0666 is narrowed by the umask, and O_CLOEXEC
    // keeps the descriptor out of the programs vcam spawns. When the folder cannot be made, the
    // folder's errno is reported under the file's path.
    if (g_mkdir_with_parents(folder.c_str(), 0700) == 0)
        fd = open(log.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        // errno is copied before g_file_error_from_errno and g_strerror run, so both see the
        // open's or mkdir's own error.
        int saved = errno;
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "cannot open %s: %s",
                    log.path.c_str(), g_strerror(saved));
        return false;
    }
    log.fd = fd;
    return true;
}

void log_write(LogFile &log, const char *text, size_t length)
{
    // The text and its line end are copied into one buffer so that they go out in a single write,
    // and O_APPEND puts each write at the current end of the file.
    std::string line(text, length);
    line += '\n';
    ssize_t n = write(log.fd, line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size())) {
        log.failing = false;
        return;
    }
    // Only the first failure of a run is said; a full write clears failing. For example, failure,
    // failure, success, failure gives two messages.
    if (!log.failing)
        say_error("vcam: cannot write %s: %s\n", log.path.c_str(),
                  n < 0 ? g_strerror(errno) : "short write");
    log.failing = true;
}

bool syslog_start(Syslog &s, LogFile *file, GError **error)
{
    g_autoptr(GSocket) sock = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_DATAGRAM,
                                           G_SOCKET_PROTOCOL_DEFAULT, error);
    g_autoptr(GSocketAddress) addr = g_unix_socket_address_new("/dev/log");
    // The bind reuses the address (TRUE). On failure, the g_autoptr drops the socket.
    if (sock == nullptr || !g_socket_bind(sock, addr, TRUE, error)) {
        g_prefix_error(error, "cannot receive the system log on /dev/log: ");
        return false;
    }
    GSource *src = g_socket_create_source(sock, G_IO_IN, nullptr);
    s.file = file;
    // The callback holds &s, so s must stay at the same address until syslog_stop. s.file is set
    // before the source is attached on the default main context.
    g_source_set_callback(src, G_SOURCE_FUNC(on_syslog), &s, nullptr);
    s.source = g_source_attach(src, nullptr);
    g_source_unref(src);
    s.sock = static_cast<GSocket *>(g_steal_pointer(&sock));
    return true;
}

void syslog_stop(Syslog &s)
{
    // The source is removed before the socket is dropped, and both fields are reset, so a second
    // call does nothing.
    if (s.source != 0)
        g_source_remove(s.source);
    s.source = 0;
    g_clear_object(&s.sock);
}
