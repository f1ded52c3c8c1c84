#include "tavostitchingblender.h"

#include "tavostitchingcanvas.h"

#include <QPolygonF>
#include <QRectF>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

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

// --- Multi-band blend ---

namespace {

constexpr int pyramidDepth = 8;
// The working region reaches this far beyond the overlap on every side, so
// that eight halvings leave at least one pixel; the embed skips the same
// border, so exactly the overlap is written back.
constexpr int workingMargin = 128;

void freeLevels(DeviceImage16 *levels, int first, int last)
{
    for (int k = first; k <= last; ++k) {
        freeDeviceImage(levels[k]);
        levels[k] = DeviceImage16{0, 0, nullptr};
    }
}

bool buildPyramid(DeviceImage16 image, DeviceImage16 *levels, int count)
{
    DeviceImage16 current = image;
    for (int i = 0; i < count; ++i) {
        const DeviceImage16 next = allocDeviceImage16(current.width / 2, current.height / 2);
        const DeviceImage16 expanded = allocDeviceImage16(current.width, current.height);
        const DeviceImage16 band = allocDeviceImage16(current.width, current.height);
        if (!holdsImage(next) || !holdsImage(expanded) || !holdsImage(band)) {
            freeDeviceImage(next);
            freeDeviceImage(expanded);
            freeDeviceImage(band);
            if (i > 0) {
                freeDeviceImage(current);
            }
            freeLevels(levels, 0, i - 1);
            return false;
        }
        gaussianAndReduceCuda(next, current);
        expandCuda(expanded, next);
        substractCuda(band, current, expanded);
        levels[i] = band;
        freeDeviceImage(expanded);
        if (i > 0) {
            freeDeviceImage(current);
        }
        current = next;
    }
    levels[count] = current;
    return true;
}

bool collapsePyramid(DeviceImage16 out, const DeviceImage16 *levels, int count)
{
    DeviceImage16 current = levels[count];
    for (int i = count - 1; i >= 0; --i) {
        const DeviceImage16 expanded = allocDeviceImage16(levels[i].width, levels[i].height);
        const DeviceImage16 sum = i == 0 ? out : allocDeviceImage16(levels[i].width, levels[i].height);
        if (!holdsImage(expanded) || !holdsImage(sum)) {
            freeDeviceImage(expanded);
            if (i > 0) {
                freeDeviceImage(sum);
            }
            if (i < count - 1) {
                freeDeviceImage(current);
            }
            return false;
        }
        expandCuda(expanded, current);
        addCuda(sum, levels[i], expanded);
        freeDeviceImage(expanded);
        if (i < count - 1) {
            freeDeviceImage(current);
        }
        current = sum;
    }
    return true;
}

bool blendPyramids(DeviceImage16 out, DeviceImage16 left, DeviceImage16 right)
{
    DeviceImage16 a[pyramidDepth + 1] = {};
    DeviceImage16 b[pyramidDepth + 1] = {};
    DeviceImage16 merged[pyramidDepth + 1] = {};
    bool ok = buildPyramid(left, a, pyramidDepth) && buildPyramid(right, b, pyramidDepth);
    for (int k = 0; ok && k <= pyramidDepth; ++k) {
        merged[k] = allocDeviceImage16(a[k].width, a[k].height);
        ok = holdsImage(merged[k]);
    }
    if (ok) {
        // The residual is joined by the same rule as the bands.
        for (int k = 0; k <= pyramidDepth; ++k) {
            laplacianBlendCudaGradient(merged[k], a[k], b[k]);
        }
    }
    freeLevels(a, 0, pyramidDepth);
    freeLevels(b, 0, pyramidDepth);
    ok = ok && collapsePyramid(out, merged, pyramidDepth);
    freeLevels(merged, 0, pyramidDepth);
    return ok;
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

} // namespace

void TavoStitchingBlender::buildLaplacianPyramid(DeviceImage16 image, DeviceImage16 *levels, int count)
{
    if (!levels || count < 1) {
        return;
    }
    if (!holdsImage(image) || !buildPyramid(image, levels, count)) {
        for (int k = 0; k <= count; ++k) {
            levels[k] = DeviceImage16{0, 0, nullptr};
        }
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
    const QImage source = TavoStitchingCanvas::packedArgb32(srcImage);
    const QImage reference = TavoStitchingCanvas::packedArgb32(refImage);
    if (source.isNull() || reference.isNull()) {
        return QImage();
    }
    const TavoStitchingCanvas::Layout layout =
        TavoStitchingCanvas::layout(source.size(), reference.size(), transform);
    if (!layout.valid || layout.overlap.isEmpty()) {
        return QImage();
    }

    // The warp's upload of the source is released before the reference is
    // uploaded, so that on the host the one buffer can carry the other.
    QPoint topLeft(0, 0);
    const DeviceImage warped = transformImage(source, transform, matrix, topLeft);
    if (!holdsImage(warped)) {
        return QImage();
    }
    DeviceImage referenceDevice = allocDeviceImage(reference.width(), reference.height());
    if (!copyToDevice(referenceDevice, reference.constBits())) {
        freeDeviceImage(referenceDevice);
        freeDeviceImage(warped);
        return QImage();
    }
    const int ox = topLeft.x();
    const int oy = topLeft.y();

    // QRect's & gives the null rectangle (0, 0)-(-1, -1) when nothing is
    // shared; the pyramids then run on a bare 256 x 256 region.
    const QRect overlap = QRect(ox, oy, warped.width, warped.height) & QRect(0, 0, reference.width(), reference.height());
    const int rx = overlap.left() - workingMargin;
    const int ry = overlap.top() - workingMargin;
    const int workingWidth = (overlap.right() - overlap.left() + 1) + 2 * workingMargin;
    const int workingHeight = (overlap.bottom() - overlap.top() + 1) + 2 * workingMargin;

    DeviceImage16 referenceWorking{0, 0, nullptr};
    DeviceImage16 warpedWorking{0, 0, nullptr};
    if (deviceCanHold(multiBandPeakBytes(reference.size(), QSize(warped.width, warped.height),
                                         QSize(workingWidth, workingHeight)))) {
        referenceWorking = allocDeviceImage16(workingWidth, workingHeight);
        warpedWorking = allocDeviceImage16(workingWidth, workingHeight);
    }
    bool blended = false;
    if (holdsImage(referenceWorking) && holdsImage(warpedWorking)) {
        extractSubImageCuda(referenceWorking, referenceDevice, rx, ry);
        freeDeviceImage(referenceDevice);
        referenceDevice = DeviceImage{0, 0, nullptr};
        extractSubImageCuda(warpedWorking, warped, rx - ox, ry - oy);
        // Positions that only one photo covers take its colour in the other,
        // so that no zeros of an uncovered area enter the bands.
        fillUncoveredCuda(warpedWorking, referenceWorking);
        const bool sourceIsLeft = ox < 0;
        blended = blendPyramids(warpedWorking, sourceIsLeft ? warpedWorking : referenceWorking,
                                sourceIsLeft ? referenceWorking : warpedWorking);
        if (blended) {
            embedSubImageCuda(warpedWorking, warped, rx - ox, ry - oy, workingMargin);
        }
    }
    freeDeviceImage(referenceDevice);
    freeDeviceImage(referenceWorking);
    const QImage blendedImage = blended ? deviceImageToQImage(warped) : QImage();
    freeDeviceImage(warped);
    freeDeviceImage(warpedWorking);
    if (blendedImage.isNull()) {
        return QImage();
    }

    QImage canvas = TavoStitchingCanvas::clearedCanvas(layout);
    if (canvas.isNull()) {
        return QImage();
    }
    TavoStitchingCanvas::paint(canvas, layout, reference, blendedImage, topLeft);
    return canvas;
}

// --- Gain compensation ---

void TavoStitchingBlender::calcGainCompensation(DeviceImage16 &image1, DeviceImage16 &image2, float &gain1,
                                                float &gain2)
{
    gain1 = 1.0f;
    gain2 = 1.0f;
    const int width = image1.width;
    const int height = image1.height;
    if (width <= 0 || height <= 0 || !image1.data || !image2.data
        || std::int64_t(image2.width) * image2.height < std::int64_t(width) * height) {
        return;
    }
    const std::size_t samples = std::size_t(width) * std::size_t(height) * 4;
    std::unique_ptr<std::int16_t[]> first(new (std::nothrow) std::int16_t[samples]);
    std::unique_ptr<std::int16_t[]> second(new (std::nothrow) std::int16_t[samples]);
    // image2 is read with image1's geometry.
    if (!first || !second || !copyFromDevice(first.get(), image1)
        || !copyFromDevice(second.get(), DeviceImage16{width, height, image2.data})) {
        return;
    }
    std::int64_t count = 0;
    double sum1 = 0;
    double sum2 = 0;
    for (std::size_t p = 0; p < samples; p += 4) {
        if (first[p + 3] == 255 && second[p + 3] == 255) {
            ++count;
            sum1 += double(int(first[p]) + int(first[p + 1]) + int(first[p + 2])) / 3.0;
            sum2 += double(int(second[p]) + int(second[p + 1]) + int(second[p + 2])) / 3.0;
        }
    }
    if (count == 0) {
        return;
    }
    const double i1 = sum1 / double(count);
    const double i2 = sum2 / double(count);
    const double alpha = 1.0 / 100.0;
    const double kappa = 1.0 / (0.1 * 0.1);
    // Gains minimise alpha (g1 I1 - g2 I2)^2 + kappa ((1 - g1)^2 + (1 - g2)^2),
    // whose gradient is a 2 x 2 linear system, solved by Cramer's rule. The
    // terms are ordered so that equal means give exactly 1 and 1.
    const double determinant = kappa * ((alpha * i1 * i1 + alpha * i2 * i2) + kappa);
    const double numerator1 = kappa * ((alpha * i2 * i2 + alpha * i1 * i2) + kappa);
    const double numerator2 = kappa * ((alpha * i1 * i1 + alpha * i1 * i2) + kappa);
    if (!(determinant != 0.0) || !std::isfinite(determinant) || !std::isfinite(numerator1)
        || !std::isfinite(numerator2)) {
        return;
    }
    gain1 = float(numerator1 / determinant);
    gain2 = float(numerator2 / determinant);
}

// --- Gradient blend ---

namespace {

// Overlap vertices closer than this to an image border count as lying on it:
// the clipped outline is exact only to rounding.
constexpr double borderTolerance = 0.01;

bool insideBorders(QPointF point, int width, int height)
{
    return point.x() >= borderTolerance && point.x() <= width - borderTolerance && point.y() >= borderTolerance
        && point.y() <= height - borderTolerance;
}

// The nearest pixel to a mapped coordinate, rounded as QTransform rounds an
// integer point and clamped to 0 ... last. Both happen in double, so a point
// mapped far outside the image cannot overflow an int.
int nearestClamped(double coordinate, int last)
{
    if (!(coordinate > 0.0)) {
        return 0;
    }
    const double rounded = std::floor(coordinate + 0.5);
    return rounded < double(last) ? int(rounded) : last;
}

std::uint32_t wordAt(const uchar *pixels, std::ptrdiff_t index)
{
    // A caller's image may wrap a buffer without word alignment.
    std::uint32_t word;
    std::memcpy(&word, pixels + index * 4, sizeof word);
    return word;
}

// Mixed as r + w (s - r) so that equal fields come back exactly; the form
// (1 - w) r + w s gives 254.99999999999997 for 255 and 255 at many weights,
// which truncation turns into 254.
std::uint32_t mixWords(std::uint32_t reference, std::uint32_t source, double weight)
{
    std::uint32_t mixed = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const double r = double((reference >> shift) & 0xffu);
        const double s = double((source >> shift) & 0xffu);
        double value = r + weight * (s - r);
        value = value > 0.0 ? value : 0.0;
        if (value > 255.0) {
            value = 255.0;
        }
        mixed |= std::uint32_t(value) << shift;
    }
    return mixed;
}

struct GradientInputs {
    const uchar *source;
    int sourceWidth;
    int sourceHeight;
    const uchar *reference;
    int referenceWidth;
    int referenceHeight;
    std::uint32_t *canvas;
    int x0;
    int y0;
    int canvasWidth;
    int canvasHeight;
    QTransform inverse;
    double centerWeight;
};

// How row y meets the triangle, beyond doubt: columns more than a pixel
// inside where the row crosses its edges are inside, columns more than a
// pixel outside are outside. The columns between, and every column of a row
// within a pixel of a corner, are left to QPolygonF::containsPoint.
struct RowCover {
    bool known;          // false: test every column
    double insideFirst;  // surely inside from here ...
    double insideLast;   // ... to here (empty when first > last)
    double outsideBefore; // surely outside below this column
    double outsideAfter;  // and above this one
};

RowCover rowCover(const QPointF (&corners)[3], double y)
{
    constexpr RowCover unknown = {false, 1.0, 0.0, 0.0, 0.0};
    double crossings[2];
    int count = 0;
    for (int i = 0; i < 3; ++i) {
        const QPointF &p = corners[i];
        const QPointF &q = corners[(i + 1) % 3];
        if (std::abs(y - p.y()) <= 1.0 || std::abs(y - q.y()) <= 1.0) {
            return unknown;
        }
        if ((p.y() < y) != (q.y() < y)) {
            if (count == 2) {
                return unknown;
            }
            crossings[count++] = p.x() + (y - p.y()) * (q.x() - p.x()) / (q.y() - p.y());
        }
    }
    if (count == 0) {
        // The row passes above or below the whole triangle.
        return {true, 1.0, 0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    }
    if (count != 2) {
        return unknown;
    }
    const double left = std::min(crossings[0], crossings[1]);
    const double right = std::max(crossings[0], crossings[1]);
    return {true, std::ceil(left + 1.0), std::floor(right - 1.0), left - 1.0, right + 1.0};
}

void fillFanTriangle(const GradientInputs &in, QPointF v, QPointF u, QPointF m, double weightV, double weightU)
{
    double aV = 0, bV = 0, cV = 0;
    double aU = 0, bU = 0, cU = 0;
    TavoStitchingBlender::calcLineParam(v, m, aV, bV, cV);
    TavoStitchingBlender::calcLineParam(u, m, aU, bU, cU);
    const double dV = TavoStitchingBlender::calcDistanceToLine(v, aU, bU, cU);
    const double dU = TavoStitchingBlender::calcDistanceToLine(u, aV, bV, cV);
    // A corner on the line through the other corner and the centre leaves no
    // area, and the weight would divide by zero.
    if (!(dV > 0.0) || !(dU > 0.0)) {
        return;
    }
    const QPolygonF triangle = {v, u, m};
    const QPointF corners[3] = {v, u, m};
    const double normU = std::sqrt(aU * aU + bU * bU);
    const double normV = std::sqrt(aV * aV + bV * bV);
    const QRectF box = triangle.boundingRect();
    // Rows and columns off the canvas would be written nowhere; leaving them
    // out also keeps the box within int.
    const double left = std::max(std::floor(box.left()), double(in.x0));
    const double right = std::min(std::ceil(box.left() + box.width()), double(in.x0) + in.canvasWidth - 1);
    const double top = std::max(std::floor(box.top()), double(in.y0));
    const double bottom = std::min(std::ceil(box.top() + box.height()), double(in.y0) + in.canvasHeight - 1);
    if (!(left <= right && top <= bottom)) {
        return;
    }
    const int firstColumn = int(left);
    const int lastColumn = int(right);
    const int firstRow = int(top);
    const int lastRow = int(bottom);
    const double cw = in.centerWeight;

    // Every row belongs to one thread and its canvas words to no other.
#pragma omp parallel for schedule(static)
    for (int y = firstRow; y <= lastRow; ++y) {
        std::uint32_t *canvasRow = in.canvas + std::ptrdiff_t(y - in.y0) * in.canvasWidth;
        const std::ptrdiff_t referenceRow =
            std::ptrdiff_t(std::clamp(y, 0, in.referenceHeight - 1)) * in.referenceWidth;
        const RowCover cover = rowCover(corners, y);
        for (int x = firstColumn; x <= lastColumn; ++x) {
            const QPointF point(x, y);
            const bool surelyInside = cover.known && x >= cover.insideFirst && x <= cover.insideLast;
            const bool surelyOutside = cover.known && (x < cover.outsideBefore || x > cover.outsideAfter);
            if (surelyOutside || (!surelyInside && !triangle.containsPoint(point, Qt::OddEvenFill))) {
                continue;
            }
            // calcDistanceToLine's formula, with the norms of the two lines
            // taken once.
            const double distanceU = std::fabs(aU * point.x() + bU * point.y() + cU) / normU;
            const double distanceV = std::fabs(aV * point.x() + bV * point.y() + cV) / normV;
            const double raw = cw + distanceU / dV * (weightV - cw) + distanceV / dU * (weightU - cw);
            // NaN, from a NaN centre weight, becomes 0.
            double weight = raw > 0.0 ? raw : 0.0;
            if (weight > 1.0) {
                weight = 1.0;
            }
            const QPointF inSource = in.inverse.map(point);
            const int sx = nearestClamped(inSource.x(), in.sourceWidth - 1);
            const int sy = nearestClamped(inSource.y(), in.sourceHeight - 1);
            const std::uint32_t s = wordAt(in.source, std::ptrdiff_t(sy) * in.sourceWidth + sx);
            const std::uint32_t r = wordAt(in.reference, referenceRow + std::clamp(x, 0, in.referenceWidth - 1));
            canvasRow[x - in.x0] = mixWords(r, s, weight);
        }
    }
}

} // namespace

void TavoStitchingBlender::calcLineParam(QPointF p1, QPointF p2, double &a, double &b, double &c)
{
    if (p2.x() - p1.x() == 0.0) {
        a = 1.0;
        b = 0.0;
        c = -p1.x();
        return;
    }
    a = -(p2.y() - p1.y()) / (p2.x() - p1.x());
    b = 1.0;
    c = -a * p1.x() - p1.y();
}

double TavoStitchingBlender::calcDistanceToLine(QPointF p, double a, double b, double c)
{
    return std::fabs(a * p.x() + b * p.y() + c) / std::sqrt(a * a + b * b);
}

QImage TavoStitchingBlender::gradientBlend(QImage srcImage, QImage refImage, QTransform transform,
                                           float (*matrix)[3], float centerWeight)
{
    const QImage source = TavoStitchingCanvas::packedArgb32(srcImage);
    const QImage reference = TavoStitchingCanvas::packedArgb32(refImage);
    if (source.isNull() || reference.isNull()) {
        return QImage();
    }

    QPoint topLeft(0, 0);
    const DeviceImage warpedDevice = transformImage(source, transform, matrix, topLeft);
    const QImage warped = deviceImageToQImage(warpedDevice);
    freeDeviceImage(warpedDevice);
    if (warped.isNull()) {
        return QImage();
    }

    const TavoStitchingCanvas::Layout layout =
        TavoStitchingCanvas::layout(source.size(), reference.size(), transform);
    if (!layout.valid || layout.overlap.isEmpty()) {
        return QImage();
    }
    QImage canvas = TavoStitchingCanvas::clearedCanvas(layout);
    if (canvas.isNull()) {
        return QImage();
    }
    TavoStitchingCanvas::paint(canvas, layout, reference, warped, topLeft);

    QPolygonF vertices = layout.overlap;
    if (vertices.size() > 1 && vertices.first().x() == vertices.last().x()
        && vertices.first().y() == vertices.last().y()) {
        vertices.removeLast();
    }
    const int n = int(vertices.size());
    double sumX = 0;
    double sumY = 0;
    for (const QPointF &vertex : std::as_const(vertices)) {
        sumX += vertex.x();
        sumY += vertex.y();
    }
    const QPointF centre(sumX / n, sumY / n);

    // Invertible: the warp has succeeded. Asking for its type settles what
    // QTransform otherwise works out lazily, so that the threads only read it.
    const QTransform inverse = transform.inverted();
    inverse.type();
    QList<double> weights;
    weights.reserve(n);
    for (const QPointF &vertex : std::as_const(vertices)) {
        if (insideBorders(inverse.map(vertex), source.width(), source.height())) {
            weights.append(1.0); // on the reference's border, where the source takes over
        } else if (insideBorders(vertex, reference.width(), reference.height())) {
            weights.append(0.0); // on the source's border
        } else {
            weights.append(double(centerWeight)); // on both borders
        }
    }

    const GradientInputs inputs = {source.constBits(), source.width(), source.height(),
                                   reference.constBits(), reference.width(), reference.height(),
                                   reinterpret_cast<std::uint32_t *>(canvas.bits()), layout.x0, layout.y0,
                                   layout.width, layout.height, inverse, double(centerWeight)};
    for (int k = 0; k < n; ++k) {
        const int next = (k + 1) % n;
        fillFanTriangle(inputs, vertices[k], vertices[next], centre, weights[k], weights[next]);
    }
    return canvas;
}
