#include "tavostitchingcanvas.h"

#include "tavostitchingblend.h"
#include "tavostitchingdevice.h"

#include <QPainter>

#include <climits>
#include <cmath>
#include <cstring>

namespace TavoStitchingCanvas {

QPolygonF mappedOutline(QSize size, const QTransform &transform)
{
    const double w = size.width();
    const double h = size.height();
    return {transform.map(QPointF(0, 0)), transform.map(QPointF(w, 0)), transform.map(QPointF(w, h)),
            transform.map(QPointF(0, h))};
}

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

Layout layout(QSize source, QSize reference, const QTransform &transform)
{
    Layout result;
    result.sourceOutline = mappedOutline(source, transform);
    result.referenceOutline = mappedOutline(reference, QTransform());
    for (const QPointF &corner : std::as_const(result.sourceOutline)) {
        // Past the int range no canvas can hold the outline, and Qt's polygon
        // clipping fails on huge coordinates: at 1e300 it drops the polygon,
        // near the largest double it crashes. NaN fails this test too.
        if (!(std::abs(corner.x()) <= INT_MAX && std::abs(corner.y()) <= INT_MAX)) {
            return result;
        }
    }
    result.overlap = result.sourceOutline.intersected(result.referenceOutline);
    // The union's bounding box is that of all eight corners. Taken from Qt's
    // union instead it can collapse: for a source offset by (1e-26, 6.5e-8)
    // QPolygonF::united returns a sliver 0 pixels wide.
    const QRectF bounds = QPolygonF(result.sourceOutline + result.referenceOutline).boundingRect();
    result.valid = outwardBox(bounds, result.x0, result.y0, result.width, result.height);
    return result;
}

QImage packedThirtyTwoBit(const QImage &image)
{
    if (image.isNull()) {
        return QImage();
    }
    const QImage::Format format = image.format();
    const bool thirtyTwoBit = format == QImage::Format_ARGB32 || format == QImage::Format_ARGB32_Premultiplied
        || format == QImage::Format_RGB32;
    QImage packed = thirtyTwoBit ? image : image.convertToFormat(QImage::Format_ARGB32);
    if (packed.isNull() || packed.bytesPerLine() == qsizetype(packed.width()) * 4) {
        return packed;
    }
    // An image over a caller's buffer may have padded rows.
    QImage tight(packed.width(), packed.height(), packed.format());
    if (tight.isNull()) {
        return QImage();
    }
    for (int y = 0; y < packed.height(); ++y) {
        std::memcpy(tight.scanLine(y), packed.constScanLine(y), std::size_t(packed.width()) * 4);
    }
    return tight;
}

QImage packedArgb32(const QImage &image)
{
    if (image.isNull() || image.format() == QImage::Format_ARGB32) {
        return packedThirtyTwoBit(image);
    }
    return packedThirtyTwoBit(image.convertToFormat(QImage::Format_ARGB32));
}

bool prepareBlend(const QImage &source, const QImage &reference, const QTransform &transform, BlendInputs &inputs)
{
    inputs.source = packedArgb32(source);
    inputs.reference = packedArgb32(reference);
    if (inputs.source.isNull() || inputs.reference.isNull()) {
        return false;
    }
    inputs.layout = layout(inputs.source.size(), inputs.reference.size(), transform);
    return inputs.layout.valid && !inputs.layout.overlap.isEmpty();
}

namespace {

// True when QPainter's source-over of these source words onto these canvas
// words is a plain copy of the opaque ones: every source alpha is 0 or 255,
// and every canvas word is opaque or exactly 0. Through its premultiplied
// round trip Qt would change translucent canvas words, and would clear the
// colour of transparent ones.
bool copiesExactly(const quint32 *source, const quint32 *canvas, int count)
{
    bool exact = true;
    for (int i = 0; i < count; ++i) {
        const quint32 sourceAlpha = source[i] >> 24;
        const quint32 canvasAlpha = canvas[i] >> 24;
        exact &= (sourceAlpha == 0 || sourceAlpha == 255) && (canvasAlpha == 255 || canvas[i] == 0);
    }
    return exact;
}

// Source-over of image at canvas position at, as QPainter::drawImage does
// it: rows of opaque and transparent pixels are copied directly, which is
// what photos consist of; any other row goes through QPainter.
void drawOver(QImage &canvas, QPoint at, const QImage &image)
{
    const QRect target = QRect(at, image.size()) & canvas.rect();
    if (target.isEmpty()) {
        return;
    }
    if (image.format() != QImage::Format_ARGB32 || canvas.format() != QImage::Format_ARGB32) {
        QPainter painter(&canvas);
        painter.drawImage(at, image);
        return;
    }
    const int count = target.width();
    const int sourceX = target.left() - at.x();
    uchar *canvasBits = canvas.bits();
    const qsizetype canvasStride = canvas.bytesPerLine();
    QList<int> slowRows;
#pragma omp parallel for schedule(static) if (qint64(count) * target.height() > (1 << 16))
    for (int y = target.top(); y <= target.bottom(); ++y) {
        const auto *source = reinterpret_cast<const quint32 *>(image.constScanLine(y - at.y())) + sourceX;
        auto *row = reinterpret_cast<quint32 *>(canvasBits + y * canvasStride) + target.left();
        if (!copiesExactly(source, row, count)) {
#pragma omp critical(tavoSlowRows)
            slowRows.append(y);
            continue;
        }
        for (int i = 0; i < count; ++i) {
            if (source[i] >> 24 == 255) {
                row[i] = source[i];
            }
        }
    }
    if (slowRows.isEmpty()) {
        return;
    }
    QPainter painter(&canvas);
    for (int y : std::as_const(slowRows)) {
        painter.drawImage(QPoint(target.left(), y), image, QRect(sourceX, y - at.y(), count, 1));
    }
}

} // namespace

QImage paintedCanvas(const Layout &layout, const QImage &reference, const QImage &warped, QPoint warpedTopLeft)
{
    // The canvas is host memory on every backend; a size that the host cannot
    // give now is refused before Qt tries (and the kernel's OOM killer acts).
    if (!layout.valid || !hostCanHold(std::uint64_t(layout.width) * std::uint64_t(layout.height) * 4)) {
        return QImage();
    }
    QImage canvas(layout.width, layout.height, QImage::Format_ARGB32);
    if (canvas.isNull()) {
        return QImage();
    }
    canvas.fill(Qt::transparent);
    drawOver(canvas, QPoint(-layout.x0, -layout.y0), reference);
    drawOver(canvas, warpedTopLeft - QPoint(layout.x0, layout.y0), warped);
    return canvas;
}

} // namespace TavoStitchingCanvas
