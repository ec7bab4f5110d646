/* Pieces of the HTTP stand-in that its tests, benchmarks and fuzzers reach directly; the program
 * never uses them. */
#ifndef VD_HTTP_PRIVATE_H
#define VD_HTTP_PRIVATE_H

#include <glib.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

/* The largest request body read; a longer one is answered 413 and its connection closed. */
constexpr gsize VD_HTTP_MAX_BODY = 64 * 1024;

/* Connections open at once on one listener; a new one closes the least recently active. */
constexpr guint VD_LISTEN_MAX_CONNECTIONS = 128;

/* How long a connection may wait for a request's first byte, and then for the rest of its head. */
constexpr guint VD_LISTEN_IDLE_MS = 30000;
constexpr guint VD_LISTEN_HEAD_MS = 10000;

/* Decodes form-encoded options ("a=1&b=%20x", '+' for a space) into params (text to text, owned
 * by the table), replacing options of the same name. A pair without '=' or with a bad escape is
 * skipped, as libsoup's form decoder does. False when a name or value holds a NUL, raw or
 * escaped; params may then hold some of the options. */
bool vd_http_decode_options(std::string_view text, GHashTable *params);

/* What a handler wrote, read CGI-style: a status line ("HTTP/1.1 400 Bad Request") or header
 * lines first ("Status: NNN" sets the status, 200 otherwise), an empty line, then the body. */
struct VDHttpCgiReply {
    guint status = 200;
    std::string content_type = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers; // the others, in order
    std::string_view body;                                    // within the parsed text
};

/* False when out has no header block, a line that is neither a status line nor a valid header
 * (a token name, a value without control characters), or a status outside 100..599. */
bool vd_http_parse_cgi_reply(std::string_view out, VDHttpCgiReply *reply);

typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _GSocket GSocket;

/* The socket of a request on a connection that vd_platform_listen_unix accepted (libsoup gives
 * none for it), or null once that connection is shut. */
GSocket *vd_listen_socket_of(SoupServerMessage *msg);

/* Shortens a listener's time-outs, for the tests; 0 restores the defaults above. */
void vd_listen_testing_set_timeouts(guint idle_ms, guint head_ms);

#endif
