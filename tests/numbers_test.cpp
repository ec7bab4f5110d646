/* Numbers mean the same on every processor: values beyond what `long` holds (32 bits on armhf,
 * 64 on arm64 and x86-64) or beyond int are limited, never wrapped, in the program's reply parser
 * and mapping and in the simulated camera's requests. */
#include "ptz_private.h"
#include "vcam_suite.h"
#include "helpers.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace
{

struct ParseCase {
    const char *what;
    const char *zoom_text;
    int zoom;
};

// Each zoom text lies past int and must come back as the nearest int limit, not wrapped:
// 4294968296 is 2^32 + 1000, which cut to 32 bits would read as 1000, and here it must give
// INT_MAX.
TEST(PtzNumbers, ZoomsBeyondIntSaturate)
{
    const ParseCase cases[] = {
        {"2^31", "2147483648", INT_MAX},
        {"2^32 + 1000", "4294968296", INT_MAX},
        {"-2^32 - 1000", "-4294968296", INT_MIN},
        {"beyond 64 bits", "99999999999999999999", INT_MAX},
        {"below 64 bits", "-99999999999999999999", INT_MIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The body always carries five fields, and every case expects 5 back, so an oversized zoom
        // alone must not make the reply fail to parse.
        std::string body =
            std::string("pan=1\ntilt=2\nzoom=") + c.zoom_text + "\niris=1\nfocus=1\n";
        int zoom = 0;
        EXPECT_EQ(ptz_parse_position(2, body, &zoom), 5);
        EXPECT_EQ(zoom, c.zoom);
    }
    // With the window INT_MIN..INT_MAX, its width is past int, yet the ends still map to 9999 and
    // 1, the same limits the camera requests are held to below.
    EXPECT_EQ(ptz_map_zoom(INT_MAX, INT_MIN, INT_MAX), 9999); // a window wider than int
    EXPECT_EQ(ptz_map_zoom(INT_MIN, INT_MIN, INT_MAX), 1);
}

const char *const ADMIN = "admin";
const char *const ADMIN_PASS = "pw-for-tests";

class VcamNumbers : public VcamSuite
{
  protected:
    static void SetUpTestSuite() { camera_start({ADMIN, ADMIN_PASS, true}); }
};

// One request to the simulated camera, the HTTP status it must get and the zoom target camera 1
// must have afterwards.
struct NumberCase {
    const char *what;
    std::string path; // and query, on 127.0.0.1:80
    long status;
    int target; // of camera 1
};

TEST_F(VcamNumbers, OutOfRangeNumbersAreLimitedAlike)
{
    const std::string ptz = "/vorda-cgi/com/ptz.cgi?camera=1&zoom=";
    const std::string control = "/vcam/zoom?camera=1&instant=1&zoom=";
    // ptz.cgi answers 204 and the control API answers 200, and zooms past either end become 9999
    // or 1. A camera number of 2^32 + 1 would be camera 1 if wrapped, so it must be refused with
    // 400, leaving the target at 4321.
    const NumberCase cases[] = {
        {"in range", ptz + "1234", 204, 1234},
        {"2^32 + 1000 is not 1000", ptz + "4294968296", 204, 9999},
        {"-2^32 + 10000 is not 10000", ptz + "-4294957296", 204, 1},
        {"beyond 64 bits", ptz + "99999999999999999999", 204, 9999},
        {"below 64 bits", ptz + "-99999999999999999999", 204, 1},
        {"control: 2^32 + 1000", control + "4294968296", 200, 9999},
        {"control: beyond 64 bits", control + "99999999999999999999", 200, 9999},
        {"control: camera 2^32 + 1 is no camera", "/vcam/zoom?camera=4294967297&zoom=500", 400,
         4321},
        {"camera 2^32 + 1 is no camera", "/vorda-cgi/com/ptz.cgi?camera=4294967297&zoom=500", 400,
         4321},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the target 4321, so a request that changes nothing shows as 4321.
        vcam_set_zoom(cam.get(), 1, 4321);
        HttpReply r = http_get("http://127.0.0.1" + c.path, ADMIN, ADMIN_PASS);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(vcam_zoom_target(cam.get(), 1), c.target);
    }
}

} // namespace
