/* Figures for the picture scale measurement: one decode of each snapshot at the sizes the
 * calibration asks for (visual 1280 x 720 to 640 x 360, thermal 640 x 512 as it is), and one
 * scale_measure on them, on the virtual camera's renderings. It prints, it asserts nothing. */
#include "scale.h"

#include "gbench.h"
#include "lens.h"
#include "picture.h"

#include <string>

namespace
{

struct Snapshots {
    std::string visual, thermal;
};

const Snapshots &snapshots()
{
    static const Snapshots s = [] {
        const VcamLensProfile *profile = vcam_lens_profile(nullptr);
        VcamPicture v, t;
        vcam_picture_render(profile, 1, 1743, 1, v);
        vcam_picture_render(profile, 2, 3395, 1, t);
        return Snapshots{vcam_picture_jpeg(v, 85), vcam_picture_jpeg(t, 85)};
    }();
    return s;
}

ScalePicture decoded(const std::string &jpeg)
{
    ScalePicture p;
    std::string why;
    scale_decode_jpeg({reinterpret_cast<const unsigned char *>(jpeg.data()), jpeg.size()}, 640, p,
                      &why);
    return p;
}

void BM_DecodeVisual(benchmark::State &state)
{
    const std::string &jpeg = snapshots().visual;
    for (auto _ : state)
        benchmark::DoNotOptimize(decoded(jpeg));
}
BENCHMARK(BM_DecodeVisual)->Unit(benchmark::kMillisecond);

void BM_DecodeThermal(benchmark::State &state)
{
    const std::string &jpeg = snapshots().thermal;
    for (auto _ : state)
        benchmark::DoNotOptimize(decoded(jpeg));
}
BENCHMARK(BM_DecodeThermal)->Unit(benchmark::kMillisecond);

void BM_Measure(benchmark::State &state)
{
    const ScalePicture v = decoded(snapshots().visual), t = decoded(snapshots().thermal);
    ScaleResult r;
    for (auto _ : state)
        benchmark::DoNotOptimize(r = scale_measure(v, t));
    if (!r.ok)
        gbench_fail(state, r.why.c_str());
    state.counters["ratio"] = r.ratio;
    state.counters["confidence"] = r.confidence;
}
BENCHMARK(BM_Measure)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return gbench_main(argc, argv);
}
