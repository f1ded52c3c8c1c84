#include "exposure.h"

#include <tavostitchingblend.h>
#include <tavostitchingblender.h>

#include <QRect>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

namespace {

constexpr int maxRounds = 200;
constexpr double settledTolerance = 1e-4;

// One 16-bit working image of the overlap rectangle, cut from an 8-bit image
// placed at origin in the reference frame, with its colour scaled by gain.
// Samples keep the byte order of the 32-bit pixel, alpha last; colour is not
// clamped to 255, so that the means scale exactly with the gain.
void fillWorkingImage(std::int16_t *samples, const QImage &image, QPoint origin, const QRect &overlap, double gain)
{
    std::int16_t *out = samples;
    for (int y = overlap.top(); y <= overlap.bottom(); ++y) {
        const uchar *line = image.constScanLine(y - origin.y()) + 4 * (overlap.left() - origin.x());
        for (int x = 0; x < overlap.width(); ++x, line += 4, out += 4) {
            for (int c = 0; c < 3; ++c) {
                out[c] = std::int16_t(std::min(32767L, std::lround(line[c] * gain)));
            }
            out[3] = line[3];
        }
    }
}

} // namespace

bool measureExposureGains(const QImage &source, const QImage &reference, const QTransform &transform,
                          ExposureGains &gains, QString &error)
{
    gains = ExposureGains();
    QPoint topLeft(0, 0);
    const DeviceImage warpedDevice = TavoStitchingBlender::transformImage(source, transform, nullptr, topLeft);
    const QImage warped = TavoStitchingBlender::deviceImageToQImage(warpedDevice);
    freeDeviceImage(warpedDevice);
    if (warped.isNull()) {
        error = QStringLiteral("the source could not be warped (out of memory?)");
        return false;
    }
    const QRect overlap = QRect(topLeft, warped.size()) & reference.rect();
    if (overlap.isEmpty()) {
        gains.settled = true;
        return true;
    }

    const std::size_t samples = std::size_t(overlap.width()) * std::size_t(overlap.height()) * 4;
    std::unique_ptr<std::int16_t[]> warpedSamples(new (std::nothrow) std::int16_t[samples]);
    std::unique_ptr<std::int16_t[]> referenceSamples(new (std::nothrow) std::int16_t[samples]);
    DeviceImage16 warpedWorking = allocDeviceImage16(overlap.width(), overlap.height());
    DeviceImage16 referenceWorking = allocDeviceImage16(overlap.width(), overlap.height());
    bool ok = warpedSamples && referenceSamples && warpedWorking.data && referenceWorking.data;
    if (!ok) {
        error =
            QStringLiteral("out of memory for the %1 x %2 working images").arg(overlap.width()).arg(overlap.height());
    }
    while (ok && gains.rounds < maxRounds && !gains.settled) {
        fillWorkingImage(warpedSamples.get(), warped, topLeft, overlap, gains.source);
        fillWorkingImage(referenceSamples.get(), reference, QPoint(0, 0), overlap, gains.reference);
        if (!copyToDevice(warpedWorking, warpedSamples.get())
            || !copyToDevice(referenceWorking, referenceSamples.get())) {
            error = QStringLiteral("the working images could not be copied to the device");
            ok = false;
            break;
        }
        float sourceGain = 1.0f;
        float referenceGain = 1.0f;
        TavoStitchingBlender::calcGainCompensation(warpedWorking, referenceWorking, sourceGain, referenceGain);
        gains.source *= sourceGain;
        gains.reference *= referenceGain;
        ++gains.rounds;
        gains.settled =
            std::abs(sourceGain - 1.0) < settledTolerance && std::abs(referenceGain - 1.0) < settledTolerance;
    }
    freeDeviceImage(warpedWorking);
    freeDeviceImage(referenceWorking);
    return ok;
}

void applyGain(QImage &image, double gain)
{
    uchar table[256];
    for (int value = 0; value < 256; ++value) {
        table[value] = uchar(std::clamp(std::lround(value * gain), 0L, 255L));
    }
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            line[x] = qRgba(table[qRed(pixel)], table[qGreen(pixel)], table[qBlue(pixel)], qAlpha(pixel));
        }
    }
}
