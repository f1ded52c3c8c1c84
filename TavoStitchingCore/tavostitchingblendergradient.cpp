// TavoStitchingBlender: the gradient blend, a weight that ramps linearly
// across the overlap, computed on the host after the warp.
#include "tavostitchingblender.h"

#include "device/tavostitchingdeviceowner.h"
#include "geometry/tavostitchingcanvas.h"
#include "rowchunks.h"

#include <QPolygonF>
#include <QRectF>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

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
    TavoStitchingRowChunks::forEachRowChunk(firstRow, std::int64_t(lastRow) - firstRow + 1,
                                            std::int64_t(lastColumn) - firstColumn + 1, [&](int begin, int end, int) {
        for (int y = begin; y < end; ++y) {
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
    });
}

// The canvas with reference and the warped source painted on it; the warped
// device image is released once painted, before the mixing.
QImage paintedWithWarp(const TavoStitchingCanvas::Layout &layout, const QImage &reference, const QImage &source,
                       const QTransform &transform, float (*matrix)[3])
{
    QPoint topLeft(0, 0);
    const OwnedImage warped(TavoStitchingBlender::transformImage(source, transform, matrix, topLeft));
    return TavoStitchingCanvas::paintedCanvas(layout, reference, warped.get(), topLeft);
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
    TavoStitchingCanvas::BlendInputs blendInputs;
    if (!TavoStitchingCanvas::prepareBlend(srcImage, refImage, transform, blendInputs)) {
        return QImage();
    }
    const QImage &source = blendInputs.source;
    const QImage &reference = blendInputs.reference;
    const TavoStitchingCanvas::Layout &layout = blendInputs.layout;

    QImage canvas = paintedWithWarp(layout, reference, source, transform, matrix);
    if (canvas.isNull()) {
        return QImage();
    }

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
