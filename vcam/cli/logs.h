/* The camera's log files in <state>/logs/: the application's output and the system log, which
 * the camera receives on its own /dev/log (inside its namespace). Main thread only. */
#ifndef VCAM_CLI_LOGS_H
#define VCAM_CLI_LOGS_H

#include <gio/gio.h>

#include <functional>
#include <string>

/* A log file appended to, a line per write. A failed write is said on stderr, the first one of
 * a run of failures only, and the camera goes on. */
struct LogFile {
    std::string path;
    int fd = -1;
    bool failing = false;

    LogFile() = default;
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;
    ~LogFile();
};

/* Opens <dir>/logs/<name> for appending, making the folder. */
bool log_open(LogFile &log, const std::string &dir, const std::string &name, GError **error);

/* The text and a line end, in one write. */
void log_write(LogFile &log, const char *text, size_t length);

/* Whatever is sent to /dev/log, a line per datagram, into the file (which outlives it), and to
 * on_line if set. Binds /dev/log, which must be this namespace's own. */
struct Syslog {
    GSocket *sock = nullptr;
    guint source = 0;
    LogFile *file = nullptr;
    std::function<void(const char *line, size_t length)> on_line;
};
bool syslog_start(Syslog &s, LogFile *file, GError **error);
void syslog_stop(Syslog &s);

#endif
