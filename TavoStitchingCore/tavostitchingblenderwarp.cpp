// TavoStitchingBlender: the class itself, the warp through a homography and
// the read-back of device images.
#include "tavostitchingblender.h"

#include "device/tavostitchingdeviceowner.h"
#include "geometry/tavostitchingcanvas.h"
#include "geometry/tavostitchingcorners.h"
#include "geometry/tavostitchingwarpplan.h"

#include <QPolygonF>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace {

// Warps an image in two steps: plan() inverts the transform and boxes the mapped outline, then
// warpRows() hands the inverse to the warp kernel for a run of rows of that box. Both
// transformImage() overloads ask for all rows of the box; the one for a QImage uploads just the
// source rows that the output needs. The deviceImageToQImage() overloads bring results back to
// host memory. A failed warp returns this image, with a null pixel pointer, and a failed read-back
// returns a null QImage.
constexpr DeviceImage invalidImage = {-1, -1, nullptr};

bool isFinite(const QPointF &point)
{
    return std::isfinite(point.x()) && std::isfinite(point.y());
}

// The inverse of transform in the column-vector form of the warp kernel.
CudaMatrix kernelMatrix(const QTransform &inverse)
{
    // QTransform maps row vectors, x' = m11 x + m21 y + m31, so the copy is a transpose: the
    // translation m31, m32 ends up in the last column.
    CudaMatrix matrix;
    matrix.m[0][0] = inverse.m11();
    matrix.m[0][1] = inverse.m21();
    matrix.m[0][2] = inverse.m31();
    matrix.m[1][0] = inverse.m12();
    matrix.m[1][1] = inverse.m22();
    matrix.m[1][2] = inverse.m32();
    matrix.m[2][0] = inverse.m13();
    matrix.m[2][1] = inverse.m23();
    matrix.m[2][2] = inverse.m33();
    return matrix;
}

} // namespace

namespace TavoStitchingWarpPlan {

// Writes planned only on success, so warpRows() may be called only after this returned true.
bool plan(QSize source, const QTransform &transform, Plan &planned)
{
    bool invertible = false;
    const QTransform inverse = transform.inverted(&invertible);
    if (!invertible) {
        return false;
    }
    const QPolygonF corners = TavoStitchingCanvas::mappedOutline(source, transform);
    for (const QPointF &corner : corners) {
        // A corner on the line at infinity has no place in the target plane.
        if (!isFinite(corner)) {
            return false;
        }
    }
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    // The box is rounded outward and counts both end pixels: corners mapped to x = 0 and x = 100
    // give left 0 and width 101.
    if (!TavoStitchingCanvas::outwardBox(corners.boundingRect(), left, top, width, height)) {
        return false;
    }
    planned.inverse = inverse;
    planned.box = QRect(left, top, width, height);
    return true;
}

OwnedImage warpRows(DeviceImage source, int sourceTop, const Plan &planned, int firstRow, int rowCount)
{
    const int width = planned.box.width();
    // Four bytes a pixel, widened before multiplying: 40000 x 40000 pixels need 6.4e9 bytes, which
    // a 32-bit product cannot hold.
    if (!deviceCanHold(std::uint64_t(width) * std::uint64_t(rowCount) * 4)) {
        return OwnedImage();
    }
    OwnedImage output(width, rowCount);
    if (output) {
        // The source image may start at row sourceTop of the full picture, so the shift comes
        // after the inverse: with sourceTop 100, full-picture row 120 is read from row 20.
        const QTransform toSource = planned.inverse * QTransform::fromTranslate(0, -sourceTop);
        transformCuda(output.get(), source, kernelMatrix(toSource), planned.box.left(), firstRow);
    }
    return output;
}

OwnedImage warpRows(const QImage &packedSource, const Plan &planned, int firstRow, int rowCount)
{
    // The source rows under the output rows' rectangle, two more each way
    // for the bilinear neighbours; all of them when a corner of the
    // rectangle has no finite place in the source, beyond its horizon.
    int first = 0;
    int last = packedSource.height() - 1;
    const QRectF rows(planned.box.left(), firstRow, planned.box.width(), rowCount);
    std::array<QPointF, 4> corners;
    if (TavoStitchingCorners::mappedCorners(rows, planned.inverse, corners)) {
        double top = HUGE_VAL;
        double bottom = -HUGE_VAL;
        for (const QPointF &corner : corners) {
            top = std::min(top, corner.y());
            bottom = std::max(bottom, corner.y());
        }
        // For corners at y 120.3 to 200.6 in a source of 1000 rows, first is 118 and last is 203,
        // so 86 rows are uploaded.
        first = int(std::max(0.0, std::floor(top) - 2));
        last = int(std::min(double(last), std::ceil(bottom) + 2));
    }
    if (first > last) {
        // The rows show nothing of the source: a one-row upload warps to
        // transparent pixels.
        first = last = 0;
    }
    // The copy starts at row first and runs on over the following rows, so packedSource must have
    // no padding between rows.
    const OwnedImage upload(packedSource.width(), last - first + 1);
    if (!copyToDevice(upload.get(), packedSource.constScanLine(first))) {
        return OwnedImage();
    }
    return warpRows(upload.get(), first, planned, firstRow, rowCount);
}

} // namespace TavoStitchingWarpPlan

TavoStitchingBlender::TavoStitchingBlender() = default;

TavoStitchingBlender::~TavoStitchingBlender() = default;

TavoStitchingBlender &TavoStitchingBlender::operator=(const TavoStitchingBlender &)
{
    return *this;
}

// Applies m to the column vector (x, y, 1) and divides by w, the homogeneous coordinate.
QPointF TavoStitchingBlender::transformPoint(QPointF point, double (*m)[3])
{
    const double x = point.x();
    const double y = point.y();
    const double w = m[2][0] * x + m[2][1] * y + m[2][2];
    return QPointF((m[0][0] * x + m[0][1] * y + m[0][2]) / w, (m[1][0] * x + m[1][1] * y + m[1][2]) / w);
}

// The unnamed matrix parameter is not read; transform alone decides the warp. On failure topLeft
// keeps its old value.
DeviceImage TavoStitchingBlender::transformImage(DeviceImage image, QTransform transform, float (*)[3],
                                                 QPoint &topLeft)
{
    TavoStitchingWarpPlan::Plan planned;
    if (!holdsImage(image) || !TavoStitchingWarpPlan::plan(QSize(image.width, image.height), transform, planned)) {
        return invalidImage;
    }
    OwnedImage output = TavoStitchingWarpPlan::warpRows(image, 0, planned, planned.box.top(), planned.box.height());
    if (!output) {
        return invalidImage;
    }
    // The place of the output's first pixel in the target plane, which can be negative.
    topLeft = planned.box.topLeft();
    return output.release();
}

DeviceImage TavoStitchingBlender::transformImage(QImage image, QTransform transform, float (*)[3], QPoint &topLeft)
{
    // Gives the contiguous rows that the upload needs; a null image stays null and is refused
    // below.
    const QImage pixels = TavoStitchingCanvas::packedThirtyTwoBit(image);
    TavoStitchingWarpPlan::Plan planned;
    if (pixels.isNull() || !TavoStitchingWarpPlan::plan(pixels.size(), transform, planned)) {
        return invalidImage;
    }
    OwnedImage output = TavoStitchingWarpPlan::warpRows(pixels, planned, planned.box.top(), planned.box.height());
    if (!output) {
        return invalidImage;
    }
    topLeft = planned.box.topLeft();
    return output.release();
}

QImage TavoStitchingBlender::deviceImageToQImage(DeviceImage image)
{
    if (!holdsImage(image)) {
        return QImage();
    }
    // A 32-bit format has rows of exactly width x 4 bytes, so the device pixels can be copied in
    // one block.
    QImage result(image.width, image.height, QImage::Format_ARGB32);
    if (result.isNull() || !copyFromDevice(result.bits(), image)) {
        return QImage();
    }
    return result;
}

QImage TavoStitchingBlender::deviceImageToQImage(DeviceImage16 image)
{
    if (!holdsImage(image)) {
        return QImage();
    }
    // The 16-bit image is embedded at offset 0 into a 32-bit one of equal size, whose bytes are
    // first all set to 255, opaque white. The other overload then reads that one back.
    const OwnedImage white(image.width, image.height);
    if (!fillDeviceImage(white.get(), 255)) {
        return QImage();
    }
    embedSubImageCuda(image, white.get(), 0, 0, 0);
    return deviceImageToQImage(white.get());
}
