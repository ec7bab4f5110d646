/* The PTZ position reply parser. Input: a channel byte, then the reply body. Property: the zoom
 * is stored only when its field converted, and no more fields convert than the format has. */
#include "ptz_private.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int channel = data[0] % 3; // 1 is the visual format; 0 and 2 the thermal one
    std::string_view body(reinterpret_cast<const char *>(data + 1), size - 1);
    constexpr int UNTOUCHED = -1234567;
    int zoom = UNTOUCHED;
    int count = ptz_parse_position(channel, body, &zoom);
    int fields = channel == 1 ? 7 : 5;
    constexpr int ZOOM_FIELD = 3;
    if (count < 0 || count > fields)
        abort();
    if (count < ZOOM_FIELD && zoom != UNTOUCHED)
        abort(); // set without having converted
    return 0;
}
