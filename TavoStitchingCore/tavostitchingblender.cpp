#include "tavostitchingblender.h"

#include "tavostitchingcanvas.h"

#include <QPolygonF>
#include <QRectF>

#include <climits>
#include <cmath>
#include <cstring>

namespace {

constexpr DeviceImage invalidImage = {-1, -1, nullptr};

template <typename Record>
bool holdsImage(const Record &record)
{
    return record.width > 0 && record.height > 0 && record.data != nullptr;
}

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

// Integer box taken outward, with one pixel more than the extent in each
// direction; false when it does not fit the int coordinates of an image.
bool outwardBox(const QRectF &bounds, int &left, int &top, int &width, int &height)
{
    const double x0 = std::floor(bounds.left());
    const double y0 = std::floor(bounds.top());
    const double x1 = std::ceil(bounds.left() + bounds.width());
    const double y1 = std::ceil(bounds.top() + bounds.height());
    if (!(x0 >= INT_MIN && y0 >= INT_MIN && x1 <= INT_MAX && y1 <= INT_MAX)) {
        return false;
    }
    const double w = x1 - x0 + 1;
    const double h = y1 - y0 + 1;
    if (!(w >= 1 && h >= 1 && w <= INT_MAX && h <= INT_MAX)) {
        return false;
    }
    left = int(x0);
    top = int(y0);
    width = int(w);
    height = int(h);
    return true;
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
    const QPolygonF corners = {transform.map(QPointF(0, 0)), transform.map(QPointF(image.width, 0)),
                               transform.map(QPointF(image.width, image.height)),
                               transform.map(QPointF(0, image.height))};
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
    if (!outwardBox(corners.boundingRect(), left, top, width, height)
        || !deviceCanHold(std::uint64_t(width) * std::uint64_t(height) * 4)) {
        return invalidImage;
    }
    const DeviceImage output = allocDeviceImage(width, height);
    if (!holdsImage(output)) {
        return invalidImage;
    }
    transformCuda(output, image, kernelMatrix(inverse), left, top);
    topLeft = QPoint(left, top);
    return output;
}

DeviceImage TavoStitchingBlender::transformImage(QImage image, QTransform transform, float (*matrix)[3],
                                                 QPoint &topLeft)
{
    const QImage pixels = TavoStitchingCanvas::packedThirtyTwoBit(image);
    if (pixels.isNull()) {
        return invalidImage;
    }
    const DeviceImage upload = allocDeviceImage(pixels.width(), pixels.height());
    if (!copyToDevice(upload, pixels.constBits())) {
        freeDeviceImage(upload);
        return invalidImage;
    }
    const DeviceImage warped = transformImage(upload, transform, matrix, topLeft);
    freeDeviceImage(upload);
    return warped;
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
    const DeviceImage white = allocDeviceImage(image.width, image.height);
    if (!fillDeviceImage(white, 255)) {
        freeDeviceImage(white);
        return QImage();
    }
    embedSubImageCuda(image, white, 0, 0, 0);
    const QImage result = deviceImageToQImage(white);
    freeDeviceImage(white);
    return result;
}
