/* The metrics reply. Names follow Prometheus's conventions: the program's prefix, base units
 * (seconds), `_total` on counters, `_info` gauges of 1 for facts carried by labels. A label's
 * value set is bounded: the link's four states, each a series of its own whose value changes
 * (a label that changed with the state would end one series and start another), and cause words
 * from a fixed list, each there from the start so that rate() and increase() see it, beside the
 * words that name an HTTP status (at most a few hundred) and "other". The password appears
 * nowhere. */
#include "metrics.h"

#include "ptz_status.h"
#include "settings.h"

#include <glib.h>

#include <cinttypes>
#include <cstdio>

namespace
{

double start_time = 0; // seconds since the epoch; set once at start-up, main thread

constexpr const char *LINK_STATES[] = {"starting", "ok", "failing", "paused", "calibrating"};

/* A label value as the text format wants it: backslash, double quote and line feed escaped. */
std::string label_value(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

void head(std::string &out, const char *name, const char *type, const char *help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void sample(std::string &out, const char *name, const std::string &labels, double value)
{
    char number[64];
    // %.17g keeps every digit of a double; counters and positions print as integers.
    g_ascii_formatd(number, sizeof number, "%.17g", value);
    out += name;
    if (!labels.empty())
        out += "{" + labels + "}";
    out += ' ';
    out += number;
    out += '\n';
}

void gauge(std::string &out, const char *name, const char *help, double value)
{
    head(out, name, "gauge", help);
    sample(out, name, "", value);
}

bool is_cause_word(std::span<const char *const> words, const char *cause)
{
    for (const char *word : words)
        if (g_strcmp0(word, cause) == 0)
            return true;
    return false;
}

/* The failures counted under `cause`, 0 when it has no row yet. */
uint64_t failure_count(std::span<const MetricsCause> failures, const char *cause)
{
    for (const MetricsCause &c : failures)
        if (g_strcmp0(c.cause, cause) == 0)
            return c.count;
    return 0;
}

} // namespace

std::string metrics_render(const MetricsFigures &f)
{
    std::string out;
    bool up = g_strcmp0(f.state, "ok") == 0;
    gauge(out, "tandemlens_link_up",
          "1 while the PTZ interface answers and the thermal zoom follows; 0 otherwise, a pause "
          "included",
          up ? 1 : 0);
    head(out, "tandemlens_link_state", "gauge",
         "The link to the PTZ interface: 1 for the state it is in, 0 for the others; a failure "
         "while paused is failing");
    for (const char *state : LINK_STATES)
        sample(out, "tandemlens_link_state", std::string("state=\"") + state + "\"",
               g_strcmp0(f.state, state) == 0 ? 1 : 0);
    gauge(out, "tandemlens_following_paused",
          "1 while following is paused (PauseFollowing), whatever the link's state, else 0",
          f.paused ? 1 : 0);

    head(out, "tandemlens_ticks_total", "counter", "Synchronisation ticks done");
    sample(out, "tandemlens_ticks_total", "", static_cast<double>(f.ticks));
    head(out, "tandemlens_zoom_commands_total", "counter",
         "Thermal zoom commands the PTZ interface accepted");
    sample(out, "tandemlens_zoom_commands_total", "", static_cast<double>(f.commands));
    head(out, "tandemlens_request_failures_total", "counter",
         "PTZ requests that failed, by the status reply's cause word");
    auto failures_sample = [&out](const char *cause, uint64_t count) {
        sample(out, "tandemlens_request_failures_total", "cause=\"" + label_value(cause) + "\"",
               static_cast<double>(count));
    };
    for (const char *word : f.cause_words)
        failures_sample(word, failure_count(f.failures, word));
    for (const MetricsCause &c : f.failures)
        if (!is_cause_word(f.cause_words, c.cause))
            failures_sample(c.cause, c.count);

    gauge(out, "tandemlens_visual_zoom_position",
          "Last valid reading of the visual zoom (channel 1), -1 before any", f.visual);
    gauge(out, "tandemlens_thermal_zoom_position",
          "Last valid reading of the thermal zoom (channel 2), -1 before any", f.thermal);
    gauge(out, "tandemlens_target_zoom_position",
          "Thermal target of the visual zoom last acted on, 0 before any", f.target);
    gauge(out, "tandemlens_window_start_zoom_position",
          "Visual zoom that maps onto thermal zoom 1 (StartZoom)", f.window_start);
    gauge(out, "tandemlens_window_end_zoom_position",
          "Visual zoom that maps onto thermal zoom 9999 (EndZoom)", f.window_end);
    gauge(out, "tandemlens_zoom_curve_points",
          "Points of the calibration curve in force (ZoomCurve), 0 while the window maps",
          static_cast<double>(f.curve_points));

    const char *hist = "tandemlens_ptz_request_duration_seconds";
    head(out, hist, "histogram", "Duration of PTZ requests, answered or failed");
    uint64_t count = 0;
    for (size_t i = 0; i < f.durations.size(); i++) {
        count += f.durations[i];
        char le[32] = "+Inf";
        if (i < std::size(METRICS_DURATION_BOUNDS))
            g_ascii_formatd(le, sizeof le, "%g", METRICS_DURATION_BOUNDS[i]);
        sample(out, "tandemlens_ptz_request_duration_seconds_bucket",
               std::string("le=\"") + le + "\"", static_cast<double>(count));
    }
    sample(out, "tandemlens_ptz_request_duration_seconds_sum", "", f.duration_sum);
    sample(out, "tandemlens_ptz_request_duration_seconds_count", "", static_cast<double>(count));

    head(out, "tandemlens_build_info", "gauge", "The program's version, as a label");
    sample(out, "tandemlens_build_info", "version=\"" + label_value(f.version) + "\"", 1);
    gauge(out, "process_start_time_seconds", "Start time of the process since the epoch",
          f.start_time);
    return out;
}

void metrics_note_start(void)
{
    start_time = static_cast<double>(g_get_real_time()) / G_USEC_PER_SEC;
}

void api_metrics(CAMERA_HTTP_Reply http, CAMERA_HTTP_Options)
{
    PtzStatus st;
    ptz_get_status(&st); // the status lock, once: every figure below is of the same moment
    MetricsFigures f{};
    f.state = st.state == PTZ_LINK_STARTING      ? "starting"
              : st.state == PTZ_LINK_OK          ? "ok"
              : st.state == PTZ_LINK_PAUSED      ? "paused"
              : st.state == PTZ_LINK_CALIBRATING ? "calibrating"
                                                 : "failing";
    f.paused = st.paused;
    f.visual = st.visual;
    f.thermal = st.thermal;
    f.target = st.target;
    settings_get_window(&f.window_start, &f.window_end);
    f.curve_points = settings_get_curve().size();
    f.ticks = st.ticks;
    f.commands = st.commands;
    f.failures = std::span<const MetricsCause>(st.failure_causes, st.failure_cause_count);
    f.cause_words = PTZ_CAUSE_WORDS;
    f.durations = std::span<const uint64_t>(st.durations);
    f.duration_sum = st.duration_sum;
    f.start_time = start_time;
    f.version = TANDEMLENS_VERSION;
    std::string body = metrics_render(f);
    camera_http_output(http, "Content-Type: text/plain; version=0.0.4\r\n\r\n");
    camera_http_send(http, body.size(), body.data());
}
