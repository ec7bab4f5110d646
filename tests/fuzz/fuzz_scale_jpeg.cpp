/* The snapshot decoder. Input: a byte for the width asked, then the file. Property: a decoded
 * picture is as wide as asked at most, holds width * height grey values in 0..255, and a refusal
 * says why. */
#include "scale.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int max_width = 8 + data[0] * 8;
    ScalePicture out;
    std::string why;
    if (!scale_decode_jpeg(std::span(data + 1, size - 1), max_width, out, &why)) {
        if (why.empty())
            abort();
        return 0;
    }
    if (out.width < 1 || out.width > max_width || out.height < 1 ||
        out.grey.size() != static_cast<size_t>(out.width) * out.height)
        abort();
    for (float g : out.grey)
        if (!(g >= 0 && g <= 255))
            abort();
    return 0;
}
