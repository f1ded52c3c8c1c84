// TavoStitchingBlender: the multi-band blend of two images of one canvas
// along the seam of a mask, a band of rows at a time on the device.
#include "tavostitchingblender.h"

#include "device/tavostitchingdeviceowner.h"
#include "device/tavostitchingpyramids.h"
#include "geometry/tavostitchingbandedblend.h"
#include "geometry/tavostitchingcanvas.h"
#include "rowchunks.h"
#include "tavostitchingdevice.h"

#include <QRect>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {

using namespace TavoStitchingPyramids;

// The images of one join, each placed on the canvas: source's pixel (0, 0)
// on canvas pixel sourceAt, mask's on maskAt.
struct MaskedJoin {
    QImage &canvas;
    const QImage &source;
    QPoint sourceAt;
    const QImage &mask;
    QPoint maskAt;

    QRect sourceRect() const { return QRect(sourceAt, source.size()); }
    const QRgb *sourceRow(int y) const
    {
        return reinterpret_cast<const QRgb *>(source.constScanLine(y - sourceAt.y())) - sourceAt.x();
    }
    // The mask at canvas position (x, y), its nearest edge pixel beyond it.
    int maskAtPixel(int x, int y) const
    {
        const int row = std::clamp(y - maskAt.y(), 0, mask.height() - 1);
        return mask.constScanLine(row)[std::clamp(x - maskAt.x(), 0, mask.width() - 1)];
    }
};

// The smallest rectangle holding every pixel that both the source and the
// canvas cover.
QRect opaqueInBoth(const MaskedJoin &join)
{
    const QRect area = join.sourceRect() & join.canvas.rect();
    const int workers = workteam::size();
    std::vector<QRect> found(static_cast<std::size_t>(workers));
    TavoStitchingRowChunks::forEachRowChunk(area.top(), area.height(), area.width(), [&](int begin, int end,
                                                                                         int worker) {
        QRect &mine = found[std::size_t(worker)];
        for (int y = begin; y < end; ++y) {
            const QRgb *s = join.sourceRow(y);
            const auto *c = reinterpret_cast<const QRgb *>(join.canvas.constScanLine(y));
            int left = INT_MAX;
            int right = INT_MIN;
            for (int x = area.left(); x <= area.right(); ++x) {
                if (qAlpha(s[x]) == 255 && qAlpha(c[x]) == 255) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            }
            if (left <= right) {
                mine |= QRect(left, y, right - left + 1, 1);
            }
        }
    });
    QRect all;
    for (const QRect &rect : found) {
        all |= rect;
    }
    return all;
}

// The mask's words over canvas rows [first, end) and columns
// [left, left + width), four equal samples each, for the device's 16-bit
// working image; beyond the mask its nearest edge pixel, so that the coarse
// levels see the seam's course continue rather than a border of zeros.
QImage maskWords(const MaskedJoin &join, int left, int width, int first, int end)
{
    QImage words(width, end - first, QImage::Format_ARGB32);
    if (words.isNull()) {
        return QImage();
    }
    uchar *const bits = words.bits();
    const qsizetype stride = words.bytesPerLine();
    // The mask's columns [inside, inside + count) of words, the rest its edge
    // pixels repeated.
    const int inside = std::clamp(join.maskAt.x() - left, 0, width);
    const int count = std::clamp(join.maskAt.x() + join.mask.width() - left, 0, width) - inside;
    const int lastColumn = join.mask.width() - 1;
    TavoStitchingRowChunks::forEachRowChunk(first, end - first, width, [&](int begin, int stop, int) {
        for (int y = begin; y < stop; ++y) {
            auto *out = reinterpret_cast<quint32 *>(bits + qsizetype(y - first) * stride);
            const uchar *row = join.mask.constScanLine(std::clamp(y - join.maskAt.y(), 0, join.mask.height() - 1));
            const uchar *from = row + (left + inside - join.maskAt.x());
            std::fill(out, out + inside, quint32(row[0]) * 0x01010101u);
            for (int x = 0; x < count; ++x) {
                out[inside + x] = quint32(from[x]) * 0x01010101u;
            }
            std::fill(out + inside + count, out + width, quint32(row[lastColumn]) * 0x01010101u);
        }
    });
    return words;
}

// Device bytes of one band at its peak, at most: the rows of both images and
// the mask's words, the three working images, the coarser levels of the
// mask's and the reference's pyramids (a third of their base each), whose
// bases are working images, and a level's reduced image.
std::uint64_t maskedPeakBytes(int sourceWidth, int referenceWidth, int uploadRows, QSize working)
{
    const std::uint64_t workingBytes = std::uint64_t(working.width()) * std::uint64_t(working.height()) * 8;
    return (std::uint64_t(sourceWidth) + std::uint64_t(referenceWidth)) * std::uint64_t(uploadRows) * 4
        + workingBytes / 2 + 3 * workingBytes + 2 * (workingBytes / 3) + workingBytes / 4;
}

// One band's rows uploaded: the source's and the canvas's that its working
// rows reach, and the mask's words over the working region.
struct BandRows {
    OwnedImage source;
    int sourceFirst = 0; // the canvas row of source's first row
    OwnedImage reference;
    int referenceFirst = 0;
    OwnedImage mask;
};

// The working rows of canvas rows [first, end): the margin above and below.
bool uploadBand(const MaskedJoin &join, const QRect &region, int first, int end, BandRows &rows)
{
    const int workingFirst = first - workingMargin;
    const int workingEnd = end + workingMargin;
    const QRect source = join.sourceRect();
    const int sourceFirst = std::clamp(workingFirst, source.top(), source.bottom() + 1);
    const int sourceEnd = std::clamp(workingEnd, source.top(), source.bottom() + 1);
    // The canvas's columns under the region only, as a view of its rows.
    const QRect columns = region & join.canvas.rect();
    const int referenceFirst = std::clamp(workingFirst, 0, join.canvas.height());
    const int referenceEnd = std::clamp(workingEnd, 0, join.canvas.height());
    const QSize working(region.width(), workingEnd - workingFirst);
    if (!operationCanHold(maskedPeakBytes(source.width(), columns.width(), std::max(sourceEnd - sourceFirst,
                                                                                    referenceEnd - referenceFirst),
                                          working),
                          0)) {
        return false;
    }
    const QImage view(join.canvas.constBits() + qsizetype(columns.left()) * 4, columns.width(),
                      join.canvas.height(), join.canvas.bytesPerLine(), QImage::Format_ARGB32);
    rows.source = uploadRows(join.source, sourceFirst - source.top(), sourceEnd - source.top());
    rows.sourceFirst = sourceFirst;
    rows.reference = uploadRows(view, referenceFirst, referenceEnd);
    rows.referenceFirst = referenceFirst;
    const QImage words = maskWords(join, region.left(), region.width(), workingFirst, workingEnd);
    rows.mask = words.isNull() ? OwnedImage() : uploadRows(words, 0, words.height());
    return rows.source && rows.reference && rows.mask;
}

// The band's own rows of a blend read back, four samples a pixel. Left
// uninitialised and kept from band to band: value-initialised afresh, its
// megabytes were zeroed and faulted in on one thread before every join's
// copy, which touches them over the team anyway.
struct BlendedRows {
    std::unique_ptr<std::int16_t[]> samples;
    std::size_t capacity = 0;

    bool hold(std::size_t count)
    {
        if (count > capacity) {
            samples.reset();
            samples.reset(new (std::nothrow) std::int16_t[count]);
            capacity = samples ? count : 0;
        }
        return samples != nullptr;
    }
};

// Blends the canvas rows [first, end) of the region's columns from their
// uploaded working rows; blended receives the band's own rows of the
// result.
bool blendBand(const MaskedJoin &join, const QRect &region, int first, int end, BandRows rows, BlendedRows &blended)
{
    const int workingFirst = first - workingMargin;
    const QSize working(region.width(), end - first + 2 * workingMargin);
    OwnedImage16 sourceWorking(working.width(), working.height());
    OwnedImage16 referenceWorking(working.width(), working.height());
    OwnedImage16 maskLevels[pyramidDepth + 1];
    maskLevels[0] = OwnedImage16(working.width(), working.height());
    if (!sourceWorking || !referenceWorking || !maskLevels[0]) {
        return false;
    }
    const QPoint inSource(region.left() - join.sourceAt.x(), workingFirst - rows.sourceFirst);
    const int referenceLeft = std::max(0, region.left());
    extractSubImageCuda(sourceWorking.get(), rows.source.get(), inSource.x(), inSource.y());
    extractSubImageCuda(referenceWorking.get(), rows.reference.get(), region.left() - referenceLeft,
                        workingFirst - rows.referenceFirst);
    extractSubImageCuda(maskLevels[0].get(), rows.mask.get(), 0, 0);
    rows = BandRows();
    // Where one image alone covers, the other takes its colour, so that no
    // zeros of an uncovered area enter the bands.
    fillUncoveredCuda(sourceWorking.get(), referenceWorking.get());
    for (int k = 1; k <= pyramidDepth; ++k) {
        const DeviceImage16 finer = maskLevels[k - 1].get();
        maskLevels[k] = OwnedImage16(finer.width / 2, finer.height / 2);
        if (!maskLevels[k]) {
            return false;
        }
        gaussianAndReduceCuda(maskLevels[k].get(), finer);
    }
    // As the pair blend: the reference's pyramid whole, the source's levels
    // joined into it as they are made, the sum into the finest level; each
    // pyramid built in its working image's own buffer.
    OwnedImage16 joined[pyramidDepth + 1];
    if (!forEachLevelInPlace(std::move(referenceWorking), pyramidDepth,
                             [&](int i, OwnedImage16 &&level) { joined[i] = std::move(level); })) {
        return false;
    }
    const bool allJoined = forEachLevelInPlace(std::move(sourceWorking), pyramidDepth, [&](int i, OwnedImage16 &&level) {
        blendByMaskCuda(joined[i].get(), joined[i].get(), level.get(), maskLevels[i].get());
    });
    for (OwnedImage16 &level : maskLevels) {
        level = OwnedImage16();
    }
    DeviceImage16 levels[pyramidDepth + 1];
    for (int k = 0; k <= pyramidDepth; ++k) {
        levels[k] = joined[k].get();
    }
    if (!allJoined || !collapsePyramid(levels[0], levels, pyramidDepth, true)) {
        return false;
    }
    // The band's own rows of the blended colours, read back beside the
    // margin's.
    const std::size_t rowSamples = std::size_t(working.width()) * 4;
    const DeviceImage16 own = {working.width(), end - first, levels[0].data + std::size_t(workingMargin) * rowSamples};
    return blended.hold(rowSamples * std::size_t(end - first)) && copyFromDevice(blended.samples.get(), own);
}

// Paints canvas rows [first, end) of the source's columns: the blend (when
// given, rows from first on) within both's columns wherever either image
// covers, else the more opaque image, on a tie the one the mask weighs more.
void paintRows(const MaskedJoin &join, const QRect &region, const QRect &both, int first, int end,
               const std::int16_t *blended)
{
    const QRect columns = join.sourceRect() & join.canvas.rect();
    uchar *const bits = join.canvas.bits();
    const qsizetype stride = join.canvas.bytesPerLine();
    const std::size_t rowSamples = std::size_t(region.width()) * 4;
    TavoStitchingRowChunks::forEachRowChunk(first, end - first, columns.width(), [&](int begin, int stop, int) {
        for (int y = begin; y < stop; ++y) {
            const QRgb *s = join.sourceRow(y);
            auto *o = reinterpret_cast<QRgb *>(bits + qsizetype(y) * stride);
            const std::int16_t *b = blended ? blended + std::size_t(y - first) * rowSamples : nullptr;
            for (int x = columns.left(); x <= columns.right(); ++x) {
                const int sa = qAlpha(s[x]);
                const int ra = qAlpha(o[x]);
                if (b && x >= both.left() && x <= both.right() && (sa == 255 || ra == 255)) {
                    // The working image's samples in the byte order of a word.
                    const std::int16_t *sample = b + std::size_t(x - region.left()) * 4;
                    const auto byte = [](std::int16_t value) { return quint32(std::clamp<int>(value, 0, 255)); };
                    o[x] = 0xff000000u | byte(sample[2]) << 16 | byte(sample[1]) << 8 | byte(sample[0]);
                } else if (sa > ra || (sa == ra && join.maskAtPixel(x, y) >= 128)) {
                    o[x] = s[x];
                }
            }
        }
    });
}

} // namespace

bool TavoStitchingBandedBlend::joinAlongMask(QImage &canvas, const QImage &source, QPoint sourceAt,
                                             const QImage &mask, QPoint maskAt, int bandRows)
{
    if (bandRows < 1 || canvas.format() != QImage::Format_ARGB32 || source.format() != QImage::Format_ARGB32
        || source.bytesPerLine() != qsizetype(source.width()) * 4 || mask.format() != QImage::Format_Grayscale8
        || mask.isNull()) {
        return false;
    }
    // Detached once: the painting threads must not detach it.
    canvas.bits();
    const MaskedJoin join{canvas, source, sourceAt, mask, maskAt};
    const QRect painted = join.sourceRect() & canvas.rect();
    if (painted.isEmpty()) {
        return true;
    }
    const QRect both = opaqueInBoth(join);
    if (both.isEmpty()) {
        paintRows(join, QRect(), both, painted.top(), painted.bottom() + 1, nullptr);
        return true;
    }
    const QRect region = both.adjusted(-workingMargin, -workingMargin, workingMargin, workingMargin);
    // A band's rows are painted once the next band has read the canvas rows
    // of its working margin, which reaches into them.
    BandRows next;
    if (!uploadBand(join, region, both.top(), std::min(both.bottom() + 1, both.top() + bandRows), next)) {
        return false;
    }
    BlendedRows blended;
    for (int first = both.top(); first <= both.bottom(); first += bandRows) {
        const int end = std::min(both.bottom() + 1, first + bandRows);
        if (!blendBand(join, region, first, end, std::move(next), blended)) {
            return false;
        }
        next = BandRows();
        if (end <= both.bottom()
            && !uploadBand(join, region, end, std::min(both.bottom() + 1, end + bandRows), next)) {
            return false;
        }
        paintRows(join, region, both, first, end, blended.samples.get());
    }
    // The rows above and below the blend, once no band reads them.
    paintRows(join, region, both, painted.top(), both.top(), nullptr);
    paintRows(join, region, both, both.bottom() + 1, painted.bottom() + 1, nullptr);
    return true;
}

QImage TavoStitchingBlender::maskedMultiBandBlend(QImage source, QImage reference, QImage sourceMask)
{
    if (source.isNull() || reference.isNull() || sourceMask.isNull() || source.size() != reference.size()
        || source.size() != sourceMask.size()) {
        return QImage();
    }
    const QImage src = TavoStitchingCanvas::packedArgb32(source);
    const QImage mask = sourceMask.format() == QImage::Format_Grayscale8
        ? sourceMask
        : sourceMask.convertToFormat(QImage::Format_Grayscale8);
    // The join paints the source into a copy of the reference.
    QImage out = TavoStitchingCanvas::packedArgb32(reference).copy();
    if (src.isNull() || mask.isNull() || out.isNull()
        || !TavoStitchingBandedBlend::joinAlongMask(out, src, QPoint(0, 0), mask, QPoint(0, 0))) {
        return QImage();
    }
    return out;
}
