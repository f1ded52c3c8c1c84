// TavoStitchingBlender: the multi-band blend, Laplacian pyramids of the
// overlap joined band by band on the device.
#include "tavostitchingblender.h"

#include "device/tavostitchingdeviceowner.h"
#include "device/tavostitchingpyramids.h"
#include "geometry/tavostitchingbandedblend.h"
#include "geometry/tavostitchingcanvas.h"
#include "geometry/tavostitchingwarpplan.h"
#include "tavostitchingdevice.h"

#include <QRect>
#include <QSize>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

namespace {

using namespace TavoStitchingPyramids;

// Joins other's bands into joined, a pyramid of the image on other's left
// or right, as they are made: only one pyramid is ever held whole. The
// joined pyramid is then summed into out.
bool joinAndCollapse(DeviceImage16 out, OwnedImage16 *joined, DeviceImage16 other, bool otherIsLeft)
{
    const bool allJoined = forEachLevel(other, pyramidDepth, [joined, otherIsLeft](int i, OwnedImage16 &&level) {
        const DeviceImage16 built = joined[i].get();
        // The residual is joined by the same rule as the bands.
        laplacianBlendCudaGradient(built, otherIsLeft ? level.get() : built, otherIsLeft ? built : level.get());
    });
    if (!allJoined) {
        return false;
    }
    DeviceImage16 levels[pyramidDepth + 1];
    for (int k = 0; k <= pyramidDepth; ++k) {
        levels[k] = joined[k].get();
    }
    return collapsePyramid(out, levels, pyramidDepth, true);
}

bool blendPyramids(DeviceImage16 out, DeviceImage16 left, DeviceImage16 right)
{
    OwnedImage16 joined[pyramidDepth + 1];
    return buildPyramid(left, joined, pyramidDepth) && joinAndCollapse(out, joined, right, false);
}

// Device bytes that one blend needs at its peak: the reference's rows, the
// warp, both working images, and then, with the reference's working image
// released, one pyramid of a third more than its base level and a level's
// temporaries.
std::uint64_t multiBandPeakBytes(QSize reference, QSize warped, QSize working)
{
    const std::uint64_t workingBytes = std::uint64_t(working.width()) * std::uint64_t(working.height()) * 8;
    return std::uint64_t(reference.width()) * std::uint64_t(reference.height()) * 4
        + std::uint64_t(warped.width()) * std::uint64_t(warped.height()) * 4 + 2 * workingBytes
        + workingBytes * 4 / 3 + workingBytes * 5 / 4;
}

// Blends rows [first, end) of the working region with what warped (showing
// the frame from warpedTopLeft on) and referenceRows (the reference's rows
// from referenceTop on, released once read) hold there, and writes the
// result back into warped, all but the working margin.
bool blendRows(DeviceImage warped, QPoint warpedTopLeft, OwnedImage referenceRows, int referenceTop,
               const QRect &region, int first, int end, bool sourceIsLeft)
{
    OwnedImage16 referenceWorking(region.width(), end - first);
    if (referenceWorking) {
        extractSubImageCuda(referenceWorking.get(), referenceRows.get(), region.x(), first - referenceTop);
    }
    referenceRows = OwnedImage();
    const OwnedImage16 warpedWorking(region.width(), end - first);
    if (!referenceWorking || !warpedWorking) {
        return false;
    }
    const QPoint inWarped = QPoint(region.x(), first) - warpedTopLeft;
    extractSubImageCuda(warpedWorking.get(), warped, inWarped.x(), inWarped.y());
    // Positions that only one photo covers take its colour in the other,
    // so that no zeros of an uncovered area enter the bands.
    fillUncoveredCuda(warpedWorking.get(), referenceWorking.get());
    // The reference's pyramid is built first and its working image released;
    // the warp's bands are joined into it as they are made, and the joined
    // pyramid collapses into the warp's working image.
    OwnedImage16 joined[pyramidDepth + 1];
    if (!buildPyramid(referenceWorking.get(), joined, pyramidDepth)) {
        return false;
    }
    referenceWorking = OwnedImage16();
    if (!joinAndCollapse(warpedWorking.get(), joined, warpedWorking.get(), sourceIsLeft)) {
        return false;
    }
    embedSubImageCuda(warpedWorking.get(), warped, inWarped.x(), inWarped.y(), workingMargin);
    return true;
}

// Warps source and blends it with reference around their overlap, in one
// piece; topLeft receives the warp's position.
OwnedImage blendedWarp(const QImage &source, const QImage &reference, const QTransform &transform, QPoint &topLeft)
{
    OwnedImage whole;
    TavoStitchingBandedBlend::blendedWarp(source, reference, transform, INT_MAX,
                                          [&](OwnedImage &&warped, QPoint at, int, int) {
                                              whole = std::move(warped);
                                              topLeft = at;
                                              return true;
                                          });
    return whole;
}

} // namespace

void TavoStitchingBlender::buildLaplacianPyramid(DeviceImage16 image, DeviceImage16 *levels, int count)
{
    if (!levels || count < 1) {
        return;
    }
    OwnedImage16 built[deepestPyramid + 1];
    const bool ok = count <= deepestPyramid && holdsImage(image) && buildPyramid(image, built, count);
    for (int k = 0; k <= count; ++k) {
        levels[k] = ok ? built[k].release() : DeviceImage16{0, 0, nullptr};
    }
}

void TavoStitchingBlender::collapseLaplacianPyramid(DeviceImage16 out, DeviceImage16 *levels, int count)
{
    if (!levels || count < 1 || !holdsImage(out)) {
        return;
    }
    for (int k = 0; k <= count; ++k) {
        if (!holdsImage(levels[k])) {
            return;
        }
    }
    collapsePyramid(out, levels, count, false);
}

void TavoStitchingBlender::blendLaplacianPyramids(DeviceImage16 out, DeviceImage16 left, DeviceImage16 right)
{
    const bool sameSize = out.width == left.width && out.height == left.height && out.width == right.width
        && out.height == right.height;
    if (sameSize && holdsImage(out) && holdsImage(left) && holdsImage(right)) {
        blendPyramids(out, left, right);
    }
}

QImage TavoStitchingBlender::multiBandBlend(QImage srcImage, QImage refImage, QTransform transform, float (*)[3],
                                            float)
{
    TavoStitchingCanvas::BlendInputs inputs;
    if (!TavoStitchingCanvas::prepareBlend(srcImage, refImage, transform, inputs)) {
        return QImage();
    }
    QPoint topLeft(0, 0);
    const OwnedImage blended = blendedWarp(inputs.source, inputs.reference, transform, topLeft);
    if (!blended) {
        return QImage();
    }
    return TavoStitchingCanvas::paintedCanvas(inputs.layout, inputs.reference, blended.get(), topLeft);
}

bool TavoStitchingBandedBlend::blendedWarp(const QImage &source, const QImage &reference, const QTransform &transform,
                                           int bandRows, const TakeBand &take)
{
    TavoStitchingWarpPlan::Plan planned;
    if (bandRows < 1 || !TavoStitchingWarpPlan::plan(source.size(), transform, planned)) {
        return false;
    }
    const QRect box = planned.box;
    // QRect's & gives the null rectangle (0, 0)-(-1, -1) when nothing is
    // shared; no band then blends.
    const QRect overlap = box & reference.rect();
    const QRect region = overlap.adjusted(-workingMargin, -workingMargin, workingMargin, workingMargin);
    const bool sourceIsLeft = box.left() < 0;
    // The band of warp rows [first, end) blends the region's rows that reach
    // the working margin beyond it (the margin writes nothing back), and
    // reads the reference's rows among them. In 64 bits: a box may end on
    // the last int row.
    struct Band {
        std::int64_t first, end;
        bool blends;
        std::int64_t workingFirst, workingEnd;
        std::int64_t referenceFirst, referenceEnd;
    };
    const std::int64_t boxEnd = std::int64_t(box.bottom()) + 1;
    const auto band = [&](std::int64_t first) {
        Band b;
        b.first = first;
        b.end = std::min(boxEnd, first + bandRows);
        b.blends = !overlap.isEmpty() && first <= overlap.bottom() && b.end > overlap.top();
        b.workingFirst = std::max<std::int64_t>(region.top(), first - workingMargin);
        b.workingEnd = std::min<std::int64_t>(std::int64_t(region.bottom()) + 1, b.end + workingMargin);
        b.referenceFirst = std::max<std::int64_t>(0, b.workingFirst);
        b.referenceEnd = std::min<std::int64_t>(reference.height(), b.workingEnd);
        return b;
    };
    OwnedImage referenceRows;
    for (Band current = band(box.top()); current.first < boxEnd; current = band(current.end)) {
        // A blending band warps its working rows too.
        std::int64_t warpFirst = current.first;
        std::int64_t warpEnd = current.end;
        if (current.blends) {
            warpFirst = std::max<std::int64_t>(box.top(), std::min(current.first, current.workingFirst));
            warpEnd = std::min(boxEnd, std::max(current.end, current.workingEnd));
        }
        OwnedImage warped = TavoStitchingWarpPlan::warpRows(source, planned, int(warpFirst), int(warpEnd - warpFirst));
        if (!warped) {
            return false;
        }
        const QPoint warpedTopLeft(box.left(), int(warpFirst));
        if (current.blends) {
            // The working rows lie within the region, and so within int.
            const QSize referenceSize(reference.width(), int(current.referenceEnd - current.referenceFirst));
            const QSize working(region.width(), int(current.workingEnd - current.workingFirst));
            const QSize warpedSize(warped.width(), warped.height());
            if (!operationCanHold(multiBandPeakBytes(referenceSize, warpedSize, working), 0)) {
                return false;
            }
            // The first band to blend reads its reference rows now, after
            // its warp has released the source's upload (on the host the one
            // buffer then carries the other); every later band had them
            // read before the band above it was taken.
            if (!referenceRows) {
                referenceRows = uploadRows(reference, int(current.referenceFirst), int(current.referenceEnd));
            }
            if (!referenceRows
                || !blendRows(warped.get(), warpedTopLeft, std::move(referenceRows), int(current.referenceFirst),
                              region, int(current.workingFirst), int(current.workingEnd), sourceIsLeft)) {
                return false;
            }
        }
        const Band next = band(current.end);
        if (next.first < boxEnd && next.blends) {
            referenceRows = uploadRows(reference, int(next.referenceFirst), int(next.referenceEnd));
            if (!referenceRows) {
                return false;
            }
        }
        if (!take(std::move(warped), warpedTopLeft, int(current.first - warpFirst), int(current.end - current.first))) {
            return false;
        }
    }
    return true;
}
