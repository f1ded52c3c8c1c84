// TavoStitchingBlender: the class itself, the warp through a homography and
// the read-back of device images.
#include "tavostitchingblender.h"

#include "tavostitchingcanvas.h"
#include "tavostitchingdeviceowner.h"

#include <QPolygonF>

#include <cmath>
#include <cstdint>

namespace {

constexpr DeviceImage invalidImage = {-1, -1, nullptr};

bool isFinite(const QPointF &point)
{
    return std::isfinite(point.x()) && std::isfinite(point.y());
}

// The inverse of transform in the column-vector form of the warp kernel.
CudaMatrix kernelMatrix(const QTransform &inverse)
{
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

TavoStitchingBlender::TavoStitchingBlender() = default;

TavoStitchingBlender::~TavoStitchingBlender() = default;

TavoStitchingBlender &TavoStitchingBlender::operator=(const TavoStitchingBlender &)
{
    return *this;
}

QPointF TavoStitchingBlender::transformPoint(QPointF point, double (*m)[3])
{
    const double x = point.x();
    const double y = point.y();
    const double w = m[2][0] * x + m[2][1] * y + m[2][2];
    return QPointF((m[0][0] * x + m[0][1] * y + m[0][2]) / w, (m[1][0] * x + m[1][1] * y + m[1][2]) / w);
}

DeviceImage TavoStitchingBlender::transformImage(DeviceImage image, QTransform transform, float (*)[3],
                                                 QPoint &topLeft)
{
    if (!holdsImage(image)) {
        return invalidImage;
    }
    bool invertible = false;
    const QTransform inverse = transform.inverted(&invertible);
    if (!invertible) {
        return invalidImage;
    }
    const QPolygonF corners = TavoStitchingCanvas::mappedOutline(QSize(image.width, image.height), transform);
    for (const QPointF &corner : corners) {
        // A corner on the line at infinity has no place in the target plane.
        if (!isFinite(corner)) {
            return invalidImage;
        }
    }
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    if (!TavoStitchingCanvas::outwardBox(corners.boundingRect(), left, top, width, height)
        || !deviceCanHold(std::uint64_t(width) * std::uint64_t(height) * 4)) {
        return invalidImage;
    }
    OwnedImage output(width, height);
    if (!output) {
        return invalidImage;
    }
    transformCuda(output.get(), image, kernelMatrix(inverse), left, top);
    topLeft = QPoint(left, top);
    return output.release();
}

DeviceImage TavoStitchingBlender::transformImage(QImage image, QTransform transform, float (*matrix)[3],
                                                 QPoint &topLeft)
{
    const QImage pixels = TavoStitchingCanvas::packedThirtyTwoBit(image);
    if (pixels.isNull()) {
        return invalidImage;
    }
    const OwnedImage upload(pixels.width(), pixels.height());
    if (!copyToDevice(upload.get(), pixels.constBits())) {
        return invalidImage;
    }
    return transformImage(upload.get(), transform, matrix, topLeft);
}

QImage TavoStitchingBlender::deviceImageToQImage(DeviceImage image)
{
    if (!holdsImage(image)) {
        return QImage();
    }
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
    const OwnedImage white(image.width, image.height);
    if (!fillDeviceImage(white.get(), 255)) {
        return QImage();
    }
    embedSubImageCuda(image, white.get(), 0, 0, 0);
    return deviceImageToQImage(white.get());
}
