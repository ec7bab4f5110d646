/* The calibration curve: its text form, and the targets it gives between, at and outside its
 * points. Where no curve is set the window's mapping stays as it was (ptz_test has its table). */
#include "curve.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// Fails the current test, showing the text and the reason, when the text is refused; otherwise it
// returns the parsed points.
std::vector<CurvePoint> parsed(const char *text)
{
    std::vector<CurvePoint> points;
    std::string why;
    EXPECT_TRUE(curve_parse(text, &points, &why)) << text << ": " << why;
    return points;
}

// Below the first point the first target holds, and above the last point the last target holds.
// Between points the target is interpolated linearly and rounded half away from zero. For example,
// 1000:9000,2000:1000 at 1500 gives 9000 + 500 * (-8000) / 1000 = 5000, and 250 after the flat
// segment gives 4000 + 50 * 1000 / 100 = 4500.
TEST(Curve, InterpolatesBetweenPointsAndHoldsOutside)
{
    struct Case {
        const char *what;
        const char *curve;
        int v, expected;
    };
    const char *example = "880:1,1500:2100,2100:5200,2900:9999";
    const Case cases[] = {
        {"below the first point", example, 700, 1},
        {"at the first point", example, 880, 1},
        {"between the first two", example, 1200, 1084}, // 1084.35
        {"at a point inside", example, 1500, 2100},
        {"a half rounds away from zero", example, 2500, 7600}, // 7599.5
        {"at the last point", example, 2900, 9999},
        {"above the last point", example, 3000, 9999},
        {"one step past a point", example, 2101, 5206}, // 5205.99875
        {"a flat segment", "100:4000,200:4000,300:5000", 150, 4000},
        {"after a flat segment", "100:4000,200:4000,300:5000", 250, 4500},
        {"falling thermal zooms", "1000:9000,2000:1000", 1500, 5000},
        {"a falling half rounds away from zero too", "1:2,3:1", 2, 2}, // 1.5
        {"two points, whole scale", "1:1,9999:9999", 5000, 5000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(curve_map(parsed(c.curve), c.v), c.expected) << c.curve << " at " << c.v;
    }
}

// Spaces around numbers and separators are accepted, while formatting writes none, so the second
// check confirms that formatted text parses back to itself. Empty or blank text is accepted as a
// curve with no points and formats to an empty string.
TEST(Curve, ReadsBackWhatItWrites)
{
    const struct {
        const char *text;
        const char *formatted;
    } cases[] = {
        {"880:1,1500:2100,2100:5200,2900:9999", "880:1,1500:2100,2100:5200,2900:9999"},
        {" 880 : 1 , 2900 : 9999 ", "880:1,2900:9999"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto &c : cases) {
        std::vector<CurvePoint> points = parsed(c.text);
        EXPECT_EQ(curve_format(points), c.formatted) << '"' << c.text << '"';
        EXPECT_EQ(curve_format(parsed(curve_format(points).c_str())), c.formatted);
    }
}

// Reasons count points from 1. Visual zooms must strictly rise, so an equal pair is refused. Both
// zooms must lie in 1..9999, and a sign or an overflowing number falls under that same range
// report. A trailing comma leaves an empty point 2. In "1.5" the full stop stands where a comma is
// expected, which gives the separator report.
TEST(Curve, RefusesWhatIsNoCurveAndKeepsThePointsItHad)
{
    const struct {
        const char *text;
        const char *why;
    } cases[] = {
        {"880:1", "a curve needs at least 2 points"},
        {"880:1,880:9999", "point 2: visual zooms must rise from point to point"},
        {"900:1,880:9999", "point 2: visual zooms must rise from point to point"},
        {"880:0,2900:9999", "point 1: not visual:thermal with both zooms 1..9999"},
        {"880:1,2900:10000", "point 2: not visual:thermal with both zooms 1..9999"},
        {"0:1,2900:9999", "point 1: not visual:thermal with both zooms 1..9999"},
        {"880:1,-2900:9999", "point 2: not visual:thermal with both zooms 1..9999"},
        {"880:1,2900", "point 2: not visual:thermal with both zooms 1..9999"},
        {"880:1,", "point 2: not visual:thermal with both zooms 1..9999"},
        {"880:1;2900:9999", "point 1: points are separated by commas"},
        {"880:1,2900:9999x", "point 2: points are separated by commas"},
        {"880:1.5,2900:9999", "point 1: points are separated by commas"},
        {"880:+1,2900:9999", "point 1: not visual:thermal with both zooms 1..9999"},
        {"99999999999999999999:1,2:3", "point 1: not visual:thermal with both zooms 1..9999"},
        {"1:1,2:1,3:1,4:1,5:1,6:1,7:1,8:1,9:1,10:1,11:1,12:1,13:1,14:1,15:1,16:1,17:1",
         "more than 16 points"},
    };
    for (const auto &c : cases) {
        // The curve starts non-empty, so a refusal that cleared or partly overwrote it would show
        // in the format check.
        std::vector<CurvePoint> points = {{1, 1}, {2, 2}};
        std::string why;
        EXPECT_FALSE(curve_parse(c.text, &points, &why)) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
        EXPECT_EQ(curve_format(points), "1:1,2:2") << "a refused text changed the curve";
    }
    // Sixteen points is the limit itself and is accepted, even with every thermal zoom equal.
    std::vector<CurvePoint> sixteen;
    std::string why;
    EXPECT_TRUE(curve_parse(
        "1:1,2:1,3:1,4:1,5:1,6:1,7:1,8:1,9:1,10:1,11:1,12:1,13:1,14:1,15:1,16:1", &sixteen, &why));
    EXPECT_EQ(sixteen.size(), 16u);
}

} // namespace
