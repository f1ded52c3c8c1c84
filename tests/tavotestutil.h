// Helpers shared by the tests: device memory accounting, small images and
// transforms.
#ifndef TAVOTESTUTIL_H
#define TAVOTESTUTIL_H

#include "tavotestdata.h"

#include <testcontrols.h>

#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QString>
#include <QTest>
#include <QTransform>

#include <cstdint>
#include <cstring>

// Skips the calling test function when the image operations cannot run
// here; from initTestCase() it skips the whole run, which CTest then reports
// as skipped. A machine with a GPU runs the tests unchanged.
#define TAVO_SKIP_WITHOUT_DEVICE()                                                                                   \
    do {                                                                                                             \
        if (!testsupport::deviceAvailable()) {                                                                       \
            QSKIP("no CUDA device");                                                                                 \
        }                                                                                                            \
    } while (false)

// Skips a case that needs the host backend's controls: its allocation
// account, induced failures, fake device tables or the row-form switch.
#define TAVO_SKIP_WITHOUT_HOST_CONTROLS()                                                                            \
    do {                                                                                                             \
        if (!testsupport::hostControlsAvailable()) {                                                                 \
            QSKIP("needs the host backend's controls");                                                              \
        }                                                                                                            \
    } while (false)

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


inline bool sameBytes(const QImage &a, const QImage &b)
{
    return a.size() == b.size() && a.format() == b.format() && a.sizeInBytes() == b.sizeInBytes()
        && std::memcmp(a.constBits(), b.constBits(), std::size_t(a.sizeInBytes())) == 0;
}

// Rotation by degrees about the origin, then a shift by (dx, dy).
inline QTransform rotation(double degrees, double dx, double dy)
{
    QTransform t;
    t.translate(dx, dy);
    t.rotate(degrees);
    return t;
}

} // namespace TavoTest

#endif
