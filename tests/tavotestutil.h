// Helpers shared by the tests: device memory accounting, small images and
// transforms.
#ifndef TAVOTESTUTIL_H
#define TAVOTESTUTIL_H

#include "tavotestdata.h"

#include <testcontrols.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QString>
#include <QTest>
#include <QTransform>

#include <cstdint>
#include <cstring>
#include <vector>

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

// A PNG file whose header says it is width x height with samples of
// bitDepth bits in colourType (PNG's numbers: 0 grey, 2 RGB, 6 RGBA) but
// that holds no picture: a reader can tell its size, a decoder fails.
inline QByteArray pngHeaderOnly(quint32 width, quint32 height, int bitDepth = 8, int colourType = 6)
{
    const auto bigEndian = [](quint32 value) {
        const char bytes[] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
        return QByteArray(bytes, 4);
    };
    const auto chunk = [&](const QByteArray &type, const QByteArray &data) {
        const QByteArray covered = type + data;
        quint32 crc = 0xffffffffu;
        for (const char byte : covered) {
            crc ^= quint8(byte);
            for (int bit = 0; bit < 8; ++bit) {
                crc = crc & 1 ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
            }
        }
        return bigEndian(quint32(data.size())) + covered + bigEndian(~crc);
    };
    const QByteArray header =
        bigEndian(width) + bigEndian(height) + char(bitDepth) + char(colourType) + QByteArray(3, 0);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", QByteArray(4, 0))
        + chunk("IEND", QByteArray());
}

// Where the bytes of a picture of width pixels, four bytes each, made once
// by a kernel's host row form and once by the per-pixel kernel first
// differ; an empty string when they agree.
inline QString firstRowPathDifference(const std::vector<unsigned char> &byRows,
                                      const std::vector<unsigned char> &byPixels, int width)
{
    for (std::size_t i = 0; i < byRows.size() && i < byPixels.size(); ++i) {
        if (byRows[i] != byPixels[i]) {
            const int pixel = int(i / 4);
            return QStringLiteral("pixel (%1, %2) channel %3: row path %4, kernel %5")
                .arg(pixel % width)
                .arg(pixel / width)
                .arg(i % 4)
                .arg(byRows[i])
                .arg(byPixels[i]);
        }
    }
    return QString();
}

// image as a baseline JPEG (quality given, -1 for Qt's default) with an
// Exif orientation tag saying "turn 90 degrees clockwise" (6) right after
// its start of image: a viewer shows it turned.
inline QByteArray turnedJpeg(const QImage &image, int quality = -1)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "jpeg", quality);
    // Exif, a little-endian TIFF header and one IFD entry: tag 0x0112, SHORT, 1, value 6.
    const QByteArray exif("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 32);
    const int length = int(exif.size()) + 2;
    const QByteArray segment = QByteArray("\xff\xe1", 2) + char(length >> 8) + char(length & 0xff) + exif;
    return jpeg.left(2) + segment + jpeg.mid(2);
}

} // namespace TavoTest

#endif
