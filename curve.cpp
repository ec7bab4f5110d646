/* The calibration curve's text form and its interpolation. */
#include "curve.h"

#include <glib.h>

#include <cmath>
#include <cstdlib>

namespace
{

constexpr int ZOOM_MIN = 1;
constexpr int ZOOM_MAX = 9999;

/* A whole number 1..9999 in decimal digits, spaces around it allowed; advances `at` past it. */
bool read_zoom(const char *&at, int *out)
{
    while (*at == ' ')
        at++;
    if (!g_ascii_isdigit(*at))
        return false;
    long n = 0;
    while (g_ascii_isdigit(*at)) {
        n = n * 10 + (*at++ - '0');
        // Checking after each digit stops a long digit run before n can overflow, so "10000" fails
        // at its fifth digit; leading zeros pass, so "007" reads as 7.
        if (n > ZOOM_MAX)
            return false;
    }
    while (*at == ' ')
        at++;
    // "0" is rejected only here, after the spaces behind it have been skipped.
    if (n < ZOOM_MIN)
        return false;
    *out = static_cast<int>(n);
    return true;
}

std::string point_error(size_t index, const char *what)
{
    // index counts from zero, but the message counts from one: index 2 reads "point 3".
    g_autofree char *text = g_strdup_printf("point %zu: %s", index + 1, what);
    return text;
}

} // namespace

bool curve_parse(const char *text, std::vector<CurvePoint> *out, std::string *why)
{
    std::vector<CurvePoint> points;
    const char *at = text;
    while (*at == ' ')
        at++;
    // A text of only spaces clears out and succeeds as the empty curve.
    if (*at == '\0') {
        out->clear();
        return true;
    }
    for (;;) {
        CurvePoint p{};
        // This check runs before each read, so 16 points pass and a 17th fails without being read.
        if (points.size() == CURVE_MAX_POINTS) {
            *why = "more than 16 points";
            return false;
        }
        if (!read_zoom(at, &p.visual) || *at++ != ':' || !read_zoom(at, &p.thermal)) {
            *why = point_error(points.size(), "not visual:thermal with both zooms 1..9999");
            return false;
        }
        // Equal visual zooms are rejected. Thermal values may fall.
        if (!points.empty() && p.visual <= points.back().visual) {
            *why = point_error(points.size(), "visual zooms must rise from point to point");
            return false;
        }
        points.push_back(p);
        // After a trailing comma, as in "1:1,", the loop reads another point from the empty rest
        // and fails with the visual:thermal reason.
        if (*at == '\0')
            break;
        if (*at++ != ',') {
            *why = point_error(points.size() - 1, "points are separated by commas");
            return false;
        }
    }
    // A single point such as "5:5" reaches this check and fails.
    if (points.size() < CURVE_MIN_POINTS) {
        *why = "a curve needs at least 2 points";
        return false;
    }
    *out = std::move(points);
    return true;
}

std::string curve_format(std::span<const CurvePoint> points)
{
    std::string text;
    for (const CurvePoint &p : points) {
        if (!text.empty())
            text += ',';
        text += std::to_string(p.visual) + ':' + std::to_string(p.thermal);
    }
    return text;
}

int curve_map(std::span<const CurvePoint> points, int v)
{
    if (v <= points.front().visual)
        return points.front().thermal;
    if (v >= points.back().visual)
        return points.back().thermal;
    // v lies strictly between the first and last visual zooms, so the scan starts at 1 and stops
    // before the end.
    size_t i = 1;
    while (points[i].visual <= v)
        i++;
    const CurvePoint &a = points[i - 1];
    const CurvePoint &b = points[i];
    // Products of zooms below 10^4 are exact in double; std::round rounds halves away from zero.
    double t = a.thermal + static_cast<double>(b.thermal - a.thermal) * (v - a.visual) /
                               static_cast<double>(b.visual - a.visual);
    // With points 1:1 and 3:2 and v = 2, t = 1 + 1*1/2 = 1.5, which rounds to 2.
    return static_cast<int>(std::round(t));
}
