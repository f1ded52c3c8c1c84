#include "tavostitchingpanorama.h"

#include "geometry/panoramaseams.h"
#include "geometry/panoramasteps.h"
#include "geometry/tavostitchingbandedblend.h"
#include "geometry/tavostitchingcanvas.h"
#include "geometry/tavostitchingcorners.h"
#include "geometry/tavostitchingwarpplan.h"
#include "rowchunks.h"
#include "tavostitchingblender.h"
#include "tavostitchingdevice.h"
#include "workteam.h"

#include <QPointF>
#include <QRect>
#include <QRectF>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr qint64 canvasAreaFactor = 8;
// The gain model of calcGainCompensation: the weight of the intensity
// difference and the pull of each gain towards 1.
constexpr double intensityWeight = 1.0 / 100.0;
constexpr double gainPull = 1.0 / (0.1 * 0.1);
constexpr int maxGainRounds = 200;
constexpr double settledGain = 1e-4;
// Pixels sampled per photo for the overlap means.
constexpr double gainSamples = 40000;

struct Box {
    double left = HUGE_VAL;
    double top = HUGE_VAL;
    double right = -HUGE_VAL;
    double bottom = -HUGE_VAL;
};

// Widens box by the pixel-edge rectangle of a photo of size mapped by
// transform; false when a corner reaches the horizon or is not finite.
bool mappedBox(QSize size, const QTransform &transform, Box &box)
{
    std::array<QPointF, 4> corners;
    if (!TavoStitchingCorners::mappedCorners(QRectF(0, 0, size.width(), size.height()), transform, corners)) {
        return false;
    }
    for (const QPointF &corner : corners) {
        box.left = std::min(box.left, corner.x());
        box.top = std::min(box.top, corner.y());
        box.right = std::max(box.right, corner.x());
        box.bottom = std::max(box.bottom, corner.y());
    }
    return true;
}

// A transform into the common frame, shifted onto canvas pixels.
QTransform toCanvas(const QTransform &toFrame, const TavoStitchingPanorama::Canvas &canvas)
{
    return toFrame * QTransform::fromTranslate(-canvas.x0, -canvas.y0);
}

double intensity(QRgb pixel)
{
    return double(qRed(pixel) + qGreen(pixel) + qBlue(pixel)) / 3.0;
}

// Solves a x = b for a symmetric positive definite a (n x n, row by row) by
// Gaussian elimination; false when a pivot vanishes.
bool solveLinear(std::vector<double> a, std::vector<double> &b, int n)
{
    for (int k = 0; k < n; ++k) {
        const double pivot = a[k * n + k];
        if (!(std::abs(pivot) > 1e-300)) {
            return false;
        }
        for (int i = k + 1; i < n; ++i) {
            const double factor = a[i * n + k] / pivot;
            for (int j = k; j < n; ++j) {
                a[i * n + j] -= factor * a[k * n + j];
            }
            b[i] -= factor * b[k];
        }
    }
    for (int k = n - 1; k >= 0; --k) {
        double sum = b[k];
        for (int j = k + 1; j < n; ++j) {
            sum -= a[k * n + j] * b[j];
        }
        b[k] = sum / a[k * n + k];
    }
    return true;
}

// Writes image onto canvas at position at: its opaque pixels everywhere,
// its translucent ones where the canvas is transparent.
void place(QImage &canvas, const QImage &image, QPoint at)
{
    const QRect target = QRect(at, image.size()) & canvas.rect();
    if (target.isEmpty()) {
        return;
    }
    uchar *bits = canvas.bits();
    const qsizetype stride = canvas.bytesPerLine();
    const auto rows = [&](int begin, int end, int) {
        for (int y = begin; y < end; ++y) {
            const auto *from = reinterpret_cast<const QRgb *>(image.constScanLine(y - at.y()));
            auto *to = reinterpret_cast<QRgb *>(bits + y * stride);
            for (int x = target.left(); x <= target.right(); ++x) {
                const QRgb pixel = from[x - at.x()];
                if (qAlpha(pixel) == 255 || (qAlpha(pixel) > 0 && qAlpha(to[x]) == 0)) {
                    to[x] = pixel;
                }
            }
        }
    };
    TavoStitchingRowChunks::forEachRowChunk(target.top(), target.height(), target.width(), rows);
}

// The smallest rectangle inside area holding every pixel of canvas that is
// not transparent. Each chunk of rows finds its own box and adds it to its
// worker's; the workers' boxes are joined at the end.
QRect coveredRect(const QImage &canvas, const QRect &area)
{
    struct PixelBox {
        int left = INT_MAX;
        int top = INT_MAX;
        int right = INT_MIN;
        int bottom = INT_MIN;
        void add(const PixelBox &other)
        {
            left = std::min(left, other.left);
            top = std::min(top, other.top);
            right = std::max(right, other.right);
            bottom = std::max(bottom, other.bottom);
        }
    };
    std::vector<PixelBox> workerBoxes(static_cast<std::size_t>(workteam::size()));
    const auto rows = [&canvas, &workerBoxes, area](int begin, int end, int worker) {
        PixelBox own;
        for (int y = begin; y < end; ++y) {
            const auto *row = reinterpret_cast<const QRgb *>(canvas.constScanLine(y));
            int x = area.left();
            while (x <= area.right() && qAlpha(row[x]) == 0) {
                ++x;
            }
            if (x > area.right()) {
                continue;
            }
            int last = area.right();
            while (qAlpha(row[last]) == 0) {
                --last;
            }
            own.add({x, y, last, y});
        }
        workerBoxes[std::size_t(worker)].add(own);
    };
    TavoStitchingRowChunks::forEachRowChunk(area.top(), area.height(), area.width(), rows);
    PixelBox covered;
    for (const PixelBox &box : workerBoxes) {
        covered.add(box);
    }
    if (covered.left > covered.right) {
        return QRect();
    }
    return QRect(QPoint(covered.left, covered.top), QPoint(covered.right, covered.bottom));
}

QImage warped(const QImage &photo, const QTransform &transform, QPoint &topLeft)
{
    const OwnedImage device(TavoStitchingBlender::transformImage(photo, transform, nullptr, topLeft));
    return TavoStitchingBlender::deviceImageToQImage(device.get());
}

// The multi-band join works on this many rows of a photo's warp at a time
// (and the blend's margin of 128 rows either side): its working images then
// take tens of megabytes beside the canvas, not several times a photo. Bands
// of 512 rows make a panorama of 12-megapixel photos about 8 % faster, with
// a working set half as large again.
constexpr int joinedBandRows = 256;

// The joins along the labels take bands of 512 rows: the benchmark's
// assembly of five 12-megapixel views along graph-cut seams took about
// 375 ms against 460 in bands of 256, at a peak some 20 MiB higher. A multiple of 256 (two to the pyramid's depth), so that every
// band's levels sample the rows that a blend of the whole would: bands of
// 362 rows differed from it by up to 4 levels, these by 2, as 256 do.
constexpr int seamBandRows = 512;

// Joins photo, mapped by toMosaic, by the multi-band blend with what the
// mosaic holds inside held (nothing when held is empty), and paints it over
// the mosaic. The blend reads held straight from the mosaic, each row before
// it is painted over. False when memory runs out.
bool joinByBands(QImage &mosaic, const QImage &photo, const QTransform &toMosaic, const QRect &held)
{
    const QImage source = TavoStitchingCanvas::packedArgb32(photo);
    if (source.isNull()) {
        return false;
    }
    const qsizetype stride = mosaic.bytesPerLine();
    const uchar *heldBits = mosaic.constBits() + qsizetype(held.top()) * stride + qsizetype(held.left()) * 4;
    const QImage reference = held.isEmpty()
        ? QImage()
        : QImage(heldBits, held.width(), held.height(), stride, QImage::Format_ARGB32);
    const QTransform toHeld = toMosaic * QTransform::fromTranslate(-held.left(), -held.top());
    const auto paint = [&](OwnedImage &&band, QPoint topLeft, int firstRow, int rowCount) {
        const std::size_t rowWords = std::size_t(band.width());
        const DeviceImage own = {band.width(), rowCount, band.get().data + std::size_t(firstRow) * rowWords * 4};
        return TavoStitchingCanvas::drawOver(mosaic, own, held.topLeft() + topLeft + QPoint(0, firstRow));
    };
    return TavoStitchingBandedBlend::blendedWarp(source, reference, toHeld, joinedBandRows, paint);
}

} // namespace

TavoStitchingPanorama::Canvas TavoStitchingPanorama::canvas(const QList<QSize> &sizes, const QList<QTransform> &toFrame)
{
    Canvas result;
    if (sizes.size() != toFrame.size() || sizes.isEmpty()) {
        return result;
    }
    Box box;
    for (qsizetype k = 0; k < sizes.size(); ++k) {
        if (sizes[k].isEmpty() || !mappedBox(sizes[k], toFrame[k], box)) {
            return result;
        }
    }
    const double left = std::floor(box.left);
    const double top = std::floor(box.top);
    const double width = std::ceil(box.right) - left + 1;
    const double height = std::ceil(box.bottom) - top + 1;
    if (!(std::abs(left) < INT_MAX && std::abs(top) < INT_MAX && width < INT_MAX && height < INT_MAX)) {
        return result;
    }
    result.x0 = qint64(left);
    result.y0 = qint64(top);
    result.width = qint64(width);
    result.height = qint64(height);
    // The photos are placed through their transforms shifted onto the
    // canvas, which can overflow where the transforms themselves did not (an
    // element near the largest double times the shift).
    for (qsizetype k = 0; k < sizes.size(); ++k) {
        Box onCanvas;
        if (!mappedBox(sizes[k], toCanvas(toFrame[k], result), onCanvas)) {
            return result;
        }
    }
    result.valid = true;
    return result;
}

qint64 TavoStitchingPanorama::canvasLimit(const QList<QSize> &sizes)
{
    qint64 area = 0;
    for (const QSize &size : sizes) {
        area += qint64(std::max(0, size.width())) * std::max(0, size.height());
    }
    return canvasAreaFactor * area;
}

namespace {

// What the gain models read from every overlapping pair: for each of the
// intensity and the three channels, mean[q][i * n + j] is photo i's mean over
// its sampled pixels that land on opaque pixels of photo j.
struct OverlapMeans {
    static constexpr int intensity = 0;
    std::vector<double> mean[4];
    // Bytes, not std::vector<bool>: the pairs' threads set neighbouring
    // flags at once, and bits of one word would race.
    std::vector<unsigned char> overlaps;
};

// False when a photo cannot be converted to Format_ARGB32.
bool overlapMeans(const QList<QImage> &photos, const TavoStitchingPanoramaSteps::PairMaps &pairMaps, OverlapMeans &means)
{
    const int n = int(photos.size());
    std::vector<QImage> images(n);
    for (int k = 0; k < n; ++k) {
        images[k] = photos[k].convertToFormat(QImage::Format_ARGB32);
        if (images[k].isNull()) {
            return false;
        }
    }
    for (std::vector<double> &mean : means.mean) {
        mean.assign(std::size_t(n) * n, 0.0);
    }
    means.overlaps.assign(std::size_t(n) * n, 0);
    workteam::run(std::int64_t(n) * n, workteam::size(), [&](std::int64_t pair, int) {
        const int i = int(pair / n);
        const int j = int(pair % n);
        if (i >= j) {
            return;
        }
        const QImage &a = images[i];
        const QImage &b = images[j];
        const TavoStitchingPanoramaSteps::PairMap aToB = pairMaps(i, j);
        const int step = std::max(1, int(std::sqrt(double(a.width()) * a.height() / gainSamples)));
        double sumA = 0, sumB = 0;
        // The channels' sums are exact: whole numbers far below 2^53.
        double channelsA[3] = {0, 0, 0};
        double channelsB[3] = {0, 0, 0};
        qint64 count = 0;
        for (int y = step / 2; y < a.height(); y += step) {
            const auto *row = reinterpret_cast<const QRgb *>(a.constScanLine(y));
            for (int x = step / 2; x < a.width(); x += step) {
                const QPointF q = aToB(QPointF(x, y));
                // Bounds tested before rounding: far outside, lround's result
                // is unspecified (on x86 a huge value came back as 0).
                if (!(q.x() > -0.5 && q.y() > -0.5 && q.x() < b.width() - 0.5 && q.y() < b.height() - 0.5)) {
                    continue;
                }
                const int bx = int(std::lround(q.x()));
                const int by = int(std::lround(q.y()));
                const QRgb pb = reinterpret_cast<const QRgb *>(b.constScanLine(by))[bx];
                if (qAlpha(row[x]) == 255 && qAlpha(pb) == 255) {
                    sumA += intensity(row[x]);
                    sumB += intensity(pb);
                    channelsA[0] += qRed(row[x]);
                    channelsA[1] += qGreen(row[x]);
                    channelsA[2] += qBlue(row[x]);
                    channelsB[0] += qRed(pb);
                    channelsB[1] += qGreen(pb);
                    channelsB[2] += qBlue(pb);
                    ++count;
                }
            }
        }
        if (count > 0) {
            const std::size_t ij = std::size_t(i) * n + j;
            const std::size_t ji = std::size_t(j) * n + i;
            means.mean[OverlapMeans::intensity][ij] = sumA / double(count);
            means.mean[OverlapMeans::intensity][ji] = sumB / double(count);
            for (int c = 0; c < 3; ++c) {
                means.mean[1 + c][ij] = channelsA[c] / double(count);
                means.mean[1 + c][ji] = channelsB[c] / double(count);
            }
            means.overlaps[ij] = means.overlaps[ji] = 1;
        }
    });
    return true;
}

// The gains of the joint model on one quantity's means.
QList<double> solvedGains(const std::vector<double> &mean, const std::vector<unsigned char> &overlaps, int n)
{
    // Minimises the sum over overlapping pairs of w (g_i I_ij - g_j I_ji)^2
    // plus p times the sum of (1 - g_i)^2: a linear system in the gains.
    std::vector<double> total(n, 1.0);
    for (int round = 0; round < maxGainRounds; ++round) {
        std::vector<double> a(std::size_t(n) * n, 0.0);
        std::vector<double> b(n, gainPull);
        for (int i = 0; i < n; ++i) {
            a[std::size_t(i) * n + i] = gainPull;
        }
        for (int i = 0; i < n; ++i) {
            for (int j = i + 1; j < n; ++j) {
                if (!overlaps[std::size_t(i) * n + j]) {
                    continue;
                }
                const double iij = total[i] * mean[std::size_t(i) * n + j];
                const double iji = total[j] * mean[std::size_t(j) * n + i];
                a[std::size_t(i) * n + i] += intensityWeight * iij * iij;
                a[std::size_t(j) * n + j] += intensityWeight * iji * iji;
                a[std::size_t(i) * n + j] -= intensityWeight * iij * iji;
                a[std::size_t(j) * n + i] -= intensityWeight * iij * iji;
            }
        }
        if (!solveLinear(std::move(a), b, n)) {
            break;
        }
        bool settled = true;
        for (int k = 0; k < n; ++k) {
            settled = settled && std::abs(b[k] - 1.0) <= settledGain;
            total[k] *= b[k];
        }
        if (settled) {
            break;
        }
    }
    QList<double> gains(n, 1.0);
    for (int k = 0; k < n; ++k) {
        gains[k] = std::isfinite(total[k]) && total[k] > 0 ? total[k] : 1.0;
    }
    return gains;
}

QList<TavoStitchingPanorama::ChannelGains> channelGainsOf(const OverlapMeans &means, int n)
{
    const QList<double> red = solvedGains(means.mean[1], means.overlaps, n);
    const QList<double> green = solvedGains(means.mean[2], means.overlaps, n);
    const QList<double> blue = solvedGains(means.mean[3], means.overlaps, n);
    QList<TavoStitchingPanorama::ChannelGains> gains(n);
    for (int k = 0; k < n; ++k) {
        gains[k] = {red[k], green[k], blue[k]};
    }
    return gains;
}

} // namespace

QList<double> TavoStitchingPanoramaSteps::jointGains(const QList<QImage> &photos, const PairMaps &pairMaps)
{
    const int n = int(photos.size());
    OverlapMeans means;
    if (!overlapMeans(photos, pairMaps, means)) {
        return QList<double>(n, 1.0);
    }
    return solvedGains(means.mean[OverlapMeans::intensity], means.overlaps, n);
}

QList<TavoStitchingPanorama::ChannelGains> TavoStitchingPanoramaSteps::jointChannelGains(const QList<QImage> &photos,
                                                                                         const PairMaps &pairMaps)
{
    const int n = int(photos.size());
    OverlapMeans means;
    if (!overlapMeans(photos, pairMaps, means)) {
        return QList<TavoStitchingPanorama::ChannelGains>(n);
    }
    return channelGainsOf(means, n);
}

TavoStitchingPanorama::Gains TavoStitchingPanoramaSteps::jointBothGains(const QList<QImage> &photos,
                                                                        const PairMaps &pairMaps)
{
    const int n = int(photos.size());
    OverlapMeans means;
    if (!overlapMeans(photos, pairMaps, means)) {
        return {QList<double>(n, 1.0), QList<TavoStitchingPanorama::ChannelGains>(n)};
    }
    return {solvedGains(means.mean[OverlapMeans::intensity], means.overlaps, n), channelGainsOf(means, n)};
}

namespace {

// The maps between every pair of photos placed by transforms into one frame;
// false when a transform cannot be inverted.
bool framePairMaps(const QList<QTransform> &toFrame, TavoStitchingPanoramaSteps::PairMaps &maps)
{
    std::vector<QTransform> fromFrame(std::size_t(toFrame.size()));
    for (qsizetype k = 0; k < toFrame.size(); ++k) {
        bool invertible = false;
        fromFrame[std::size_t(k)] = toFrame[k].inverted(&invertible);
        if (!invertible) {
            return false;
        }
    }
    maps = [toFrame, fromFrame](int i, int j) -> TavoStitchingPanoramaSteps::PairMap {
        const QTransform aToB = toFrame[i] * fromFrame[std::size_t(j)];
        return [aToB](QPointF point) { return aToB.map(point); };
    };
    return true;
}

} // namespace

void TavoStitchingPanorama::applyExposureGain(QImage &photo, double gain)
{
    applyExposureGain(photo, ChannelGains{gain, gain, gain});
}

void TavoStitchingPanorama::applyExposureGain(QImage &photo, const ChannelGains &gains)
{
    if (photo.isNull()) {
        return;
    }
    if (photo.format() != QImage::Format_RGB32 && photo.format() != QImage::Format_ARGB32) {
        photo = photo.convertToFormat(QImage::Format_ARGB32);
    }
    uchar tables[3][256];
    const double channelGain[3] = {gains.red, gains.green, gains.blue};
    for (int c = 0; c < 3; ++c) {
        for (int value = 0; value < 256; ++value) {
            tables[c][value] = uchar(std::clamp(std::lround(value * channelGain[c]), 0L, 255L));
        }
    }
    const int width = photo.width();
    // Detached before the threads write to it.
    uchar *bits = photo.bits();
    const qsizetype stride = photo.bytesPerLine();
    TavoStitchingRowChunks::forEachRowChunk(0, photo.height(), width, [&](int first, int end, int) {
        for (int y = first; y < end; ++y) {
            auto *line = reinterpret_cast<QRgb *>(bits + y * stride);
            for (int x = 0; x < width; ++x) {
                const QRgb pixel = line[x];
                line[x] = qRgba(tables[0][qRed(pixel)], tables[1][qGreen(pixel)], tables[2][qBlue(pixel)], qAlpha(pixel));
            }
        }
    });
}

QList<double> TavoStitchingPanorama::exposureGains(const QList<QImage> &photos, const QList<QTransform> &toFrame)
{
    TavoStitchingPanoramaSteps::PairMaps maps;
    if (toFrame.size() != photos.size() || !framePairMaps(toFrame, maps)) {
        return QList<double>(photos.size(), 1.0);
    }
    return TavoStitchingPanoramaSteps::jointGains(photos, maps);
}

QList<TavoStitchingPanorama::ChannelGains> TavoStitchingPanorama::exposureChannelGains(const QList<QImage> &photos,
                                                                                       const QList<QTransform> &toFrame)
{
    TavoStitchingPanoramaSteps::PairMaps maps;
    if (toFrame.size() != photos.size() || !framePairMaps(toFrame, maps)) {
        return QList<ChannelGains>(photos.size());
    }
    return TavoStitchingPanoramaSteps::jointChannelGains(photos, maps);
}

TavoStitchingPanorama::Gains TavoStitchingPanorama::exposureBothGains(const QList<QImage> &photos,
                                                                      const QList<QTransform> &toFrame)
{
    TavoStitchingPanoramaSteps::PairMaps maps;
    if (toFrame.size() != photos.size() || !framePairMaps(toFrame, maps)) {
        return {QList<double>(photos.size(), 1.0), QList<ChannelGains>(photos.size())};
    }
    return TavoStitchingPanoramaSteps::jointBothGains(photos, maps);
}

bool TavoStitchingPanoramaSteps::joinPhoto(QImage &mosaic, const QImage &photo, const QTransform &toMosaic,
                                           TavoStitchingPanorama::Blend blend, float centerWeight)
{
    Box box;
    if (!mappedBox(photo.size(), toMosaic, box)) {
        return false;
    }
    const QRect reach = QRect(QPoint(int(std::floor(box.left)), int(std::floor(box.top))),
                              QPoint(int(std::ceil(box.right)), int(std::ceil(box.bottom))))
                        & mosaic.rect();
    // What the canvas already holds under the photo is the reference
    // of a pair blend; the photo alone is painted where it holds nothing.
    const QRect held = coveredRect(mosaic, reach);
    const QTransform toHeld = toMosaic * QTransform::fromTranslate(-held.left(), -held.top());
    const bool joins =
        !held.isEmpty() && !TavoStitchingCanvas::layout(photo.size(), held.size(), toHeld).overlap.isEmpty();
    if (!joins || blend == TavoStitchingPanorama::MultiBand) {
        // Where the canvas holds nothing under the photo, no band blends
        // and the photo is painted as it is warped.
        return joinByBands(mosaic, photo, toMosaic, joins ? held : QRect());
    }
    // The ramp mixes the two pictures over the whole overlap: where the
    // canvas holds nothing yet, the photo is its own partner.
    QPoint topLeft;
    const QImage alone = warped(photo, toMosaic, topLeft);
    QImage under(held.size(), QImage::Format_ARGB32);
    if (alone.isNull() || under.isNull()) {
        return false;
    }
    under.fill(0);
    place(under, alone, topLeft - held.topLeft());
    place(under, mosaic.copy(held), QPoint(0, 0));
    const TavoStitchingCanvas::Layout layout = TavoStitchingCanvas::layout(photo.size(), held.size(), toHeld);
    const QImage joined = TavoStitchingBlender::gradientBlend(photo, under, toHeld, nullptr, centerWeight);
    if (joined.isNull()) {
        return false;
    }
    place(mosaic, joined, held.topLeft() + QPoint(layout.x0, layout.y0));
    return true;
}

QString TavoStitchingPanorama::labelMapDefect(const QImage &labels, QSize size, int photoCount)
{
    return TavoStitchingPanoramaSeams::labelMapDefect(labels, size, photoCount);
}

QImage TavoStitchingPanorama::assemble(const QList<QImage> &photos, const QList<QTransform> &toFrame, Blend blend,
                                       float centerWeight, const Progress &progress)
{
    Options options;
    options.blend = blend;
    options.centerWeight = centerWeight;
    options.progress = progress;
    return assemble(photos, toFrame, options).picture;
}

TavoStitchingPanorama::Assembly TavoStitchingPanorama::assemble(const QList<QImage> &photos,
                                                                const QList<QTransform> &toFrame,
                                                                const Options &options)
{
    Assembly result;
    QList<QSize> sizes;
    for (qsizetype k = 0; k < photos.size(); ++k) {
        if (photos[k].isNull()) {
            result.reason = QStringLiteral("photo %1 is empty").arg(k);
            return result;
        }
        sizes.append(photos[k].size());
    }
    const Canvas placement = canvas(sizes, toFrame);
    if (!placement.valid) {
        result.reason = sizes.size() != toFrame.size()
            ? QStringLiteral("%1 photos but %2 transforms").arg(sizes.size()).arg(toFrame.size())
            : QStringLiteral("no canvas holds the photos: a transform sends a photo to or beyond the horizon");
        return result;
    }
    if (options.boundCanvas && placement.width * placement.height > canvasLimit(sizes)) {
        result.reason = QStringLiteral("the canvas of %1 x %2 is more than %3 times the photos' area")
                            .arg(placement.width)
                            .arg(placement.height)
                            .arg(canvasAreaFactor);
        return result;
    }
    if (!options.boundCanvas && !hostCanHold(std::uint64_t(placement.width) * std::uint64_t(placement.height) * 4)) {
        result.reason = QStringLiteral("memory ran out");
        return result;
    }
    const QSize canvasSize(int(placement.width), int(placement.height));
    const bool alongLabels =
        options.blend == MultiBand && (options.seam != Straight || !options.labels.isNull());
    if (alongLabels && !options.labels.isNull()) {
        result.reason = TavoStitchingPanoramaSeams::givenLabelsDefect(options, canvasSize, int(photos.size()));
        if (!result.reason.isEmpty()) {
            return result;
        }
    }
    const QString outOfMemory = QStringLiteral("memory ran out");
    // Each photo's pixels on the canvas: the box of its warp, and its warp.
    const auto pixelsOf = [&](int k) {
        QPoint topLeft;
        return warped(TavoStitchingCanvas::packedArgb32(photos[k]), toCanvas(toFrame[k], placement), topLeft);
    };
    std::vector<TavoStitchingPanoramaSeams::Placement> placements;
    for (int k = 0; alongLabels && k < int(photos.size()); ++k) {
        TavoStitchingWarpPlan::Plan planned;
        if (!TavoStitchingWarpPlan::plan(photos[k].size(), toCanvas(toFrame[k], placement), planned)) {
            result.reason = QStringLiteral("photo %1 has no place on the canvas").arg(k);
            return result;
        }
        placements.push_back({QImage(), planned.box, k});
    }
    if (alongLabels) {
        // The seam finder reads every warp at once; each is warped again when
        // it is joined, so that the joins hold one beside the canvas: holding
        // all for the joins took about 7 % off the assembly and raised its
        // peak by the warps, a quarter.
        result.labels = TavoStitchingPanoramaSeams::labelsToJoinAlong(placements, canvasSize, 0, canvasSize.width(),
                                                                      options, pixelsOf, false, result.reason);
        if (result.labels.isNull()) {
            return result;
        }
    }
    QImage mosaic = TavoStitchingCanvas::transparentCanvas(canvasSize);
    if (mosaic.isNull()) {
        result.reason = outOfMemory;
        result.labels = QImage();
        return result;
    }
    const int total = int(photos.size());
    if (alongLabels) {
        if (!TavoStitchingPanoramaSeams::joinAlongLabels(mosaic, placements, total, {result.labels, 0, false}, pixelsOf,
                                                         options.progress, seamBandRows)) {
            result.reason = outOfMemory;
            result.labels = QImage();
            return result;
        }
        result.picture = mosaic;
        return result;
    }
    for (int k = 0; k < total; ++k) {
        if (!TavoStitchingPanoramaSteps::joinPhoto(mosaic, photos[k], toCanvas(toFrame[k], placement), options.blend,
                                                   options.centerWeight)) {
            result.reason = outOfMemory;
            return result;
        }
        if (options.progress) {
            options.progress(k + 1, total);
        }
    }
    result.picture = mosaic;
    return result;
}
