#include "widepanorama.h"

#include "exposure.h"
#include "filenames.h"
#include "writing.h"

#include <tavostitchingpanorama.h>

#include <QFile>
#include <QFileInfo>

#include <cmath>

namespace {

// An APP1 segment holds at most 64 KiB, and the segments before it are few
// and short.
constexpr qint64 exifBytes = 128 * 1024;

const char *projectionName(TavoStitchingProjection::Kind kind)
{
    switch (kind) {
    case TavoStitchingProjection::Plane:
        return "plane";
    case TavoStitchingProjection::Cylindrical:
        return "cylindrical";
    case TavoStitchingProjection::Spherical:
        break;
    }
    return "spherical";
}

QString degrees(double value)
{
    return QString::number(std::lround(value)) + QChar(0x00b0);
}

// The camera's pixels to OUTPUT's pixels on a plane: K_out R^T K^-1, the
// world ray of a pixel carried to (x0 + s X / Z, y0 + s Y / Z).
Homography planeHomography(const TavoStitchingCamera &camera, const TavoStitchingProjection &projection)
{
    const double f = camera.focalPx;
    const double fromPixel[3][3] = {{1 / f, 0, -camera.principalX / f}, {0, 1 / f, -camera.principalY / f}, {0, 0, 1}};
    const double toOutput[3][3] = {
        {projection.scalePx, 0, projection.centerX}, {0, projection.scalePx, projection.centerY}, {0, 0, 1}};
    double ray[3][3] = {};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                ray[i][j] += camera.rotation[3 * k + i] * fromPixel[k][j];
            }
        }
    }
    Homography homography;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            homography.h[i][j] = 0;
            for (int k = 0; k < 3; ++k) {
                homography.h[i][j] += toOutput[i][k] * ray[k][j];
            }
        }
    }
    const double last = homography.h[2][2];
    for (auto &row : homography.h) {
        for (double &value : row) {
            value /= last;
        }
    }
    return homography;
}

} // namespace

QList<double> exifFocalHints(const QList<PhotoHeader> &headers)
{
    QList<double> hints;
    for (const PhotoHeader &header : headers) {
        QFile file;
        QString reason;
        const QByteArray start = openInput(header.path, file, reason) ? file.read(exifBytes) : QByteArray();
        hints.append(TavoStitchingPanoramaPlanner::exifFocalPx(start, header.size));
    }
    return hints;
}

QString modelLine(const TavoStitchingPanoramaPlan &plan)
{
    if (plan.model == TavoStitchingPanoramaPlan::Homography) {
        return QStringLiteral("model: homography (%1)").arg(plan.modelReason);
    }
    return QStringLiteral("model: rotation, %1, %2 x %3 (%4)")
        .arg(QString::fromLatin1(projectionName(plan.projection)), degrees(plan.spanAcrossDeg),
             degrees(plan.spanDownDeg), plan.modelReason);
}

ExitStatus stitchWidePanorama(const Options &options, const TavoStitchingPanoramaPlan &plan, QList<QImage> &photos,
                              QSaveFile &output, StepTimer &steps, RunReport &report, QString &error)
{
    const QStringList &paths = options.photoPaths;
    QList<QImage> placed;
    QList<QSize> sizes;
    QList<TavoStitchingCamera> cameras;
    QStringList placedPaths;
    for (int k : plan.placed) {
        placed.append(photos[k]);
        sizes.append(photos[k].size());
        cameras.append(plan.cameras[k]);
        placedPaths.append(paths[k]);
    }
    photos.clear();

    // The photos keep their resolution at the canvas's centre.
    const double scale = plan.cameras[plan.reference].focalPx;
    const TavoStitchingProjection projection =
        TavoStitchingPanorama::fitProjection(sizes, cameras, plan.projection, scale, plan.fullTurn);
    const QString kind = QString::fromLatin1(projectionName(plan.projection));
    if (projection.width <= 0) {
        error = QStringLiteral("no %1 canvas at %2 px per radian holds the photos: part of a photo has no place "
                               "on it, or it would exceed 8 times the photos' area together")
                    .arg(kind)
                    .arg(scale, 0, 'f', 1);
        return Failure;
    }
    const QSize canvas(projection.width, projection.height);
    if (!checkFormatHolds(options.outputPath, options.encoding, canvas, error)) {
        return Failure;
    }

    QList<double> gains(placed.size(), 1.0);
    if (options.gain) {
        gains = TavoStitchingPanorama::exposureGains(placed, cameras);
        report.timingsMs.gain = steps.done(applyGains(placed, gains, placedPaths));
    }

    const QString blendName = options.gradient ? QStringLiteral("gradient") : QStringLiteral("multiband");
    QImage stitched;
    {
        ProgressLine progress(options.quiet);
        stitched = TavoStitchingPanorama::assemble(
            placed, cameras, projection,
            options.gradient ? TavoStitchingPanorama::Gradient : TavoStitchingPanorama::MultiBand,
            float(options.centerWeight),
            [&](int done, int total) { progress.show(QStringLiteral("blend: photo %1 of %2").arg(done).arg(total)); });
    }
    if (stitched.isNull()) {
        error = QStringLiteral("the %1 blend produced no image (out of memory for a %2 x %3 canvas?)")
                    .arg(blendName)
                    .arg(canvas.width())
                    .arg(canvas.height());
        return Failure;
    }
    report.timingsMs.blend = steps.done(QStringLiteral("warp and blend (%1): %2 on a %3 canvas of %4")
                                            .arg(blendName, photoCount(int(placed.size())), kind,
                                                 sizeText(stitched.size())));

    if (!writePicture(output, stitched, options.encoding, error)) {
        return Failure;
    }
    report.timingsMs.save =
        steps.done(QStringLiteral("save: %1, %2, %3")
                       .arg(printable(options.outputPath), QString::fromLatin1(options.encoding.format),
                            sizeText(stitched.size())));

    report.canvas = stitched.size();
    report.projection = ReportProjection{kind,
                                         projection.scalePx,
                                         projection.centerX,
                                         projection.centerY,
                                         plan.spanAcrossDeg,
                                         plan.spanDownDeg,
                                         projection.fullTurn};
    for (qsizetype i = 0; i < placed.size(); ++i) {
        ReportImage image{placedPaths[i], sizes[i], {}, gains[i]};
        image.hasHomography = projection.kind == TavoStitchingProjection::Plane && cameras[i].k1 == 0;
        if (image.hasHomography) {
            image.toOutput = planeHomography(cameras[i], projection);
        }
        image.camera = cameras[i];
        image.focalSource = plan.focalSources[plan.placed[i]];
        report.images.append(image);
    }
    return Success;
}
