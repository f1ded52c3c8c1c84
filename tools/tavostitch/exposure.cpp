#include "exposure.h"

#include "messages.h"

#include "device/tavostitchingdeviceowner.h"
#include "geometry/tavostitchingcorners.h"

#include <tavostitchingblend.h>
#include <tavostitchingblender.h>
#include <tavostitchinggainmodel.h>
#include <tavostitchingpanorama.h>

#include <QFileInfo>
#include <QPolygonF>
#include <QRect>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace {

constexpr int maxRounds = 200;
constexpr double settledTolerance = 1e-4;

// The part of source that transform can bring onto a reference of the given
// size: the reference's outline mapped back, widened by the bilinear
// neighbours and a pixel for rounding. The whole source where the way back
// crosses the horizon. Warping only this part took the gain step from 135 to
// 102 ms (medians of 7) on two 4000 x 3000 photos overlapping by 45 %.
QRect sourcePartOnReference(const QImage &source, QSize reference, const QTransform &transform)
{
    bool invertible = false;
    const QTransform back = transform.inverted(&invertible);
    if (!invertible) {
        return source.rect();
    }
    std::array<QPointF, 4> corners;
    if (!TavoStitchingCorners::mappedCorners(QRectF(0, 0, reference.width(), reference.height()), back, corners)) {
        return source.rect();
    }
    const QRectF box = QPolygonF(QList<QPointF>(corners.begin(), corners.end())).boundingRect();
    const QRectF widened = box.adjusted(-2.0, -2.0, 2.0, 2.0) & QRectF(source.rect());
    if (widened.isEmpty()) {
        return QRect();
    }
    return QRect(QPoint(int(std::floor(widened.left())), int(std::floor(widened.top()))),
                 QPoint(int(std::ceil(widened.right())), int(std::ceil(widened.bottom()))))
           & source.rect();
}

// What the library's measurement reads of the overlap: the number of pixels
// opaque in both photographs and, for each photograph, how often each colour
// value occurs there (the three channels counted together). A measurement
// under any gain follows from these exactly, without reading the pixels again.
struct OverlapStatistics {
    std::int64_t count = 0;
    std::array<std::int64_t, 256> source{};
    std::array<std::int64_t, 256> reference{};
};

// Gathers the statistics of warped, placed at origin in the reference frame,
// and reference over overlap, in parallel over rows.
OverlapStatistics overlapStatistics(const QImage &warped, QPoint origin, const QImage &reference,
                                    const QRect &overlap)
{
    OverlapStatistics total;
#pragma omp parallel
    {
        OverlapStatistics own;
#pragma omp for schedule(dynamic, 16)
        for (int y = overlap.top(); y <= overlap.bottom(); ++y) {
            const uchar *s = warped.constScanLine(y - origin.y()) + 4 * (overlap.left() - origin.x());
            const uchar *r = reference.constScanLine(y) + 4 * overlap.left();
            for (int x = 0; x < overlap.width(); ++x, s += 4, r += 4) {
                if (s[3] == 255 && r[3] == 255) {
                    ++own.count;
                    for (int c = 0; c < 3; ++c) {
                        ++own.source[s[c]];
                        ++own.reference[r[c]];
                    }
                }
            }
        }
#pragma omp critical
        {
            total.count += own.count;
            for (int v = 0; v < 256; ++v) {
                total.source[v] += own.source[v];
                total.reference[v] += own.reference[v];
            }
        }
    }
    return total;
}

// The mean intensity, (c0 + c1 + c2) / 3 averaged over count pixels, of the
// working image the measurement would see: every channel value scaled by gain,
// rounded, and capped at the 16-bit maximum but not at 255, so that the means
// scale with the gain.
double meanIntensity(const std::array<std::int64_t, 256> &histogram, std::int64_t count, double gain)
{
    double sum = 0.0;
    for (int v = 0; v < 256; ++v) {
        if (histogram[v] != 0) {
            sum += double(histogram[v]) * double(std::min(32767L, std::lround(v * gain)));
        }
    }
    return sum / (3.0 * double(count));
}

} // namespace

bool measureExposureGains(const QImage &source, const QImage &reference, const QTransform &transform,
                          ExposureGains &gains, QString &error)
{
    gains = ExposureGains();
    const QRect part = sourcePartOnReference(source, reference.size(), transform);
    if (part.isEmpty()) {
        gains.settled = true;
        return true;
    }
    // The part's pixel (x, y) is the source's (x + left, y + top).
    const QTransform partTransform = QTransform::fromTranslate(part.left(), part.top()) * transform;
    QPoint topLeft(0, 0);
    const OwnedImage warpedDevice(TavoStitchingBlender::transformImage(
        part == source.rect() ? source : source.copy(part), partTransform, nullptr, topLeft));
    const QImage warped = TavoStitchingBlender::deviceImageToQImage(warpedDevice.get());
    if (warped.isNull()) {
        error = QStringLiteral("the source could not be warped (out of memory?)");
        return false;
    }
    const QRect overlap = QRect(topLeft, warped.size()) & reference.rect();
    if (overlap.isEmpty()) {
        gains.settled = true;
        return true;
    }

    const OverlapStatistics statistics = overlapStatistics(warped, topLeft, reference, overlap);
    while (gains.rounds < maxRounds && !gains.settled) {
        float sourceGain = 1.0f;
        float referenceGain = 1.0f;
        if (statistics.count > 0) {
            gainsFromMeanIntensities(meanIntensity(statistics.source, statistics.count, gains.source),
                                     meanIntensity(statistics.reference, statistics.count, gains.reference),
                                     sourceGain, referenceGain);
        }
        gains.source *= sourceGain;
        gains.reference *= referenceGain;
        ++gains.rounds;
        gains.settled =
            std::abs(sourceGain - 1.0) < settledTolerance && std::abs(referenceGain - 1.0) < settledTolerance;
    }
    return true;
}

QString applyGains(QList<QImage> &photos, const QList<double> &gains,
                   const QList<TavoStitchingPanorama::ChannelGains> &channels, const QStringList &paths)
{
    QStringList shown;
    for (qsizetype i = 0; i < photos.size(); ++i) {
        TavoStitchingPanorama::applyExposureGain(photos[i], channels[i]);
        shown << QStringLiteral("%1 %2 (red %3, green %4, blue %5)")
                     .arg(printable(QFileInfo(paths[i]).fileName()))
                     .arg(gains[i], 0, 'f', 6)
                     .arg(channels[i].red, 0, 'f', 4)
                     .arg(channels[i].green, 0, 'f', 4)
                     .arg(channels[i].blue, 0, 'f', 4);
    }
    return QStringLiteral("gain: %1").arg(shown.join(QStringLiteral(", ")));
}
