/* What the bench programs share: the simulated camera in this process with the bench accounts,
 * a state folder with the parameter store, and the camera's request log read by client (the
 * real program is started with the harness's program_start). Run through vcam/netns-run (port 80
 * and /dev/log of their own). Single-threaded use. */
#ifndef BENCH_COMMON_H
#define BENCH_COMMON_H

#include "harness/child.h"
#include "vcam.h"

#include <glib.h>
#include <json-glib/json-glib.h>

#include <memory>
#include <string>
#include <vector>

constexpr const char *BENCH_PROGRAM_USER = "operator";
constexpr const char *BENCH_PASSWORD = "bench-pass"; // every bench account's
constexpr int BENCH_START_ZOOM = 880;
constexpr int BENCH_END_ZOOM = 2900;

/* The camera on 127.0.0.1:80 with these operator accounts (none: no authentication); NULL with
 * error set. */
VcamPtr bench_camera_start(const std::vector<std::string> &users, GError **error);

/* Writes dir's parameter store: the bench window and the program's account. */
bool bench_store_write(const std::string &dir, GError **error);

bool bench_is_position_query(const VcamRequest &r, int channel);
bool bench_is_command(const VcamRequest &r, int channel);

/* Writes text as path; false after saying why on standard error. */
bool bench_write(const std::string &path, const std::string &text);

/* A member of the object being built. */
void bench_json_number(JsonBuilder *b, const char *name, double value);
/* The built value, pretty, as path; false after saying why on standard error. */
bool bench_json_write(const std::string &path, JsonBuilder *b);

#endif
