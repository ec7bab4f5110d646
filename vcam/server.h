/* Pieces of the vcam server that its files share. Server thread only, unless said. */
#ifndef VCAM_SERVER_H
#define VCAM_SERVER_H

#include "vcam.h"

#include <json-glib/json-glib.h>
#include <libsoup/soup.h>

#include <string>
#include <utility>
#include <vector>

void vcam_reply_text(SoupServerMessage *msg, guint status, const std::string &body);
void vcam_reply_json(SoupServerMessage *msg, JsonBuilder *b);
const char *vcam_query_get(GHashTable *query, const char *key);

/* True when the request's account may go on; otherwise the reply is set (403). Operators reach
 * the PTZ interface only. */
bool vcam_authorized(SoupServerMessage *msg, bool need_admin);

/* The configuration vcam_start was given; its device fields do not change while it runs. */
const VcamConfig &vcam_config();

/* Application log lines after a sequence number, with their numbers. Any thread. */
std::vector<std::pair<guint64, std::string>> vcam_log_since(guint64 after);

/* The device's web server: the camera page's files and API, and the application's paths. */
void vcam_web_add_handlers(SoupServer *server);
void vcam_web_page(SoupServerMessage *msg, const char *path);
void vcam_web_stop();

#endif
