/* The calibration curve: an optional list of visual:thermal zoom pairs that replaces the window's
 * linear mapping, because neither lens moves its field of view linearly with its zoom position.
 *
 * Plain functions on values the caller owns; no state, any thread.
 */
#ifndef CURVE_H
#define CURVE_H

#include <span>
#include <string>
#include <vector>

struct CurvePoint {
    int visual;  // rising from point to point
    int thermal; // 1..9999
};

inline constexpr size_t CURVE_MIN_POINTS = 2;
inline constexpr size_t CURVE_MAX_POINTS = 16;

/* Reads "v:t,v:t,..." (spaces allowed around each number). An empty text is the empty curve: the
 * window's mapping stays in force. On a text that is no curve, returns false with a reason that
 * names the point, and leaves `out` alone. */
bool curve_parse(const char *text, std::vector<CurvePoint> *out, std::string *why);

/* The text curve_parse reads back to the same points: "" for the empty curve. */
std::string curve_format(std::span<const CurvePoint> points);

/* Thermal target of visual zoom v: linear between neighbouring points in double precision, rounded
 * to the nearest whole number with halves away from zero; the first or last point's thermal value
 * outside them. Needs a curve that curve_parse accepted (at least two points). */
int curve_map(std::span<const CurvePoint> points, int v);

#endif
