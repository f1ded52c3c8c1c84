// Helpers shared by the tests: device memory accounting and small images.
#ifndef TAVOTESTUTIL_H
#define TAVOTESTUTIL_H

#include <hostcudacontrol.h>

#include <QImage>
#include <QRandomGenerator>

#include <cstdint>

namespace TavoTest {

inline std::int64_t liveDeviceAllocations()
{
    return hostcuda::allocationStats().liveAllocations;
}

// A Format_ARGB32 image with every byte drawn from a seeded generator.
inline QImage randomImage(int width, int height, quint32 seed, bool opaque = false)
{
    QImage image(width, height, QImage::Format_ARGB32);
    QRandomGenerator generator(seed);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            line[x] = generator.generate() | (opaque ? 0xff000000u : 0u);
        }
    }
    return image;
}

} // namespace TavoTest

#endif
