// TavoStitchingPanorama: photos of a camera that turns about one point, on
// the canvas of a plane, a cylinder or a sphere.
#include "tavostitchingpanorama.h"

#include "device/tavostitchingdeviceowner.h"
#include "device/tavostitchingpyramids.h"
#include "geometry/panoramaseams.h"
#include "geometry/panoramasteps.h"
#include "geometry/projectionmap.h"
#include "geometry/tavostitchingcanvas.h"
#include "tavostitchingblend.h"
#include "tavostitchingdevice.h"

#include <QRect>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace Map = TavoStitchingProjectionMap;

namespace {

constexpr double pi = 3.14159265358979323846;

// A photo is projected this many canvas rows at a time, so that beside the
// photo's upload the device holds a band, not the whole projection.
constexpr int projectedBandRows = 256;

// The pixels of a working image that a multi-band join along the labels
// blends at once: 384 rows of 4000 columns, each with the working margin on
// both sides. For six 12-megapixel views with lens distortion 512 rows took a
// fifth less time than 256, but raised the run's peak from 556 to 588 MB,
// within 1 % of half of what cv::Stitcher needs; 384 rows raise it to 576 MB.
// Narrower photos take more rows a band, so that the margins and the
// launches of each band's many small levels weigh as little on them.
constexpr std::int64_t joinedBandPixels = std::int64_t(384 + 2 * TavoStitchingPyramids::workingMargin)
    * (4000 + 2 * TavoStitchingPyramids::workingMargin);

// Rows a band for joins of regions at most widest wide: at least the pair
// blends' 256, at most the canvas's height.
int joinedBandRows(int widest, int canvasHeight)
{
    const std::int64_t margins = 2 * TavoStitchingPyramids::workingMargin;
    const std::int64_t rows = joinedBandPixels / (std::int64_t(widest) + margins) - margins;
    return int(std::clamp<std::int64_t>(rows, TavoStitchingBandedBlend::maskedBandRows,
                                        std::max(canvasHeight, TavoStitchingBandedBlend::maskedBandRows)));
}

// The canvas pixels under box, taken outward; false beyond int coordinates.
bool pixelsUnder(const Map::Box &box, QRect &pixels)
{
    const double left = std::floor(box.left);
    const double top = std::floor(box.top);
    const double right = std::ceil(box.right);
    const double bottom = std::ceil(box.bottom);
    if (!(left >= INT_MIN && top >= INT_MIN && right < INT_MAX && bottom < INT_MAX && right - left < INT_MAX
          && bottom - top < INT_MAX)) {
        return false;
    }
    pixels = QRect(QPoint(int(left), int(top)), QPoint(int(right), int(bottom)));
    return true;
}

qint64 floorDivision(qint64 a, qint64 b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

CudaCamera kernelCamera(const TavoStitchingCamera &camera)
{
    CudaCamera seen;
    for (int i = 0; i < 9; ++i) {
        seen.rotation[i / 3][i % 3] = camera.rotation[std::size_t(i)];
    }
    seen.focalPx = camera.focalPx;
    seen.principalX = camera.principalX;
    seen.principalY = camera.principalY;
    seen.k1 = camera.k1;
    return seen;
}

// The photo projected onto the canvas pixels of region: an image of the
// region's size, transparent where the photo shows nothing. Null when memory
// runs out.
QImage projectedPhoto(const QImage &photo, const TavoStitchingCamera &camera,
                      const TavoStitchingProjection &projection, const QRect &region)
{
    const QImage source = TavoStitchingCanvas::packedArgb32(photo);
    if (source.isNull() || source.width() > Map::largestPhotoSide || source.height() > Map::largestPhotoSide
        || region.width() > INT_MAX / 2) {
        return QImage();
    }
    const int width = region.width();
    const int bandRows = std::min(region.height(), projectedBandRows);
    const std::uint64_t uploadBytes = std::uint64_t(source.width()) * std::uint64_t(source.height()) * 4;
    const std::uint64_t bandBytes = std::uint64_t(width) * std::uint64_t(bandRows) * 4;
    if (!operationCanHold(uploadBytes + bandBytes, std::uint64_t(width) * std::uint64_t(region.height()) * 4)) {
        return QImage();
    }
    QImage projected(region.size(), QImage::Format_ARGB32);
    const OwnedImage upload(source.width(), source.height());
    const OwnedImage band(width, bandRows);
    if (projected.isNull() || !band || !copyToDevice(upload.get(), source.constBits())) {
        return QImage();
    }
    const std::vector<double> columnValues = Map::columnTable(projection, region.left(), width);
    const OwnedTable columns(columnValues.data(), int(columnValues.size()));
    if (!columns) {
        return QImage();
    }
    const CudaCamera seen = kernelCamera(camera);
    for (int first = 0; first < region.height(); first += bandRows) {
        const int rowCount = std::min(bandRows, region.height() - first);
        const std::vector<double> rowValues = Map::rowTable(projection, region.top() + first, rowCount);
        const OwnedTable rows(rowValues.data(), int(rowValues.size()));
        const DeviceImage rowsOfBand = {width, rowCount, band.get().data};
        if (!rows) {
            return QImage();
        }
        projectCuda(rowsOfBand, upload.get(), columns.get(), rows.get(), seen);
        // Format_ARGB32 rows are packed: the band's rows land as they are.
        if (!copyFromDevice(projected.scanLine(first), rowsOfBand)) {
            return QImage();
        }
    }
    return projected;
}

} // namespace

TavoStitchingProjection TavoStitchingPanorama::fitProjection(const QList<QSize> &sizes,
                                                             const QList<TavoStitchingCamera> &cameras,
                                                             TavoStitchingProjection::Kind kind, double scalePx,
                                                             bool fullTurn)
{
    TavoStitchingProjection fitted;
    fitted.kind = kind;
    fitted.scalePx = scalePx;
    fitted.fullTurn = fullTurn;
    const TavoStitchingProjection invalid = fitted;
    if (sizes.size() != cameras.size() || sizes.isEmpty() || !Map::usableProjection(fitted)) {
        return invalid;
    }
    const double turn = std::round(2 * pi * scalePx);
    if (fullTurn) {
        if (!(turn >= 1 && turn <= INT_MAX)) {
            return invalid;
        }
        fitted.scalePx = turn / (2 * pi);
    }
    // The boxes with the centre at canvas (0, 0).
    Map::Box all = {HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (qsizetype k = 0; k < sizes.size(); ++k) {
        Map::Box box;
        if (sizes[k].isEmpty() || !Map::usableCamera(cameras[k])
            || !Map::photoBox(sizes[k], cameras[k], fitted, box)) {
            return invalid;
        }
        all = {std::min(all.left, box.left), std::min(all.top, box.top), std::max(all.right, box.right),
               std::max(all.bottom, box.bottom)};
    }
    const double fractionX = cameras[0].principalX - std::floor(cameras[0].principalX);
    const double fractionY = cameras[0].principalY - std::floor(cameras[0].principalY);
    fitted.centerY = fractionY - std::floor(fractionY + all.top);
    const double height = std::ceil(fitted.centerY + all.bottom) + 1;
    double width = turn;
    if (fullTurn) {
        fitted.centerX = fractionX + std::floor(turn / 2);
    } else {
        fitted.centerX = fractionX - std::floor(fractionX + all.left);
        width = std::ceil(fitted.centerX + all.right) + 1;
    }
    if (!(width <= INT_MAX && height <= INT_MAX && width * height <= double(canvasLimit(sizes)))) {
        return invalid;
    }
    fitted.width = int(width);
    fitted.height = int(height);
    return fitted;
}

QImage TavoStitchingPanorama::assemble(const QList<QImage> &photos, const QList<TavoStitchingCamera> &cameras,
                                       const TavoStitchingProjection &projection, Blend blend, float centerWeight,
                                       const Progress &progress)
{
    Options options;
    options.blend = blend;
    options.centerWeight = centerWeight;
    options.progress = progress;
    return assemble(photos, cameras, projection, options).picture;
}

TavoStitchingPanorama::Assembly TavoStitchingPanorama::assemble(const QList<QImage> &photos,
                                                                const QList<TavoStitchingCamera> &cameras,
                                                                const TavoStitchingProjection &projection,
                                                                const Options &options)
{
    return assemble(QList<QImage>(photos), cameras, projection, options);
}

TavoStitchingPanorama::Assembly TavoStitchingPanorama::assemble(QList<QImage> &&given,
                                                                const QList<TavoStitchingCamera> &cameras,
                                                                const TavoStitchingProjection &projection,
                                                                const Options &options)
{
    QList<QImage> photos = std::move(given);
    Assembly result;
    const int total = int(photos.size());
    if (cameras.size() != photos.size()) {
        result.reason = QStringLiteral("%1 photos but %2 cameras").arg(photos.size()).arg(cameras.size());
        return result;
    }
    if (!Map::usableProjection(projection) || projection.width < 1 || projection.height < 1) {
        result.reason = QStringLiteral("the projection is unusable");
        return result;
    }
    QList<QSize> sizes;
    for (int k = 0; k < total; ++k) {
        if (photos[k].isNull() || !Map::usableCamera(cameras[k])) {
            result.reason = photos[k].isNull() ? QStringLiteral("photo %1 is empty").arg(k)
                                               : QStringLiteral("the camera of photo %1 is unusable").arg(k);
            return result;
        }
        sizes.append(photos[k].size());
    }
    if (qint64(projection.width) * projection.height > canvasLimit(sizes)) {
        result.reason = QStringLiteral("the canvas of %1 x %2 is more than %3 pixels")
                            .arg(projection.width)
                            .arg(projection.height)
                            .arg(canvasLimit(sizes));
        return result;
    }
    const QSize pictureSize(projection.width, projection.height);
    const bool alongLabels =
        options.blend == MultiBand && (options.seam != Straight || !options.labels.isNull());
    if (alongLabels && !options.labels.isNull()) {
        result.reason = TavoStitchingPanoramaSeams::givenLabelsDefect(options, pictureSize, total);
        if (!result.reason.isEmpty()) {
            return result;
        }
    }
    // The canvas pixels that each photo covers. Rows off the canvas are left
    // out, and columns too except on a full turn, where a photo reaching
    // over an edge is placed once more a turn away. The canvas is then
    // widened on both sides by the widest photo, so that every photo that
    // reaches the picture is joined whole, with every photo it meets.
    const QRect canvasRect(0, 0, projection.width, projection.height);
    std::vector<QRect> regions(static_cast<std::size_t>(total));
    int margin = 0;
    for (int k = 0; k < total; ++k) {
        Map::Box box;
        QRect pixels;
        if (!Map::photoBox(sizes[k], cameras[k], projection, box) || !pixelsUnder(box, pixels)) {
            result.reason = QStringLiteral("photo %1 has no place on the canvas").arg(k);
            return result;
        }
        if (projection.fullTurn) {
            const QRect rows(QPoint(pixels.left(), 0), QPoint(pixels.right(), projection.height - 1));
            pixels &= rows;
            margin = std::max(margin, pixels.width());
        } else {
            pixels &= canvasRect;
        }
        regions[std::size_t(k)] = pixels;
    }
    int widestRegion = 1;
    for (const QRect &region : regions) {
        widestRegion = std::max(widestRegion, region.width());
    }
    const QString outOfMemory = QStringLiteral("memory ran out");
    const qint64 mosaicWidth = qint64(projection.width) + 2 * qint64(margin);
    if (mosaicWidth > INT_MAX || !hostCanHold(std::uint64_t(mosaicWidth) * std::uint64_t(projection.height) * 4)) {
        result.reason = outOfMemory;
        return result;
    }
    const qint64 turn = projection.width;
    // Where each photo lies on the widened canvas: the whole turns by which
    // it, moved, reaches it; without edges that meet, only its own place.
    const auto forEachPlace = [&](int k, const auto &take) {
        const QRect &region = regions[std::size_t(k)];
        qint64 firstTurn = 0;
        qint64 lastTurn = 0;
        if (projection.fullTurn) {
            firstTurn = -floorDivision(qint64(region.right()) + margin, turn);
            lastTurn = floorDivision(turn + margin - 1 - region.left(), turn);
        }
        for (qint64 shift = firstTurn; shift <= lastTurn; ++shift) {
            if (!take(QPoint(int(region.left() + margin + shift * turn), region.top()))) {
                return false;
            }
        }
        return true;
    };
    const auto pixelsOf = [&](int k) { return projectedPhoto(photos[k], cameras[k], projection, regions[std::size_t(k)]); };
    std::vector<TavoStitchingPanoramaSeams::Placement> placements;
    for (int k = 0; alongLabels && k < total; ++k) {
        if (!regions[std::size_t(k)].isEmpty()) {
            forEachPlace(k, [&](QPoint at) {
                placements.push_back({QImage(), QRect(at, regions[std::size_t(k)].size()), k});
                return true;
            });
        }
    }
    const QSize mosaicSize(int(mosaicWidth), projection.height);
    if (alongLabels) {
        // The seam finder reads every photo at once; the joins then take the
        // same projections, each let go once it is joined, as the photo is
        // once it is projected: a projection replaces its photo in memory.
        const auto projectAndLetGo = [&](int k) {
            QImage projected = pixelsOf(k);
            photos[k] = QImage();
            return projected;
        };
        result.labels = TavoStitchingPanoramaSeams::labelsToJoinAlong(placements, mosaicSize, margin, projection.width,
                                                                      options, projectAndLetGo, true, result.reason);
        if (result.labels.isNull()) {
            return result;
        }
    }
    QImage mosaic = TavoStitchingCanvas::transparentCanvas(mosaicSize);
    if (mosaic.isNull()) {
        result.reason = outOfMemory;
        result.labels = QImage();
        return result;
    }
    if (alongLabels) {
        // On a full turn the labels repeat beyond the picture's edges, so
        // that a photo placed a turn away is joined along the same seams.
        if (!TavoStitchingPanoramaSeams::joinAlongLabels(mosaic, placements, total,
                                                         {result.labels, margin, projection.fullTurn}, pixelsOf,
                                                         options.progress,
                                                         joinedBandRows(widestRegion, projection.height))) {
            result.reason = outOfMemory;
            result.labels = QImage();
            return result;
        }
    }
    for (int k = 0; !alongLabels && k < total; ++k) {
        if (!regions[std::size_t(k)].isEmpty()) {
            const QImage projected = pixelsOf(k);
            photos[k] = QImage();
            const bool joined = !projected.isNull() && forEachPlace(k, [&](QPoint at) {
                const QTransform toMosaic = QTransform::fromTranslate(at.x(), at.y());
                return TavoStitchingPanoramaSteps::joinPhoto(mosaic, projected, toMosaic, options.blend,
                                                             options.centerWeight);
            });
            if (!joined) {
                result.reason = outOfMemory;
                return result;
            }
        }
        if (options.progress) {
            options.progress(k + 1, total);
        }
    }
    result.picture = margin == 0
        ? mosaic
        : TavoStitchingCanvas::copiedPart(mosaic, QRect(margin, 0, projection.width, projection.height));
    if (result.picture.isNull()) {
        result.reason = outOfMemory;
        result.labels = QImage();
    }
    return result;
}

namespace {

// The maps between every pair of photos through their cameras: photo pixel,
// world ray, the other camera's pixel.
TavoStitchingPanoramaSteps::PairMaps cameraPairMaps(const QList<TavoStitchingCamera> &cameras)
{
    return [cameras](int i, int j) -> TavoStitchingPanoramaSteps::PairMap {
        return [from = cameras[i], to = cameras[j]](QPointF point) {
            Map::Ray ray;
            QPointF at(std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN());
            if (Map::pixelToRay(from, point, ray)) {
                Map::rayToPixel(to, ray, at);
            }
            return at;
        };
    };
}

bool usableCameras(const QList<QImage> &photos, const QList<TavoStitchingCamera> &cameras)
{
    bool usable = cameras.size() == photos.size();
    for (const TavoStitchingCamera &camera : cameras) {
        usable = usable && Map::usableCamera(camera);
    }
    return usable;
}

} // namespace

QList<double> TavoStitchingPanorama::exposureGains(const QList<QImage> &photos,
                                                   const QList<TavoStitchingCamera> &cameras)
{
    if (!usableCameras(photos, cameras)) {
        return QList<double>(photos.size(), 1.0);
    }
    return TavoStitchingPanoramaSteps::jointGains(photos, cameraPairMaps(cameras));
}

QList<TavoStitchingPanorama::ChannelGains> TavoStitchingPanorama::exposureChannelGains(
    const QList<QImage> &photos, const QList<TavoStitchingCamera> &cameras)
{
    if (!usableCameras(photos, cameras)) {
        return QList<ChannelGains>(photos.size());
    }
    return TavoStitchingPanoramaSteps::jointChannelGains(photos, cameraPairMaps(cameras));
}

TavoStitchingPanorama::Gains TavoStitchingPanorama::exposureBothGains(const QList<QImage> &photos,
                                                                      const QList<TavoStitchingCamera> &cameras)
{
    if (!usableCameras(photos, cameras)) {
        return {QList<double>(photos.size(), 1.0), QList<ChannelGains>(photos.size())};
    }
    return TavoStitchingPanoramaSteps::jointBothGains(photos, cameraPairMaps(cameras));
}

bool TavoStitchingPanorama::mapToCanvas(const TavoStitchingCamera &camera, const TavoStitchingProjection &projection,
                                        QPointF point, QPointF &canvasPoint)
{
    Map::Ray ray;
    return Map::usableCamera(camera) && Map::usableProjection(projection) && Map::pixelToRay(camera, point, ray)
        && Map::rayToCanvas(projection, ray, Map::axisTheta(camera), canvasPoint);
}

bool TavoStitchingPanorama::mapToPhoto(const TavoStitchingCamera &camera, const TavoStitchingProjection &projection,
                                       QPointF canvasPoint, QPointF &point)
{
    return Map::usableCamera(camera) && Map::usableProjection(projection)
        && Map::rayToPixel(camera, Map::canvasToRay(projection, canvasPoint), point);
}
