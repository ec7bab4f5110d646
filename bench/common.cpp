/*
 * Helpers shared by the bench programs. They start the simulated camera with one account per user
 * and write the parameter store with the bench zoom window and the program's account. They also
 * match logged camera requests by channel, and write text or a JsonBuilder's finished value to a
 * file, reporting any failure on standard error.
 */
#include "common.h"

#include "harness/files.h"
#include "harness/params.h"

#include <cstdio>

VcamPtr bench_camera_start(const std::vector<std::string> &users, GError **error)
{
    VcamConfig cfg;
    // Every account gets the same bench password; an empty list passes no accounts at all.
    for (const auto &user : users)
        cfg.accounts.push_back({user, BENCH_PASSWORD, false});
    return vcam_start(cfg, error);
}

bool bench_store_write(const std::string &dir, GError **error)
{
    return params_write(dir,
                        params_text(std::to_string(BENCH_START_ZOOM),
                                    std::to_string(BENCH_END_ZOOM), BENCH_PROGRAM_USER,
                                    BENCH_PASSWORD),
                        error);
}

bool bench_is_position_query(const VcamRequest &r, int channel)
{
    // An exact match: extra parameters, or a different channel such as 11 for 1, make it false.
    return r.query == "query=position&camera=" + std::to_string(channel);
}

bool bench_is_command(const VcamRequest &r, int channel)
{
    // Any zoom value passes, but the camera parameter must come last and equal the channel
    // exactly, so channel 1 does not match a query ending in "&camera=11".
    return g_str_has_prefix(r.query.c_str(), "zoom=") &&
           g_str_has_suffix(r.query.c_str(), ("&camera=" + std::to_string(channel)).c_str());
}

bool bench_write(const std::string &path, const std::string &text)
{
    g_autoptr(GError) error = nullptr;
    // On failure file_write must set error, since its message is printed.
    if (file_write(path, text, &error))
        return true;
    fprintf(stderr, "%s\n", error->message);
    return false;
}

void bench_json_number(JsonBuilder *b, const char *name, double value)
{
    json_builder_set_member_name(b, name);
    json_builder_add_double_value(b, value);
}

bool bench_json_write(const std::string &path, JsonBuilder *b)
{
    g_autoptr(JsonGenerator) gen = json_generator_new();
    // Takes the builder's finished root, so every object and array begun on b must be ended before
    // this call.
    g_autoptr(JsonNode) root = json_builder_get_root(b);
    json_generator_set_root(gen, root);
    json_generator_set_pretty(gen, TRUE);
    g_autoptr(GError) error = nullptr;
    if (json_generator_to_file(gen, path.c_str(), &error))
        return true;
    fprintf(stderr, "%s: %s\n", path.c_str(), error->message);
    return false;
}
