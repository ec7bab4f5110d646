/* The end-to-end run's report: the table (Markdown, on standard output), the figures as JSON
 * and the follow latency's distribution beside the CPU per idle tick as SVG. */
#include "bench_e2e.h"

#include "common.h"
#include "harness/stats.h"

#include <glib.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <tuple>

namespace
{

// Rounds each of p50, p90, p99 and max to whole milliseconds on one line with the sample count,
// e.g. "120 / 180 / 240 / 310 ms (n=400)"; report_print uses it for each distribution row.
std::string format_percentiles(const Percentiles &p)
{
    // g_autofree releases the buffer at the end of the scope, after the return value has been
    // built from it as a std::string.
    g_autofree char *text =
        g_strdup_printf("%.0f / %.0f / %.0f / %.0f ms (n=%zu)", p.p50, p.p90, p.p99, p.max, p.n);
    return text;
}

// Adds the named member as a nested object of four millisecond figures and the sample count, so
// the builder must currently be inside an object.
void json_percentiles(JsonBuilder *b, const char *name, const Percentiles &p)
{
    json_builder_set_member_name(b, name);
    json_builder_begin_object(b);
    // A fixed array keeps the keys in the same order in every file written.
    const std::pair<const char *, double> items[] = {
        {"p50_ms", p.p50}, {"p90_ms", p.p90}, {"p99_ms", p.p99}, {"max_ms", p.max}};
    for (const auto &[key, value] : items) {
        json_builder_set_member_name(b, key);
        json_builder_add_double_value(b, value);
    }
    json_builder_set_member_name(b, "samples");
    // The count is a size_t, so it is cast to JSON-GLib's integer type.
    json_builder_add_int_value(b, static_cast<gint64>(p.n));
    json_builder_end_object(b);
}

/* Left: the follow latency's distribution, 25 ms bins. */
void svg_latency(std::ostringstream &svg, const Follow &f, double y0)
{
    // Chart origin and size in pixels: left edge, axis width, tallest bar height and bin width in
    // ms.
    const double x0 = 50, w = 380, h = 230, bin = 25;
    double top = 0;
    for (double v : f.latency_ms)
        top = std::max(top, v);
    // The axis runs to the largest latency rounded up to 100 ms, but never below 600 ms: a largest
    // value of 742 gives 800, one of 310 gives 600.
    top = std::max(600.0, std::ceil(top / 100) * 100);
    // Since top is at least every sample, v / bin is at most top / bin; the extra bin holds a
    // sample equal to top, e.g. top 800 gives 33 bins and 800 ms lands in bin 32.
    std::vector<int> bins(static_cast<size_t>(top / bin) + 1);
    for (double v : f.latency_ms)
        bins[static_cast<size_t>(v / bin)]++;
    // At least 1 so that an empty sample set draws empty bars instead of dividing by zero; the
    // tallest bin reaches the full height h.
    int most = std::max(1, *std::max_element(bins.begin(), bins.end()));
    svg << "<text x='" << x0 << "' y='30' font-size='14'>Follow latency: visual move to thermal "
        << "command (" << f.latency_ms.size() << " moves)</text>\n";
    // Bin i starts at x0 + w·i·bin/top and is one pixel narrower than its slot, which leaves a gap
    // between bars.
    for (size_t i = 0; i < bins.size(); i++) {
        double bh = h * bins[i] / most;
        svg << "<rect x='" << x0 + w * (static_cast<double>(i) * bin / top) << "' y='" << y0 - bh
            << "' width='" << w * bin / top - 1 << "' height='" << bh << "' fill='#3b7dd8'/>\n";
    }
    svg << "<line x1='" << x0 << "' y1='" << y0 << "' x2='" << x0 + w << "' y2='" << y0
        << "' stroke='black'/>\n";
    // Axis labels every 100 ms from 0 up to top, which is a multiple of 100.
    for (double t = 0; t <= top; t += 100)
        svg << "<text x='" << x0 + w * t / top << "' y='" << y0 + 16 << "' text-anchor='middle'>"
            << t << "</text>\n";
    svg << "<text x='" << x0 + w / 2 << "' y='" << y0 + 34 << "' text-anchor='middle'>ms</text>\n";
    // The tallest bin's count labels the top of the height scale.
    svg << "<text x='" << x0 - 6 << "' y='" << y0 - h << "' text-anchor='end'>" << most
        << "</text>\n";
    Percentiles p = stats_percentiles(f.latency_ms);
    svg << "<text x='" << x0 + w << "' y='" << y0 - h << "' text-anchor='end'>p50 "
        << std::lround(p.p50) << " ms, p99 " << std::lround(p.p99) << " ms</text>\n";
}

/* Right: CPU per idle tick, on a log scale from 0.01 to 1000 ms. */
void svg_cpu(std::ostringstream &svg, const SideBySide &s, double y0)
{
    // The right chart starts at x 500 and its bars span at most 360 px.
    const double x1 = 500, bw = 360;
    // Zero ticks give 0 instead of a division by zero.
    double prog = s.program.ticks ? s.program_cpu_ms / s.program.ticks : 0;
    double loop = s.loop.ticks ? s.loop_cpu_ms / s.loop.ticks : 0;
    // Maps milliseconds onto five decades: 0.01 ms lands at x1, 1 ms at x1 + 360·2/5 = 644, 1000
    // ms at 860. Anything below 0.01, including 0, clamps to x1 and draws a zero-width bar.
    auto at = [&](double ms) {
        return x1 + bw * (std::log10(std::max(ms, 0.01)) + 2) / 5; // 0.01 .. 1000
    };
    svg << "<text x='" << x1
        << "' y='30' font-size='14'>CPU per idle tick (ms, log scale)</text>\n";
    const std::pair<const char *, double> bars[] = {{"tandemlens", prog}, {"shell loop", loop}};
    double y = 80;
    for (const auto &[name, ms] : bars) {
        // Three significant digits, so both tiny and large values stay short.
        g_autofree char *value = g_strdup_printf("%.3g", ms);
        svg << "<text x='" << x1 << "' y='" << y - 6 << "'>" << name << ": " << value
            << " ms</text>\n";
        svg << "<rect x='" << x1 << "' y='" << y << "' width='" << at(ms) - x1
            << "' height='40' fill='" << (name[0] == 't' ? "#3b7dd8" : "#d8763b") << "'/>\n";
        y += 90;
    }
    // A grey grid line and label at each decade from 0.01 to 1000.
    for (double ms = 0.01; ms <= 1000; ms *= 10)
        svg << "<line x1='" << at(ms) << "' y1='60' x2='" << at(ms) << "' y2='" << y0
            << "' stroke='#ccc'/>\n<text x='" << at(ms) << "' y='" << y0 + 16
            << "' text-anchor='middle'>" << ms << "</text>\n";
}

/* Each client's figures, and the program's by thread. */
void json_side_by_side(JsonBuilder *b, const SideBySide &s)
{
    // The two clients go through the same code, so both JSON objects have the same keys.
    for (const auto &[name, c, cpu, m0, m1] :
         {std::tuple{"tandemlens", s.program, s.program_cpu_ms, s.program_start, s.program_end},
          std::tuple{"shell_loop", s.loop, s.loop_cpu_ms, s.loop_start, s.loop_end}}) {
        json_builder_set_member_name(b, name);
        json_builder_begin_object(b);
        bench_json_number(b, "ticks", c.ticks);
        bench_json_number(b, "cpu_ms_per_tick", c.ticks ? cpu / c.ticks : 0);
        // CPU milliseconds over wall seconds, divided by 10, is the percent of one core: 300 ms
        // over 60 s gives 0.5 %.
        bench_json_number(b, "core_percent", cpu / s.seconds / 10);
        bench_json_number(b, "requests_per_tick",
                          c.ticks ? static_cast<double>(c.requests) / c.ticks : 0);
        bench_json_number(b, "connections", c.connections);
        bench_json_number(b, "unauthorized", c.unauthorized);
        bench_json_number(b, "anon_kb_start", static_cast<double>(m0.anon_kb));
        bench_json_number(b, "anon_kb_end", static_cast<double>(m1.anon_kb));
        bench_json_number(b, "rss_kb_start", static_cast<double>(m0.rss_kb));
        bench_json_number(b, "rss_kb_end", static_cast<double>(m1.rss_kb));
        json_builder_end_object(b);
    }
    // Thread names come from a std::map, so they appear in sorted order; CPU is converted from
    // nanoseconds to milliseconds.
    json_builder_set_member_name(b, "tandemlens_threads");
    json_builder_begin_object(b);
    for (const auto &[name, t] : s.threads) {
        json_builder_set_member_name(b, name.c_str());
        json_builder_begin_object(b);
        bench_json_number(b, "cpu_ms", static_cast<double>(t.cpu_ns) / 1e6);
        bench_json_number(b, "wakeups", static_cast<double>(t.wakeups));
        bench_json_number(b, "preemptions", static_cast<double>(t.preempted));
        json_builder_end_object(b);
    }
    json_builder_end_object(b);
}

// A 900 by 340 px white canvas with the latency chart on the left and the CPU chart on the right.
std::string svg_of(const SideBySide &s, const Follow &f)
{
    std::ostringstream svg;
    svg << "<svg xmlns='http://www.w3.org/2000/svg' width='900' height='340' "
           "font-family='sans-serif' font-size='12'>\n"
        << "<rect width='900' height='340' fill='white'/>\n";
    // Both charts share this base line, so their axes line up.
    const double y0 = 290; // both charts' base line
    svg_latency(svg, f, y0);
    svg_cpu(svg, s, y0);
    svg << "</svg>\n";
    return svg.str();
}

} // namespace

void report_print(const SideBySide &s, const Follow &f, const Stops &st)
{
    double prog = s.program.ticks ? s.program_cpu_ms / s.program.ticks : 0;
    double loop = s.loop.ticks ? s.loop_cpu_ms / s.loop.ticks : 0;
    auto per_tick = [](const ClientFigures &c) {
        return c.ticks ? static_cast<double>(c.requests) / c.ticks : 0.0;
    };
    printf("\nSide by side for %.0f s at the real period (0.5 s), idle:\n\n", s.seconds);
    printf("| | tandemlens | shell loop |\n|---|---|---|\n");
    printf("| ticks | %u | %u |\n", s.program.ticks, s.loop.ticks);
    printf("| CPU per idle tick (user+sys) | %.3f ms | %.1f ms |\n", prog, loop);
    // How many times the shell loop's CPU per tick is the program's: 0.05 ms against 12 ms prints
    // 240; it prints 0 when the program used no CPU.
    printf("| ratio | 1 | %.0f |\n", prog > 0 ? loop / prog : 0);
    printf("| share of one core | %.3f %% | %.2f %% |\n", s.program_cpu_ms / s.seconds / 10,
           s.loop_cpu_ms / s.seconds / 10);
    printf("| requests per tick | %.2f | %.2f |\n", per_tick(s.program), per_tick(s.loop));
    printf("| TCP connections | %u | %u |\n", s.program.connections, s.loop.connections);
    printf("| 401 replies | %u | %u |\n", s.program.unauthorized, s.loop.unauthorized);
    printf("| anonymous memory, start / end | %ld / %ld kB | %ld / %ld kB (bash) |\n",
           s.program_start.anon_kb, s.program_end.anon_kb, s.loop_start.anon_kb,
           s.loop_end.anon_kb);
    printf("| resident memory, start / end | %ld / %ld kB | %ld / %ld kB (bash) |\n",
           s.program_start.rss_kb, s.program_end.rss_kb, s.loop_start.rss_kb, s.loop_end.rss_kb);
    // The second table lists each distribution through format_percentiles.
    printf("\nThe program alone, p50 / p90 / p99 / max:\n\n| | |\n|---|---|\n");
    printf("| follow latency (move to command) | %s |\n",
           format_percentiles(stats_percentiles(f.latency_ms)).c_str());
    printf("| moves without a command / with more than one | %u / %u (of %u) |\n",
           f.without_command, f.with_several, f.moves);
    printf("| stop, idle | %s |\n", format_percentiles(stats_percentiles(st.idle_ms)).c_str());
    printf("| stop, interface hung | %s |\n",
           format_percentiles(stats_percentiles(st.hung_ms)).c_str());
    printf("| stops past %.0f s | %u |\n", BENCH_STOP_TIMEOUT_S, st.unfinished);
    printf("| start-up (exec to first readings) | %s |\n",
           format_percentiles(stats_percentiles(st.startup_ms)).c_str());
    printf("\nThe program's threads over the idle run, per tick: CPU, wake-ups, preemptions\n");
    // Each thread's totals are divided by the program's tick count, giving figures per idle tick,
    // with 0 when there were no ticks.
    for (const auto &[name, t] : s.threads)
        printf("  %-16s %8.4f ms %6.2f %6.2f\n", name.c_str(),
               s.program.ticks ? static_cast<double>(t.cpu_ns) / 1e6 / s.program.ticks : 0,
               s.program.ticks ? static_cast<double>(t.wakeups) / s.program.ticks : 0,
               s.program.ticks ? static_cast<double>(t.preempted) / s.program.ticks : 0);
}

bool report_write(const std::string &out, const SideBySide &s, const Follow &f, const Stops &st)
{
    // Creates out and any missing parents; a folder that already exists is not an error.
    if (g_mkdir_with_parents(out.c_str(), 0755) != 0) {
        fprintf(stderr, "cannot make %s: %s\n", out.c_str(), g_strerror(errno));
        return false;
    }
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    bench_json_number(b, "seconds", s.seconds);
    json_side_by_side(b, s);
    // The raw latency samples follow the summary, so the distribution can be rebuilt from the JSON
    // alone.
    json_percentiles(b, "follow_latency", stats_percentiles(f.latency_ms));
    json_builder_set_member_name(b, "follow_latency_ms");
    json_builder_begin_array(b);
    for (double v : f.latency_ms)
        json_builder_add_double_value(b, v);
    json_builder_end_array(b);
    bench_json_number(b, "moves", f.moves);
    bench_json_number(b, "moves_without_command", f.without_command);
    bench_json_number(b, "moves_with_several_commands", f.with_several);
    json_percentiles(b, "stop_idle", stats_percentiles(st.idle_ms));
    json_percentiles(b, "stop_hung", stats_percentiles(st.hung_ms));
    bench_json_number(b, "stops_past_timeout", st.unfinished);
    json_percentiles(b, "startup", stats_percentiles(st.startup_ms));
    json_builder_end_object(b);
    // The JSON is written first; if it fails, the SVG is not attempted and no summary line is
    // printed.
    if (!bench_json_write(out + "/bench-e2e.json", b) ||
        !bench_write(out + "/bench-e2e.svg", svg_of(s, f)))
        return false;
    printf("\nFigures: %s/bench-e2e.json, %s/bench-e2e.svg\n", out.c_str(), out.c_str());
    return true;
}
