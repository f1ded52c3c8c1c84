// TavoStitchingBlender: the multi-band blend of two images of one canvas
// along the seam of a mask, a band of rows at a time on the device.
#include "tavostitchingblender.h"

#include "device/tavostitchingdeviceowner.h"
#include "device/tavostitchingpyramids.h"
#include "geometry/tavostitchingcanvas.h"
#include "rowchunks.h"
#include "tavostitchingdevice.h"

#include <QRect>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

using namespace TavoStitchingPyramids;

// Rows blended at once, as the panorama's join does, with the working margin
// above and below: working images of a few megabytes per thousand columns.
constexpr int maskedBandRows = 256;

// The smallest rectangle holding every pixel that both images cover.
QRect opaqueInBoth(const QImage &a, const QImage &b)
{
    const int workers = workteam::size();
    std::vector<QRect> found(static_cast<std::size_t>(workers));
    TavoStitchingRowChunks::forEachRowChunk(0, a.height(), a.width(), [&](int begin, int end, int worker) {
        QRect &mine = found[std::size_t(worker)];
        for (int y = begin; y < end; ++y) {
            const auto *rowA = reinterpret_cast<const QRgb *>(a.constScanLine(y));
            const auto *rowB = reinterpret_cast<const QRgb *>(b.constScanLine(y));
            int left = INT_MAX;
            int right = INT_MIN;
            for (int x = 0; x < a.width(); ++x) {
                if (qAlpha(rowA[x]) == 255 && qAlpha(rowB[x]) == 255) {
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

// Outside the blended rectangle a pixel is the more opaque image's; on a
// tie the one that the mask gives more weight.
void composeUnblended(QImage &out, const QImage &source, const QImage &reference, const QImage &mask)
{
    uchar *const bits = out.bits();
    const qsizetype stride = out.bytesPerLine();
    TavoStitchingRowChunks::forEachRowChunk(0, out.height(), out.width(), [&](int begin, int end, int) {
        for (int y = begin; y < end; ++y) {
            const auto *s = reinterpret_cast<const QRgb *>(source.constScanLine(y));
            const auto *r = reinterpret_cast<const QRgb *>(reference.constScanLine(y));
            const uchar *m = mask.constScanLine(y);
            auto *o = reinterpret_cast<QRgb *>(bits + qsizetype(y) * stride);
            for (int x = 0; x < out.width(); ++x) {
                const int sa = qAlpha(s[x]);
                const int ra = qAlpha(r[x]);
                o[x] = sa > ra || (sa == ra && m[x] >= 128) ? s[x] : r[x];
            }
        }
    });
}

// The mask's rows [first, end) and columns [left, left + width) as words of
// four equal samples, for the device's 16-bit working image; beyond the mask
// its nearest edge pixel, so that the coarse levels see the seam's course
// continue rather than a border of zeros.
QImage maskWords(const QImage &mask, int left, int width, int first, int end)
{
    QImage words(width, end - first, QImage::Format_ARGB32);
    if (words.isNull()) {
        return QImage();
    }
    uchar *const bits = words.bits();
    const qsizetype stride = words.bytesPerLine();
    TavoStitchingRowChunks::forEachRowChunk(first, end - first, width, [&](int begin, int stop, int) {
        for (int y = begin; y < stop; ++y) {
            const uchar *m = mask.constScanLine(std::clamp(y, 0, mask.height() - 1));
            auto *out = reinterpret_cast<quint32 *>(bits + qsizetype(y - first) * stride);
            for (int x = 0; x < width; ++x) {
                const quint32 value = m[std::clamp(left + x, 0, mask.width() - 1)];
                out[x] = value * 0x01010101u;
            }
        }
    });
    return words;
}

// Device bytes of one band at its peak: the rows of both images and the
// mask's words, the three working images, then the reference's and the
// mask's pyramids (a third more than their base each) and a level's
// temporaries.
std::uint64_t maskedPeakBytes(int imageWidth, int uploadRows, QSize working)
{
    const std::uint64_t workingBytes = std::uint64_t(working.width()) * std::uint64_t(working.height()) * 8;
    return std::uint64_t(imageWidth) * std::uint64_t(uploadRows) * 8 + workingBytes / 2 + 3 * workingBytes
        + 2 * (workingBytes * 4 / 3) + workingBytes * 5 / 4;
}

// Blends rows [first, end) of the region's columns and writes them into out
// wherever either image covers them.
bool blendBand(QImage &out, const QImage &source, const QImage &reference, const QImage &mask, const QRect &region,
               int first, int end)
{
    const int workingFirst = first - workingMargin;
    const int workingEnd = end + workingMargin;
    const int uploadFirst = std::clamp(workingFirst, 0, source.height());
    const int uploadEnd = std::clamp(workingEnd, 0, source.height());
    const QSize working(region.width(), workingEnd - workingFirst);
    if (!operationCanHold(maskedPeakBytes(source.width(), uploadEnd - uploadFirst, working), 0)) {
        return false;
    }
    OwnedImage16 sourceWorking(working.width(), working.height());
    OwnedImage16 referenceWorking(working.width(), working.height());
    OwnedImage16 maskLevels[pyramidDepth + 1];
    maskLevels[0] = OwnedImage16(working.width(), working.height());
    {
        const OwnedImage sourceRows = uploadRows(source, uploadFirst, uploadEnd);
        const OwnedImage referenceRows = uploadRows(reference, uploadFirst, uploadEnd);
        const QImage words = maskWords(mask, region.left(), region.width(), workingFirst, workingEnd);
        const OwnedImage maskRows = words.isNull() ? OwnedImage() : uploadRows(words, 0, words.height());
        if (!sourceRows || !referenceRows || !maskRows || !sourceWorking || !referenceWorking || !maskLevels[0]) {
            return false;
        }
        extractSubImageCuda(sourceWorking.get(), sourceRows.get(), region.left(), workingFirst - uploadFirst);
        extractSubImageCuda(referenceWorking.get(), referenceRows.get(), region.left(), workingFirst - uploadFirst);
        extractSubImageCuda(maskLevels[0].get(), maskRows.get(), 0, 0);
    }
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
    // joined into it as they are made, the sum into the source's working
    // image.
    OwnedImage16 joined[pyramidDepth + 1];
    if (!buildPyramid(referenceWorking.get(), joined, pyramidDepth)) {
        return false;
    }
    referenceWorking = OwnedImage16();
    const bool allJoined = forEachLevel(sourceWorking.get(), pyramidDepth, [&](int i, OwnedImage16 &&level) {
        blendByMaskCuda(joined[i].get(), joined[i].get(), level.get(), maskLevels[i].get());
    });
    for (OwnedImage16 &level : maskLevels) {
        level = OwnedImage16();
    }
    DeviceImage16 levels[pyramidDepth + 1];
    for (int k = 0; k <= pyramidDepth; ++k) {
        levels[k] = joined[k].get();
    }
    if (!allJoined || !collapsePyramid(sourceWorking.get(), levels, pyramidDepth, true)) {
        return false;
    }
    // The band's own rows of the blended colours, read back beside the
    // margin's.
    const int rows = end - first;
    const std::size_t rowSamples = std::size_t(working.width()) * 4;
    std::vector<std::int16_t> blended(rowSamples * std::size_t(rows));
    const DeviceImage16 own = {working.width(), rows,
                               sourceWorking.get().data + std::size_t(workingMargin) * rowSamples};
    if (!copyFromDevice(blended.data(), own)) {
        return false;
    }
    uchar *const bits = out.bits();
    const qsizetype stride = out.bytesPerLine();
    const int left = std::max(0, region.left() + workingMargin);
    const int right = std::min(out.width(), region.right() + 1 - workingMargin);
    TavoStitchingRowChunks::forEachRowChunk(first, rows, right - left, [&](int begin, int stop, int) {
        for (int y = begin; y < stop; ++y) {
            const auto *s = reinterpret_cast<const QRgb *>(source.constScanLine(y));
            const auto *r = reinterpret_cast<const QRgb *>(reference.constScanLine(y));
            const std::int16_t *b = blended.data() + std::size_t(y - first) * rowSamples;
            auto *o = reinterpret_cast<QRgb *>(bits + qsizetype(y) * stride);
            for (int x = left; x < right; ++x) {
                if (qAlpha(s[x]) != 255 && qAlpha(r[x]) != 255) {
                    continue;
                }
                // The working image's samples in the byte order of a word.
                const std::int16_t *sample = b + std::size_t(x - region.left()) * 4;
                const auto byte = [](std::int16_t value) { return quint32(std::clamp<int>(value, 0, 255)); };
                o[x] = 0xff000000u | byte(sample[2]) << 16 | byte(sample[1]) << 8 | byte(sample[0]);
            }
        }
    });
    return true;
}

} // namespace

QImage TavoStitchingBlender::maskedMultiBandBlend(QImage source, QImage reference, QImage sourceMask)
{
    if (source.isNull() || reference.isNull() || sourceMask.isNull() || source.size() != reference.size()
        || source.size() != sourceMask.size()) {
        return QImage();
    }
    const QImage src = TavoStitchingCanvas::packedArgb32(source);
    const QImage ref = TavoStitchingCanvas::packedArgb32(reference);
    const QImage mask = sourceMask.format() == QImage::Format_Grayscale8
        ? sourceMask
        : sourceMask.convertToFormat(QImage::Format_Grayscale8);
    QImage out(src.size(), QImage::Format_ARGB32);
    if (src.isNull() || ref.isNull() || mask.isNull() || out.isNull()) {
        return QImage();
    }
    composeUnblended(out, src, ref, mask);
    const QRect both = opaqueInBoth(src, ref);
    if (both.isEmpty()) {
        return out;
    }
    const QRect region(QPoint(both.left() - workingMargin, both.top() - workingMargin),
                       QPoint(both.right() + workingMargin, both.bottom() + workingMargin));
    for (int first = both.top(); first <= both.bottom(); first += maskedBandRows) {
        const int end = std::min(both.bottom() + 1, first + maskedBandRows);
        if (!blendBand(out, src, ref, mask, region, first, end)) {
            return QImage();
        }
    }
    return out;
}
