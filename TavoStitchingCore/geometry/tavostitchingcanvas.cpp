#include "geometry/tavostitchingcanvas.h"

#include "device/tavostitchingdeviceowner.h"
#include "rowchunks.h"
#include "tavostitchingblend.h"
#include "tavostitchingdevice.h"
#include "workteam.h"

#include <QPainter>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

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

namespace {

// The shoelace formula; its sign tells which way the polygon turns.
double signedArea(const QPolygonF &polygon)
{
    double twice = 0;
    const qsizetype n = polygon.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QPointF &a = polygon[i];
        const QPointF &b = polygon[(i + 1) % n];
        twice += a.x() * b.y() - b.x() * a.y();
    }
    return twice / 2;
}

// True for a quadrilateral whose corners all turn the same way.
bool isConvexQuadrilateral(const QPolygonF &outline)
{
    if (outline.size() != 4) {
        return false;
    }
    int positive = 0;
    int negative = 0;
    for (int i = 0; i < 4; ++i) {
        const QPointF a = outline[(i + 1) % 4] - outline[i];
        const QPointF b = outline[(i + 2) % 4] - outline[(i + 1) % 4];
        const double turn = a.x() * b.y() - a.y() * b.x();
        positive += turn > 0 ? 1 : 0;
        negative += turn < 0 ? 1 : 0;
    }
    return positive == 4 || negative == 4;
}

// The part of outline inside the rectangle (0, 0) ... size, clipped edge by
// edge in doubles (Sutherland-Hodgman): with a convex window, each step only
// tests a coordinate against a bound, so no nearly coincident edge can make
// it lose the polygon.
QPolygonF clippedToRectangle(const QPolygonF &outline, QSize size)
{
    struct Bound {
        bool vertical; // x = value, else y = value
        double value;
        bool keepBelow;
    };
    const Bound bounds[] = {{true, 0.0, false},
                            {true, double(size.width()), true},
                            {false, 0.0, false},
                            {false, double(size.height()), true}};
    QPolygonF polygon = outline;
    for (const Bound &bound : bounds) {
        const auto coordinate = [&](const QPointF &p) { return bound.vertical ? p.x() : p.y(); };
        const auto inside = [&](const QPointF &p) {
            return bound.keepBelow ? coordinate(p) <= bound.value : coordinate(p) >= bound.value;
        };
        const auto crossing = [&](const QPointF &a, const QPointF &b) {
            const double t = (bound.value - coordinate(a)) / (coordinate(b) - coordinate(a));
            return bound.vertical ? QPointF(bound.value, a.y() + t * (b.y() - a.y()))
                                  : QPointF(a.x() + t * (b.x() - a.x()), bound.value);
        };
        QPolygonF kept;
        const qsizetype n = polygon.size();
        for (qsizetype i = 0; i < n; ++i) {
            const QPointF &a = polygon[i];
            const QPointF &b = polygon[(i + 1) % n];
            if (inside(a)) {
                kept << a;
            }
            if (inside(a) != inside(b)) {
                kept << crossing(a, b);
            }
        }
        polygon.clear();
        for (const QPointF &p : std::as_const(kept)) {
            if (polygon.isEmpty() || p != polygon.last()) {
                polygon << p;
            }
        }
        if (polygon.size() > 1 && polygon.first() == polygon.last()) {
            polygon.removeLast();
        }
    }
    return polygon;
}

// The overlap of a source outline with the reference's rectangle. Qt's
// intersection is kept wherever it is right, so that the gradient blend's
// fan over its vertices stays as it was; but when two edges nearly coincide
// (y = -7.8e-8 against 0, a shift of 600 pixels registered) it can come back
// empty. Its area is therefore checked against the clipped outline's (on a
// normal overlap the two agree to 1e-10), and the clipped outline taken
// when they differ.
QPolygonF overlapWithRectangle(const QPolygonF &sourceOutline, QSize reference, const QPolygonF &referenceOutline)
{
    const QPolygonF fromQt = sourceOutline.intersected(referenceOutline);
    if (!isConvexQuadrilateral(sourceOutline)) {
        return fromQt;
    }
    const QPolygonF clipped = clippedToRectangle(sourceOutline, reference);
    const double clippedArea = std::abs(signedArea(clipped));
    const double tolerance = 1e-6 * std::max(clippedArea, 1.0);
    if (std::abs(std::abs(signedArea(fromQt)) - clippedArea) <= tolerance) {
        return fromQt;
    }
    return clippedArea > tolerance ? clipped : QPolygonF();
}

} // namespace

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
    result.overlap = overlapWithRectangle(result.sourceOutline, reference, result.referenceOutline);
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

using TavoStitchingRowChunks::forEachRowChunk;
using TavoStitchingRowChunks::rowsPerChunk;

#if defined(__linux__)
// Asks for transparent huge pages under the whole pages of a fresh buffer,
// before anything touches it: a canvas of hundreds of megabytes then faults
// in 2 MiB at a time instead of 4 KiB. Only advice: where the kernel has no
// huge page to give, the buffer stays as it is.
void adviseHugePages(void *buffer, std::size_t bytes)
{
    const auto pageSize = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(buffer) + pageSize - 1) / pageSize * pageSize;
    const auto end = (reinterpret_cast<std::uintptr_t>(buffer) + bytes) / pageSize * pageSize;
    if (end > begin) {
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
    }
}
#else
void adviseHugePages(void *, std::size_t)
{
}
#endif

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

// The canvas rows first ... last, which one thread paints alone, cleared to
// transparent black first when they are fresh. Rows of opaque and
// transparent pixels, which photos consist of, are composed by copying; any
// other row goes through a QPainter on these rows, opened when first needed,
// so that the threads never share a painter or an image.
class RowBand
{
public:
    RowBand(uchar *canvasBits, qsizetype stride, int width, int first, int last, bool clear)
        : m_bits(canvasBits + qsizetype(first) * stride)
        , m_stride(stride)
        , m_width(width)
        , m_first(first)
        , m_rows(last - first + 1)
    {
        for (int i = 0; clear && i < m_rows; ++i) {
            std::memset(m_bits + qsizetype(i) * m_stride, 0, std::size_t(m_width) * 4);
        }
    }

    // Source-over of count words of source onto canvas row y from column
    // left on, as QPainter::drawImage does it.
    void drawOver(int y, int left, const quint32 *source, int count)
    {
        auto *row = reinterpret_cast<quint32 *>(m_bits + qsizetype(y - m_first) * m_stride) + left;
        if (copiesExactly(source, row, count)) {
            for (int i = 0; i < count; ++i) {
                if (source[i] >> 24 == 255) {
                    row[i] = source[i];
                }
            }
            return;
        }
        if (!m_painter.isActive()) {
            m_image = QImage(m_bits, m_width, m_rows, m_stride, QImage::Format_ARGB32);
            m_painter.begin(&m_image);
        }
        const QImage line(reinterpret_cast<const uchar *>(source), count, 1, qsizetype(count) * 4,
                          QImage::Format_ARGB32);
        m_painter.drawImage(QPoint(left, y - m_first), line);
    }

private:
    uchar *m_bits;
    qsizetype m_stride;
    int m_width;
    int m_first;
    int m_rows;
    QImage m_image; // before the painter, which must end first
    QPainter m_painter;
};

// Where an image of size lands on the canvas: the canvas pixels it covers
// and the image pixel under the first of them.
struct Placement {
    QRect target;
    QPoint firstPixel;
};

Placement placement(QPoint at, QSize size, const QRect &canvas)
{
    const QRect target = QRect(at, size) & canvas;
    return {target, target.topLeft() - at};
}

// The rows of placed that fall within first ... last, as a range of canvas
// rows; empty when none do.
std::pair<int, int> rowsWithin(const Placement &placed, int first, int last)
{
    if (placed.target.isEmpty()) {
        return {1, 0};
    }
    return {std::max(first, placed.target.top()), std::min(last, placed.target.bottom())};
}

// Reads the rows of the device image placed that fall within first ... last
// back into scratch (a chunk's worth of its rows) and draws them onto band;
// false when the read-back fails.
bool drawDeviceRows(RowBand &band, const Placement &placed, DeviceImage image, quint32 *scratch, int first, int last)
{
    const auto [imageFirst, imageLast] = rowsWithin(placed, first, last);
    if (imageFirst > imageLast) {
        return true;
    }
    const int firstImageRow = placed.firstPixel.y() + imageFirst - placed.target.top();
    const DeviceImage rows = {image.width, imageLast - imageFirst + 1,
                              image.data + std::size_t(firstImageRow) * std::size_t(image.width) * 4};
    if (!scratch || !copyFromDevice(scratch, rows)) {
        return false;
    }
    for (int y = imageFirst; y <= imageLast; ++y) {
        const quint32 *source = scratch + std::size_t(y - imageFirst) * std::size_t(image.width);
        band.drawOver(y, placed.target.left(), source + placed.firstPixel.x(), placed.target.width());
    }
    return true;
}

// One read-back buffer per worker of the team, allocated when first used.
class Scratches
{
public:
    explicit Scratches(std::size_t words)
        : m_words(words)
        , m_buffers(static_cast<std::size_t>(workteam::size()))
    {
    }
    quint32 *of(int worker)
    {
        std::unique_ptr<quint32[]> &buffer = m_buffers[std::size_t(worker)];
        if (!buffer) {
            buffer.reset(new (std::nothrow) quint32[m_words]);
        }
        return buffer.get();
    }

private:
    std::size_t m_words;
    std::vector<std::unique_ptr<quint32[]>> m_buffers;
};

} // namespace

QImage paintedCanvas(const Layout &layout, const QImage &reference, DeviceImage warped, QPoint warpedTopLeft)
{
    // The canvas is host memory on every backend; a size that the host cannot
    // give now is refused before Qt tries (and the kernel's OOM killer acts).
    if (!layout.valid || reference.format() != QImage::Format_ARGB32
        || reference.bytesPerLine() != qsizetype(reference.width()) * 4 || !holdsImage(warped)
        || !hostCanHold(std::uint64_t(layout.width) * std::uint64_t(layout.height) * 4)) {
        return QImage();
    }
    QImage canvas(layout.width, layout.height, QImage::Format_ARGB32);
    if (canvas.isNull()) {
        return QImage();
    }
    const QPoint origin(layout.x0, layout.y0);
    const Placement referencePlaced = placement(-origin, reference.size(), canvas.rect());
    const Placement warpedPlaced =
        placement(warpedTopLeft - origin, QSize(warped.width, warped.height), canvas.rect());
    // The warped image is read back a chunk at a time, straight into the
    // composition; each row is read by one thread only.
    Scratches scratches(std::size_t(rowsPerChunk(layout.width, layout.height)) * std::size_t(warped.width));
    uchar *bits = canvas.bits();
    const qsizetype stride = canvas.bytesPerLine();
    adviseHugePages(bits, std::size_t(canvas.sizeInBytes()));
    std::atomic<bool> failed{false};
    // Pages of the fresh canvas are touched first by the thread that fills
    // them, all threads at once.
    forEachRowChunk(0, layout.height, layout.width, [&](int first, int end, int worker) {
        const int last = end - 1;
        RowBand band(bits, stride, layout.width, first, last, true);
        const auto [referenceFirst, referenceLast] = rowsWithin(referencePlaced, first, last);
        for (int y = referenceFirst; y <= referenceLast; ++y) {
            const int sourceY = referencePlaced.firstPixel.y() + y - referencePlaced.target.top();
            const auto *source = reinterpret_cast<const quint32 *>(reference.constScanLine(sourceY));
            band.drawOver(y, referencePlaced.target.left(), source + referencePlaced.firstPixel.x(),
                          referencePlaced.target.width());
        }
        if (!drawDeviceRows(band, warpedPlaced, warped, scratches.of(worker), first, last)) {
            failed = true;
        }
    });
    return failed ? QImage() : canvas;
}

QImage transparentCanvas(QSize size)
{
    QImage canvas(size, QImage::Format_ARGB32);
    if (canvas.isNull()) {
        return QImage();
    }
    uchar *bits = canvas.bits();
    const qsizetype stride = canvas.bytesPerLine();
    adviseHugePages(bits, std::size_t(canvas.sizeInBytes()));
    forEachRowChunk(0, size.height(), size.width(), [&](int first, int end, int) {
        std::memset(bits + qsizetype(first) * stride, 0, std::size_t(end - first) * std::size_t(stride));
    });
    return canvas;
}

QImage copiedPart(const QImage &image, const QRect &rect)
{
    QImage part(rect.size(), image.format());
    if (part.isNull()) {
        return QImage();
    }
    uchar *bits = part.bits();
    const qsizetype stride = part.bytesPerLine();
    adviseHugePages(bits, std::size_t(part.sizeInBytes()));
    const std::size_t rowBytes = std::size_t(rect.width()) * 4;
    forEachRowChunk(0, rect.height(), rect.width(), [&](int first, int end, int) {
        for (int y = first; y < end; ++y) {
            std::memcpy(bits + qsizetype(y) * stride,
                        image.constScanLine(rect.top() + y) + qsizetype(rect.left()) * 4, rowBytes);
        }
    });
    return part;
}

bool drawOver(QImage &canvas, DeviceImage image, QPoint at)
{
    if (canvas.format() != QImage::Format_ARGB32 || !holdsImage(image)) {
        return false;
    }
    const Placement placed = placement(at, QSize(image.width, image.height), canvas.rect());
    const int first = placed.target.top();
    const int count = placed.target.height();
    Scratches scratches(std::size_t(rowsPerChunk(placed.target.width(), count)) * std::size_t(image.width));
    uchar *bits = canvas.bits();
    const qsizetype stride = canvas.bytesPerLine();
    std::atomic<bool> failed{false};
    forEachRowChunk(first, count, placed.target.width(),
                    [&](int begin, int end, int worker) {
                        RowBand band(bits, stride, canvas.width(), begin, end - 1, false);
                        if (!drawDeviceRows(band, placed, image, scratches.of(worker), begin, end - 1)) {
                            failed = true;
                        }
                    });
    return !failed;
}

} // namespace TavoStitchingCanvas
