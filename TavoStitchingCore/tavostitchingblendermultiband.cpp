// TavoStitchingBlender: the multi-band blend, Laplacian pyramids of the
// overlap joined band by band on the device.
#include "tavostitchingblender.h"

#include "tavostitchingcanvas.h"
#include "tavostitchingdeviceowner.h"
#include "tavostitchingdevice.h"

#include <QRect>
#include <QSize>

#include <cstdint>
#include <utility>

namespace {

constexpr int pyramidDepth = 8;
// The working region reaches this far beyond the overlap on every side, so
// that eight halvings leave at least one pixel; the embed skips the same
// border, so exactly the overlap is written back.
constexpr int workingMargin = 128;
// Halving an int size more often than this leaves no pixel.
constexpr int deepestPyramid = 30;

// Fills levels[0 .. count] with the count bands of image and its residual.
bool buildPyramid(DeviceImage16 image, OwnedImage16 *levels, int count)
{
    // current is image, then the last reduced level, which reduced owns.
    OwnedImage16 reduced;
    DeviceImage16 current = image;
    for (int i = 0; i < count; ++i) {
        OwnedImage16 next(current.width / 2, current.height / 2);
        const OwnedImage16 expanded(current.width, current.height);
        OwnedImage16 band(current.width, current.height);
        if (!next || !expanded || !band) {
            return false;
        }
        gaussianAndReduceCuda(next.get(), current);
        expandCuda(expanded.get(), next.get());
        substractCuda(band.get(), current, expanded.get());
        levels[i] = std::move(band);
        reduced = std::move(next);
        current = reduced.get();
    }
    levels[count] = std::move(reduced);
    return true;
}

bool collapsePyramid(DeviceImage16 out, const DeviceImage16 *levels, int count)
{
    // current is the residual, then the last partial sum, which partial owns.
    OwnedImage16 partial;
    DeviceImage16 current = levels[count];
    for (int i = count - 1; i >= 0; --i) {
        const OwnedImage16 expanded(levels[i].width, levels[i].height);
        // The finest level is summed straight into out.
        OwnedImage16 sum = i == 0 ? OwnedImage16() : OwnedImage16(levels[i].width, levels[i].height);
        const DeviceImage16 target = i == 0 ? out : sum.get();
        if (!expanded || !holdsImage(target)) {
            return false;
        }
        expandCuda(expanded.get(), current);
        addCuda(target, levels[i], expanded.get());
        partial = std::move(sum);
        current = target;
    }
    return true;
}

// Builds the pyramids of left and right and merges them level by level into
// merged; the two are released on return, before the collapse needs room.
bool mergedPyramid(OwnedImage16 *merged, DeviceImage16 left, DeviceImage16 right)
{
    OwnedImage16 a[pyramidDepth + 1];
    OwnedImage16 b[pyramidDepth + 1];
    if (!buildPyramid(left, a, pyramidDepth) || !buildPyramid(right, b, pyramidDepth)) {
        return false;
    }
    for (int k = 0; k <= pyramidDepth; ++k) {
        merged[k] = OwnedImage16(a[k].width(), a[k].height());
        if (!merged[k]) {
            return false;
        }
    }
    // The residual is joined by the same rule as the bands.
    for (int k = 0; k <= pyramidDepth; ++k) {
        laplacianBlendCudaGradient(merged[k].get(), a[k].get(), b[k].get());
    }
    return true;
}

bool blendPyramids(DeviceImage16 out, DeviceImage16 left, DeviceImage16 right)
{
    OwnedImage16 merged[pyramidDepth + 1];
    if (!mergedPyramid(merged, left, right)) {
        return false;
    }
    DeviceImage16 levels[pyramidDepth + 1];
    for (int k = 0; k <= pyramidDepth; ++k) {
        levels[k] = merged[k].get();
    }
    return collapsePyramid(out, levels, pyramidDepth);
}

// Device bytes that one blend needs at its peak: both photos, both working
// images and three pyramids of a third more than their base level.
std::uint64_t multiBandPeakBytes(QSize reference, QSize warped, QSize working)
{
    const std::uint64_t workingBytes = std::uint64_t(working.width()) * std::uint64_t(working.height()) * 8;
    return std::uint64_t(reference.width()) * std::uint64_t(reference.height()) * 4
        + std::uint64_t(warped.width()) * std::uint64_t(warped.height()) * 4 + 2 * workingBytes
        + 3 * workingBytes * 4 / 3 + 2 * workingBytes;
}

// The part of reference under region (which may reach beyond it) as a
// working image; the upload it is cut from is released on return.
OwnedImage16 workingCopy(const QImage &reference, const QRect &region)
{
    const OwnedImage upload(reference.width(), reference.height());
    if (!copyToDevice(upload.get(), reference.constBits())) {
        return OwnedImage16();
    }
    OwnedImage16 working(region.width(), region.height());
    if (working) {
        extractSubImageCuda(working.get(), upload.get(), region.x(), region.y());
    }
    return working;
}

// Blends region of the reference frame, where warped (placed at topLeft)
// meets reference, and writes the result back into warped, all but the
// margin around the overlap.
bool blendRegion(DeviceImage warped, QPoint topLeft, const QImage &reference, const QRect &region)
{
    const OwnedImage16 referenceWorking = workingCopy(reference, region);
    const OwnedImage16 warpedWorking(region.width(), region.height());
    if (!referenceWorking || !warpedWorking) {
        return false;
    }
    const QPoint inWarped = region.topLeft() - topLeft;
    extractSubImageCuda(warpedWorking.get(), warped, inWarped.x(), inWarped.y());
    // Positions that only one photo covers take its colour in the other,
    // so that no zeros of an uncovered area enter the bands.
    fillUncoveredCuda(warpedWorking.get(), referenceWorking.get());
    const bool sourceIsLeft = topLeft.x() < 0;
    const DeviceImage16 left = sourceIsLeft ? warpedWorking.get() : referenceWorking.get();
    const DeviceImage16 right = sourceIsLeft ? referenceWorking.get() : warpedWorking.get();
    if (!blendPyramids(warpedWorking.get(), left, right)) {
        return false;
    }
    embedSubImageCuda(warpedWorking.get(), warped, inWarped.x(), inWarped.y(), workingMargin);
    return true;
}

// Warps source, blends it with reference around their overlap and reads
// the blended warp back; topLeft receives its position. Null when a step
// fails; every device buffer is released on return.
QImage blendedWarp(const QImage &source, const QImage &reference, const QTransform &transform,
                   float (*matrix)[3], QPoint &topLeft)
{
    // The warp's upload of the source is released before the reference is
    // uploaded, so that on the host the one buffer can carry the other.
    const OwnedImage warped(TavoStitchingBlender::transformImage(source, transform, matrix, topLeft));
    if (!warped) {
        return QImage();
    }
    const QSize warpedSize(warped.width(), warped.height());
    // QRect's & gives the null rectangle (0, 0)-(-1, -1) when nothing is
    // shared; the pyramids then run on a bare 256 x 256 region.
    const QRect overlap = QRect(topLeft, warpedSize) & reference.rect();
    const QRect region = overlap.adjusted(-workingMargin, -workingMargin, workingMargin, workingMargin);
    // Besides the device buffers, the warp is read back into a host image.
    const std::uint64_t readBackBytes = std::uint64_t(warpedSize.width()) * std::uint64_t(warpedSize.height()) * 4;
    if (!operationCanHold(multiBandPeakBytes(reference.size(), warpedSize, region.size()), readBackBytes)
        || !blendRegion(warped.get(), topLeft, reference, region)) {
        return QImage();
    }
    return TavoStitchingBlender::deviceImageToQImage(warped.get());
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
    collapsePyramid(out, levels, count);
}

void TavoStitchingBlender::blendLaplacianPyramids(DeviceImage16 out, DeviceImage16 left, DeviceImage16 right)
{
    const bool sameSize = out.width == left.width && out.height == left.height && out.width == right.width
        && out.height == right.height;
    if (sameSize && holdsImage(out) && holdsImage(left) && holdsImage(right)) {
        blendPyramids(out, left, right);
    }
}

QImage TavoStitchingBlender::multiBandBlend(QImage srcImage, QImage refImage, QTransform transform,
                                            float (*matrix)[3], float)
{
    TavoStitchingCanvas::BlendInputs inputs;
    if (!TavoStitchingCanvas::prepareBlend(srcImage, refImage, transform, inputs)) {
        return QImage();
    }
    QPoint topLeft(0, 0);
    const QImage blended = blendedWarp(inputs.source, inputs.reference, transform, matrix, topLeft);
    if (blended.isNull()) {
        return QImage();
    }
    return TavoStitchingCanvas::paintedCanvas(inputs.layout, inputs.reference, blended, topLeft);
}
