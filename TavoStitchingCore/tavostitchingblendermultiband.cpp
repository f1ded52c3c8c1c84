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

// Hands the count bands of image to keep, finest first, then its residual
// (as level count); keep takes each level over.
// Each band is computed in the buffer of its expanded level, so that one
// level's temporaries are a reduced image and one full-size buffer.
template <typename Keep>
bool forEachLevel(DeviceImage16 image, int count, Keep keep)
{
    // current is image, then the last reduced level, which reduced owns.
    OwnedImage16 reduced;
    DeviceImage16 current = image;
    for (int i = 0; i < count; ++i) {
        OwnedImage16 next(current.width / 2, current.height / 2);
        OwnedImage16 band(current.width, current.height);
        if (!next || !band) {
            return false;
        }
        gaussianAndReduceCuda(next.get(), current);
        expandCuda(band.get(), next.get());
        substractCuda(band.get(), current, band.get());
        keep(i, std::move(band));
        reduced = std::move(next);
        current = reduced.get();
    }
    keep(count, std::move(reduced));
    return true;
}

// Fills levels[0 .. count] with the count bands of image and its residual.
bool buildPyramid(DeviceImage16 image, OwnedImage16 *levels, int count)
{
    return forEachLevel(image, count, [levels](int i, OwnedImage16 &&level) { levels[i] = std::move(level); });
}

// Sums the pyramid levels[0 .. count] into out. The partial sums are held
// in the levels themselves when they may be overwritten, else in images of
// their own.
bool collapsePyramid(DeviceImage16 out, const DeviceImage16 *levels, int count, bool overwriteLevels)
{
    // current is the residual, then the last partial sum, which partial owns
    // unless it is a level.
    OwnedImage16 partial;
    DeviceImage16 current = levels[count];
    for (int i = count - 1; i >= 0; --i) {
        const OwnedImage16 expanded(levels[i].width, levels[i].height);
        // The finest level is summed straight into out.
        OwnedImage16 sum = i == 0 || overwriteLevels ? OwnedImage16() : OwnedImage16(levels[i].width, levels[i].height);
        const DeviceImage16 target = i == 0 ? out : overwriteLevels ? levels[i] : sum.get();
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

// Device bytes that one blend needs at its peak: both photos, both working
// images, and then, with the reference's working image released, one
// pyramid of a third more than its base level and a level's temporaries.
std::uint64_t multiBandPeakBytes(QSize reference, QSize warped, QSize working)
{
    const std::uint64_t workingBytes = std::uint64_t(working.width()) * std::uint64_t(working.height()) * 8;
    return std::uint64_t(reference.width()) * std::uint64_t(reference.height()) * 4
        + std::uint64_t(warped.width()) * std::uint64_t(warped.height()) * 4 + 2 * workingBytes
        + workingBytes * 4 / 3 + workingBytes * 5 / 4;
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
    OwnedImage16 referenceWorking = workingCopy(reference, region);
    const OwnedImage16 warpedWorking(region.width(), region.height());
    if (!referenceWorking || !warpedWorking) {
        return false;
    }
    const QPoint inWarped = region.topLeft() - topLeft;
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
    const bool sourceIsLeft = topLeft.x() < 0;
    if (!joinAndCollapse(warpedWorking.get(), joined, warpedWorking.get(), sourceIsLeft)) {
        return false;
    }
    embedSubImageCuda(warpedWorking.get(), warped, inWarped.x(), inWarped.y(), workingMargin);
    return true;
}

// Warps source and blends it with reference around their overlap; topLeft
// receives the warp's position. Holds no image when a step fails; every
// other device buffer is released on return.
OwnedImage blendedWarp(const QImage &source, const QImage &reference, const QTransform &transform,
                       float (*matrix)[3], QPoint &topLeft)
{
    // The warp's upload of the source is released before the reference is
    // uploaded, so that on the host the one buffer can carry the other.
    OwnedImage warped(TavoStitchingBlender::transformImage(source, transform, matrix, topLeft));
    if (!warped) {
        return OwnedImage();
    }
    const QSize warpedSize(warped.width(), warped.height());
    // QRect's & gives the null rectangle (0, 0)-(-1, -1) when nothing is
    // shared; the pyramids then run on a bare 256 x 256 region.
    const QRect overlap = QRect(topLeft, warpedSize) & reference.rect();
    const QRect region = overlap.adjusted(-workingMargin, -workingMargin, workingMargin, workingMargin);
    // No host copy of the warp is made: it is read back straight into the
    // canvas, whose memory is checked when the pyramids have been released.
    if (!operationCanHold(multiBandPeakBytes(reference.size(), warpedSize, region.size()), 0)
        || !blendRegion(warped.get(), topLeft, reference, region)) {
        return OwnedImage();
    }
    return warped;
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

QImage TavoStitchingBlender::multiBandBlend(QImage srcImage, QImage refImage, QTransform transform,
                                            float (*matrix)[3], float)
{
    TavoStitchingCanvas::BlendInputs inputs;
    if (!TavoStitchingCanvas::prepareBlend(srcImage, refImage, transform, inputs)) {
        return QImage();
    }
    QPoint topLeft(0, 0);
    const OwnedImage blended = blendedWarp(inputs.source, inputs.reference, transform, matrix, topLeft);
    if (!blended) {
        return QImage();
    }
    return TavoStitchingCanvas::paintedCanvas(inputs.layout, inputs.reference, blended.get(), topLeft);
}
