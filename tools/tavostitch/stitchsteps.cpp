/*
 * Takes two decoded photos to a stitched picture and then to the image that is written. The source
 * is placed first, which gives the layout and rejects unusable homographies; exposure may then be
 * evened in place, and the blend reads the photos as they are at that point. Framing crops the
 * picture and fills its transparency where needed. Steps that can fail return false with a line in
 * error for the user.
 */
#include "stitchsteps.h"

#include "cropping.h"
#include "messages.h"

#include <tavostitchingblender.h>
#include <tavostitchingdevice.h>
#include <tavostitchingpanorama.h>

#include <QPointF>

#include <algorithm>
#include <climits>
#include <cmath>

bool placePhotos(QSize source, QSize reference, const Homography &homography, const QString &sourcePath,
                 const QString &referencePath, TavoStitchingCanvas::Layout &layout, QString &error)
{
    // The projective weight is affine in (x, y), so positive at the four
    // corners means positive over the whole photograph.
    const double width = source.width();
    const double height = source.height();
    for (const QPointF corner : {QPointF(0, 0), QPointF(width, 0), QPointF(width, height), QPointF(0, height)}) {
        // The negated comparison also refuses a weight that is not a number, which a plain test
        // for <= 0 would let through.
        if (!(homography.weightAt(corner) > 0.0)) {
            error = QStringLiteral("the homography sends part of SOURCE %1 to infinity (corner %2, %3)")
                        .arg(quoted(sourcePath))
                        .arg(corner.x())
                        .arg(corner.y());
            return false;
        }
    }
    // The layout is stored before it is tested, so after a false result it may be invalid or have
    // no overlap and must not be used.
    layout = TavoStitchingCanvas::layout(source, reference, homography.toTransform());
    if (!layout.valid) {
        error = QStringLiteral("SOURCE %1 under the homography reaches beyond %2 pixels; no canvas can hold it")
                    .arg(quoted(sourcePath))
                    .arg(INT_MAX);
        return false;
    }
    if (layout.overlap.isEmpty()) {
        error = QStringLiteral("SOURCE %1 and REFERENCE %2 do not overlap under the homography")
                    .arg(quoted(sourcePath), quoted(referencePath));
        return false;
    }
    return true;
}

bool evenExposure(Photos &photos, const Homography &homography, ExposureGains &gains, QString &error)
{
    if (!measureExposureGains(photos.source, photos.reference, homography.toTransform(), gains, error)) {
        error = QStringLiteral("the exposure gains: ") + error;
        return false;
    }
    // Both gains are measured before either photo changes, and the pixels are then altered in
    // place; a second call would measure photos already evened.
    TavoStitchingPanorama::applyExposureGain(photos.source, gains.source);
    TavoStitchingPanorama::applyExposureGain(photos.reference, gains.reference);
    return true;
}

bool blendPhotos(const Photos &photos, const Homography &homography, bool gradient, double centerWeight,
                 const TavoStitchingCanvas::Layout &layout, QImage &stitched, QString &error)
{
    // Not read by the library; handed on as the homography for completeness.
    float matrix[3][3];
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            matrix[row][column] = float(homography.h[row][column]);
        }
    }
    const QTransform transform = homography.toTransform();
    stitched = gradient
                   ? TavoStitchingBlender::gradientBlend(photos.source, photos.reference, transform, matrix,
                                                         float(centerWeight))
                   : TavoStitchingBlender::multiBandBlend(photos.source, photos.reference, transform, matrix, 0.0f);
    if (stitched.isNull()) {
        const QString method = gradient ? QStringLiteral("gradient") : QStringLiteral("multiband");
        // A null image does not tell why the blend failed, so the library's last memory refusal is
        // asked for; a request of 0 bytes means there is none to report.
        const DeviceMemoryRefusal refusal = lastDeviceMemoryRefusal();
        if (refusal.requestedBytes != 0) {
            // The figures are those of the step that was refused, not of the whole blend.
            error = QStringLiteral("the %1 blend of a %2 canvas ran out of %3 memory: one of its steps needed %4 MB, "
                                   "%5 MB were free")
                        .arg(method, sizeText(QSize(layout.width, layout.height)),
                             refusal.hostMemory ? QStringLiteral("host") : QStringLiteral("CUDA device"))
                        .arg(mebibytesNeeded(refusal.requestedBytes))
                        .arg(mebibytesFree(refusal.availableBytes));
        } else {
            error = QStringLiteral("the %1 blend of a %2 canvas produced no image")
                        .arg(method, sizeText(QSize(layout.width, layout.height)));
        }
        return false;
    }
    return true;
}

quint64 scaledCanvasBound(quint64 area, const Options &options)
{
    // The scale shortens both sides, so it counts twice: 24,000,000 pixels at scale 0.5 give
    // 6,000,000, and a limit of 4 megapixels lowers that to 4,000,000. Rounding up keeps a
    // fraction of a pixel from being lost.
    const double scaled = std::ceil(double(area) * options.scale * options.scale);
    return quint64(options.maxMegapixels > 0.0 ? std::min(scaled, std::ceil(options.maxMegapixels * 1e6)) : scaled);
}

bool framePicture(QImage &picture, const Options &options, QRect &kept, QString &error)
{
    kept = cropRect(picture, options.crop);
    if (kept.isEmpty()) {
        error = options.crop == Crop::Inner
                    ? QStringLiteral("no pixel of the %1 canvas is covered wholly by a photo: --crop inner keeps "
                                     "nothing")
                          .arg(sizeText(picture.size()))
                    : QStringLiteral("no pixel of the %1 canvas is covered by a photo").arg(sizeText(picture.size()));
        return false;
    }
    // The format has to hold the part kept, not the canvas, so this check follows the crop; it
    // comes before the picture is cut, so a refusal leaves the picture as it was.
    if (!checkFormatHolds(options.outputPath, options.encoding, kept.size(), error)) {
        return false;
    }
    picture = croppedPicture(std::move(picture), kept);
    // A given background is laid under the picture even where the format keeps alpha. Without one,
    // a format with alpha keeps the transparency and any other gets black.
    if (options.background.isValid() || !formatKeepsAlpha(options.encoding.format)) {
        flattenOnto(picture, options.background.isValid() ? options.background : QColor(Qt::black));
    }
    return true;
}

QString framedSizeText(QSize canvas, QSize kept, Crop crop)
{
    if (crop == Crop::None) {
        return sizeText(canvas);
    }
    // The text tells only inner apart, so a crop other than None or Inner reads as covered.
    return QStringLiteral("%1 canvas, %2 part %3")
        .arg(sizeText(canvas), crop == Crop::Inner ? QStringLiteral("inner") : QStringLiteral("covered"),
             sizeText(kept));
}
