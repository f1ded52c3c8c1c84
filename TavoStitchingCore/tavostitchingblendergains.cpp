// TavoStitchingBlender: the exposure gains of two overlapping photographs.
#include "tavostitchingblender.h"

#include "device/tavostitchingdeviceowner.h"
#include "tavostitchinggainmodel.h"

#include <cstdint>
#include <memory>
#include <new>

void TavoStitchingBlender::calcGainCompensation(DeviceImage16 &image1, DeviceImage16 &image2, float &gain1,
                                                float &gain2)
{
    gain1 = 1.0f;
    gain2 = 1.0f;
    const int width = image1.width;
    const int height = image1.height;
    // image2 is read as width x height pixels of its buffer, which holds
    // image2.width x image2.height: each of its sides must be positive too,
    // since two negative ones give a positive product.
    if (!holdsImage(image1) || !holdsImage(image2)
        || std::int64_t(image2.width) * image2.height < std::int64_t(width) * height) {
        return;
    }
    const std::size_t samples = std::size_t(width) * std::size_t(height) * 4;
    std::unique_ptr<std::int16_t[]> first(new (std::nothrow) std::int16_t[samples]);
    std::unique_ptr<std::int16_t[]> second(new (std::nothrow) std::int16_t[samples]);
    if (!first || !second || !copyFromDevice(first.get(), image1)
        || !copyFromDevice(second.get(), DeviceImage16{width, height, image2.data})) {
        return;
    }
    std::int64_t count = 0;
    double sum1 = 0;
    double sum2 = 0;
    for (std::size_t p = 0; p < samples; p += 4) {
        if (first[p + 3] == 255 && second[p + 3] == 255) {
            ++count;
            sum1 += double(int(first[p]) + int(first[p + 1]) + int(first[p + 2])) / 3.0;
            sum2 += double(int(second[p]) + int(second[p + 1]) + int(second[p + 2])) / 3.0;
        }
    }
    if (count == 0) {
        return;
    }
    gainsFromMeanIntensities(sum1 / double(count), sum2 / double(count), gain1, gain2);
}
