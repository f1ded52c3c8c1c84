// Fuzzes the warp, both blends and the panorama's assembly and gains with
// small images in every QImage format and homographies decoded from the
// input: singular, near-singular, mirrored, with corners at infinity, NaN,
// huge and tiny scales.
//
// Input: operation, source image, reference image, transform, centre weight
// (see decodeImage and decodeTransform). A panorama is the reference at the
// frame's origin and the source through the transform.
#include "fuzzimages.h"

#include <testcontrols.h>
#include <tavostitchingblend.h>
#include <tavostitchingblender.h>
#include <tavostitchingpanorama.h>

#include <QImage>
#include <QPointF>
#include <QTransform>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace {

constexpr int maxSide = 64;
// The device this target pretends to have: requests beyond it fail softly,
// as on a small GPU, and keep every input fast.
constexpr std::size_t deviceMemory = std::size_t(16) << 20;

enum class Operation {
    WarpHostImage,
    WarpDeviceImage,
    MultiBandBlend,
    GradientBlend,
    MultiBandPanorama,
    GradientPanorama
};

using TavoFuzz::DecodedImage;

// Selector 0 is the null image; any other picks one of Qt's valid formats.
// Sides 0 ... 64, zero-sized images included.
// Contents: 0 opaque noise, 1 noise with any alpha, 2 raw bytes of the
// format itself (NaN and infinity in the floating-point ones), 3 one opaque
// colour, 4 opaque noise in a caller's buffer with padded rows.
DecodedImage decodeImage(TavoFuzz::ByteReader &in)
{
    DecodedImage decoded;
    const auto [selector, width, height, contents, seed] = TavoFuzz::readImageHeader(in, maxSide, 5);
    TavoFuzz::PixelNoise noise(seed);
    if (selector == 0) {
        return decoded;
    }
    const QImage::Format format = TavoFuzz::formatFrom(selector);

    if (contents == 2) {
        decoded.image = TavoFuzz::rawImage(width, height, format, noise);
        return decoded;
    }

    QImage argb(width, height, QImage::Format_ARGB32);
    if (argb.isNull()) {
        decoded.image = QImage(width, height, format);
        return decoded;
    }
    const QRgb uniform = noise.next() | 0xff000000u;
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(argb.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const QRgb pixel = noise.next();
            line[x] = contents == 3 ? uniform : contents == 1 ? pixel : pixel | 0xff000000u;
        }
    }
    if (contents == 4) {
        return TavoFuzz::paddedCopy(argb, 1 + selector % 5);
    }
    decoded.image = format == QImage::Format_ARGB32 ? argb : argb.convertToFormat(format);
    return decoded;
}

// Families of homographies, each reached by a few bytes:
// 0 nine free elements; 1 a translation; 2 scale, rotation, mirroring and
// translation; 3 rank one plus a small multiple of the identity (singular
// when the multiple is 0); 4 a perspective row that puts one source corner
// on the line at infinity, plus an offset; 5 an affine map with a small
// perspective row.
QTransform decodeTransform(TavoFuzz::ByteReader &in, int sourceWidth, int sourceHeight)
{
    switch (in.byte() % 6) {
    case 0: {
        double m[9];
        for (double &element : m) {
            element = in.value();
        }
        return QTransform(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    }
    case 1: {
        const double dx = in.value();
        return QTransform::fromTranslate(dx, in.value());
    }
    case 2: {
        const int flags = in.byte();
        const double sx = in.value() * (flags & 1 ? -1 : 1);
        const double sy = in.value() * (flags & 2 ? -1 : 1);
        const double angle = in.byte() * (360.0 / 256.0);
        const double dx = in.value();
        const double dy = in.value();
        QTransform transform;
        transform.translate(dx, dy);
        transform.rotate(angle);
        transform.scale(sx, sy);
        return transform;
    }
    case 3: {
        const double u1 = in.value();
        const double u2 = in.value();
        const double v1 = in.value();
        const double v2 = in.value();
        const double epsilon = in.value();
        return QTransform(u1 * v1 + epsilon, u1 * v2, 0, u2 * v1, u2 * v2 + epsilon, 0, in.value(), in.value(), 1);
    }
    case 4: {
        const int corner = in.byte() % 4;
        const double cx = corner == 1 || corner == 2 ? sourceWidth : 0;
        const double cy = corner >= 2 ? sourceHeight : 0;
        const double a = in.value();
        const double b = in.value();
        const double offset = in.value();
        // w = a x + b y + c vanishes at (cx, cy) when the offset is 0.
        return QTransform(1, 0, a, 0, 1, b, in.value(), in.value(), -(a * cx + b * cy) + offset);
    }
    default: {
        const double m11 = in.value();
        const double m12 = in.value();
        const double m21 = in.value();
        const double m22 = in.value();
        const double m13 = in.value() * 1e-3;
        const double m23 = in.value() * 1e-3;
        return QTransform(m11, m12, m13, m21, m22, m23, in.value(), in.value(), 1);
    }
    }
}

// The outward integer box of points, with one pixel more than the extent:
// floor of the minimum, ceiling of the maximum, + 1. The maximum is formed
// as a QRectF holds a box, left plus width. False when a point is not
// finite or the box leaves the int range.
struct Box {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

bool outwardBox(const std::vector<QPointF> &points, Box &box)
{
    double minX = points.front().x();
    double maxX = minX;
    double minY = points.front().y();
    double maxY = minY;
    for (const QPointF &point : points) {
        if (!std::isfinite(point.x()) || !std::isfinite(point.y())) {
            return false;
        }
        minX = std::min(minX, point.x());
        maxX = std::max(maxX, point.x());
        minY = std::min(minY, point.y());
        maxY = std::max(maxY, point.y());
    }
    const double x0 = std::floor(minX);
    const double y0 = std::floor(minY);
    const double width = std::ceil(minX + (maxX - minX)) - x0 + 1;
    const double height = std::ceil(minY + (maxY - minY)) - y0 + 1;
    if (!(x0 >= INT_MIN && y0 >= INT_MIN && width <= INT_MAX && height <= INT_MAX && x0 + width - 1 <= INT_MAX
          && y0 + height - 1 <= INT_MAX)) {
        return false;
    }
    box = {int(x0), int(y0), int(width), int(height)};
    return true;
}

std::vector<QPointF> sourceOutline(const QTransform &transform, int width, int height)
{
    return {transform.map(QPointF(0, 0)), transform.map(QPointF(width, 0)), transform.map(QPointF(width, height)),
            transform.map(QPointF(0, height))};
}

std::int64_t liveAllocations()
{
    return hostcuda::allocationStats().liveAllocations;
}

// The warp gives either the invalid image with topLeft untouched, or an
// image that covers the warped outline exactly, placed at its top-left.
void checkWarp(const DeviceImage &warped, QPoint topLeft, QPoint untouched, const QTransform &transform,
               int sourceWidth, int sourceHeight)
{
    if (!warped.data) {
        TAVO_FUZZ_CHECK(warped.width == -1 && warped.height == -1, "invalid image is {-1, -1, null}");
        TAVO_FUZZ_CHECK(topLeft == untouched, "failed warp leaves topLeft");
        return;
    }
    Box box;
    TAVO_FUZZ_CHECK(sourceWidth > 0 && sourceHeight > 0, "warp of no image gave an image");
    TAVO_FUZZ_CHECK(outwardBox(sourceOutline(transform, sourceWidth, sourceHeight), box),
                    "warp of an outline that is not finite gave an image");
    TAVO_FUZZ_CHECK(warped.width == box.width && warped.height == box.height, "warped size");
    TAVO_FUZZ_CHECK(topLeft == QPoint(box.left, box.top), "warped position");
    const QImage back = TavoStitchingBlender::deviceImageToQImage(warped);
    TAVO_FUZZ_CHECK(back.size() == QSize(warped.width, warped.height), "read-back size");
}

// A blend gives a null image or the canvas of the union of both outlines.
void checkCanvas(const QImage &result, const QTransform &transform, const QImage &source, const QImage &reference)
{
    if (result.isNull()) {
        return;
    }
    TAVO_FUZZ_CHECK(!source.isNull() && !reference.isNull(), "blend with a null image gave a canvas");
    std::vector<QPointF> points = sourceOutline(transform, source.width(), source.height());
    points.insert(points.end(), {QPointF(0, 0), QPointF(reference.width(), 0),
                                 QPointF(reference.width(), reference.height()), QPointF(0, reference.height())});
    Box box;
    TAVO_FUZZ_CHECK(outwardBox(points, box), "blend of an outline that is not finite gave a canvas");
    TAVO_FUZZ_CHECK(result.width() == box.width && result.height() == box.height, "canvas size");
    TAVO_FUZZ_CHECK(result.format() == QImage::Format_ARGB32, "canvas format");
}

// An assembly gives a null image or the canvas of every outline, within the
// limit; gains are one per photo, finite and positive.
void checkPanorama(const QImage &result, const QList<QImage> &photos, const QList<QTransform> &toFrame)
{
    const QList<double> gains = TavoStitchingPanorama::exposureGains(photos, toFrame);
    TAVO_FUZZ_CHECK(gains.size() == photos.size(), "one gain per photo");
    for (const double gain : gains) {
        TAVO_FUZZ_CHECK(std::isfinite(gain) && gain > 0, "gain finite and positive");
    }
    if (result.isNull()) {
        return;
    }
    QList<QSize> sizes;
    for (const QImage &photo : photos) {
        TAVO_FUZZ_CHECK(!photo.isNull(), "panorama with a null photo gave a canvas");
        sizes.append(photo.size());
    }
    const TavoStitchingPanorama::Canvas canvas = TavoStitchingPanorama::canvas(sizes, toFrame);
    TAVO_FUZZ_CHECK(canvas.valid, "panorama without a valid canvas gave one");
    TAVO_FUZZ_CHECK(result.width() == canvas.width && result.height() == canvas.height, "panorama canvas size");
    TAVO_FUZZ_CHECK(canvas.width * canvas.height <= TavoStitchingPanorama::canvasLimit(sizes), "canvas within the limit");
    TAVO_FUZZ_CHECK(result.format() == QImage::Format_ARGB32, "panorama canvas format");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hostcuda::setTotalMemory(deviceMemory);
    hostcuda::failAllocationsAbove(deviceMemory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    TavoFuzz::ByteReader in(data, size);
    const auto operation = Operation(in.byte() % 6);
    const DecodedImage source = decodeImage(in);
    const DecodedImage reference = decodeImage(in);
    const QTransform transform = decodeTransform(in, source.image.width(), source.image.height());
    const float centerWeight = float(in.value());
    const int recordKind = in.byte() % 4;

    const std::int64_t live = liveAllocations();
    const QPoint untouched(12345, -6789);
    switch (operation) {
    case Operation::WarpHostImage: {
        QPoint topLeft = untouched;
        const DeviceImage warped = TavoStitchingBlender::transformImage(source.image, transform, nullptr, topLeft);
        checkWarp(warped, topLeft, untouched, transform, source.image.width(), source.image.height());
        freeDeviceImage(warped);
        break;
    }
    case Operation::WarpDeviceImage: {
        // A real upload, or a record that holds no image: no buffer, no
        // size, or a buffer with a negative size.
        const QImage pixels = source.image.convertToFormat(QImage::Format_ARGB32);
        DeviceImage upload = allocDeviceImage(pixels.width(), pixels.height());
        if (upload.data) {
            for (int y = 0; y < pixels.height(); ++y) {
                // Row by row: the converted image may have padded rows.
                DeviceImage row = {pixels.width(), 1, upload.data + std::size_t(y) * std::size_t(pixels.width()) * 4};
                copyToDevice(row, pixels.constScanLine(y));
            }
        }
        DeviceImage record = upload;
        if (recordKind == 1) {
            record.data = nullptr;
        } else if (recordKind == 2) {
            record.width = -record.width;
        } else if (recordKind == 3) {
            record = {0, 0, nullptr};
        }
        QPoint topLeft = untouched;
        const DeviceImage warped = TavoStitchingBlender::transformImage(record, transform, nullptr, topLeft);
        const bool holds = record.width > 0 && record.height > 0 && record.data;
        checkWarp(warped, topLeft, untouched, transform, holds ? record.width : 0, holds ? record.height : 0);
        freeDeviceImage(warped);
        freeDeviceImage(upload);
        break;
    }
    case Operation::MultiBandBlend: {
        const QImage result =
            TavoStitchingBlender::multiBandBlend(source.image, reference.image, transform, nullptr, centerWeight);
        checkCanvas(result, transform, source.image, reference.image);
        break;
    }
    case Operation::GradientBlend: {
        const QImage result =
            TavoStitchingBlender::gradientBlend(source.image, reference.image, transform, nullptr, centerWeight);
        checkCanvas(result, transform, source.image, reference.image);
        break;
    }
    case Operation::MultiBandPanorama:
    case Operation::GradientPanorama: {
        const QList<QImage> photos{reference.image, source.image};
        const QList<QTransform> toFrame{QTransform(), transform};
        const auto blend = operation == Operation::MultiBandPanorama ? TavoStitchingPanorama::MultiBand
                                                                     : TavoStitchingPanorama::Gradient;
        checkPanorama(TavoStitchingPanorama::assemble(photos, toFrame, blend, centerWeight), photos, toFrame);
        break;
    }
    }
    TAVO_FUZZ_CHECK(liveAllocations() == live, "device buffers left allocated");
    return 0;
}
