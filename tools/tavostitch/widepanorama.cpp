/*
 * Turns a plan for photos taken by a turning camera into the written picture and its report. The
 * planning side reads the start of each photo's file for a focal length, and puts the chosen model
 * into one line of text. The joining side fits a canvas, shrinks the photos if asked, evens their
 * exposure, blends, frames and saves them, and each step uses what the one before it left.
 * Full-size sizes and cameras are kept beside the shrunk ones, because the canvas fit and the
 * report need the former and the blend the latter.
 */
#include "widepanorama.h"

#include "exposure.h"
#include "filenames.h"
#include "scaling.h"
#include "seams.h"
#include "stitchsteps.h"
#include "writing.h"

#include <tavostitchingpanorama.h>

#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <utility>

namespace {

// An APP1 segment holds at most 64 KiB, and the segments before it are few
// and short.
constexpr qint64 exifBytes = 128 * 1024;

const char *projectionName(TavoStitchingProjection::Kind kind)
{
    // There is no default case, so that a compiler can warn when Kind gains a value. The return
    // after the switch serves Spherical and gives the function a result on every path.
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
    // Rounds to whole degrees, halves away from zero: 150.6 gives 151°. The sign is given by its
    // code point, so it does not depend on the encoding of this source.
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
    // Sums start from zero. Indexing rotation as 3 * k + i, not 3 * i + k, is what transposes it:
    // for i = 0, k = 1 it reads element 3, the start of the second row.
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
    // A homography is fixed only up to a factor, so it is scaled to end in 1. The divisor is the Z
    // of the world ray through pixel (0, 0), which must not be zero.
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
        // A file that does not open is no error here: its reason is dropped and empty bytes go on,
        // so that the result keeps one entry per header, in the same order.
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
    // The texts go in through one arg call, which fills all places in a single pass, so a percent
    // sign in modelReason is not taken for a place.
    return QStringLiteral("model: rotation, %1, %2 x %3 (%4)")
        .arg(QString::fromLatin1(projectionName(plan.projection)), degrees(plan.spanAcrossDeg),
             degrees(plan.spanDownDeg), plan.modelReason);
}

// The indexes in plan.placed and plan.reference must be valid for photos, plan.cameras and
// options.photoPaths. The caller's photos are emptied, on failure too.
ExitStatus stitchWidePanorama(const Options &options, const TavoStitchingPanoramaPlan &plan, QList<QImage> &photos,
                              QSaveFile &output, WideSeams seams, StepTimer &steps, RunReport &report,
                              QString &error)
{
    // A step that fails still counts the time it took.
    const auto failed = [&](double &stepMs) {
        stepMs = steps.lap();
        return Failure;
    };
    const QStringList &paths = options.photoPaths;
    QList<QImage> placed;
    QList<QSize> sizes;
    QList<TavoStitchingCamera> cameras;
    QStringList placedPaths;
    // From here on the lists share a compact index: with placed = {0, 2, 3}, photo 2 sits at index
    // 1. plan.placed[i] leads back to the plan's own index.
    for (int k : plan.placed) {
        placed.append(photos[k]);
        sizes.append(photos[k].size());
        cameras.append(plan.cameras[k]);
        placedPaths.append(paths[k]);
    }
    // Drops the caller's references to the images, so that shrinking or handing over a photo can
    // really free its pixels.
    photos.clear();

    // At --scale 1 the photos keep their resolution at the canvas's centre.
    const double focal = plan.cameras[plan.reference].focalPx;
    const QString kind = QString::fromLatin1(projectionName(plan.projection));
    // Fits with the full-size sizes and cameras at every factor, so neither list may change below;
    // the shrunk cameras go into a copy.
    const auto projectionAt = [&](double factor) {
        return TavoStitchingPanorama::fitProjection(sizes, cameras, plan.projection, focal * factor, plan.fullTurn);
    };
    if (projectionAt(options.scale).width <= 0) {
        error = QStringLiteral("no %1 canvas at %2 px per radian holds the photos: part of a photo has no place "
                               "on it, or it would exceed 8 times the photos' area together")
                    .arg(kind)
                    .arg(focal * options.scale, 0, 'f', 1);
        return failed(report.timingsMs.blend);
    }
    const double factor = pictureScale(options.scale, options.maxMegapixels * 1e6, [&](double f) {
        const TavoStitchingProjection at = projectionAt(f);
        // Widened before multiplying: 60000 x 50000 is 3,000,000,000 pixels, more than an int
        // holds. A factor without a canvas counts as -1.
        return at.width > 0 ? qint64(at.width) * at.height : qint64(-1);
    });
    if (factor <= 0.0) {
        error = QStringLiteral("--max-megapixels %1: no scale makes the canvas that small").arg(options.maxMegapixels);
        return failed(report.timingsMs.scale);
    }
    const TavoStitchingProjection projection = projectionAt(factor);
    const QSize canvas(projection.width, projection.height);
    // With cropping the picture's size is not known yet, so the format's limit is tested on the
    // canvas only when nothing is cut.
    if (projection.width <= 0
        || (options.crop == Crop::None && !checkFormatHolds(options.outputPath, options.encoding, canvas, error))
        || !checkSeams(options.seams, seams.loaded, canvas, options.crop, int(placed.size()), error)) {
        return failed(report.timingsMs.blend);
    }

    // Shrunk photos are drawn through cameras shrunk with them: the focal by
    // the width's ratio (the height's differs by half a pixel at most) and
    // the principal point at the copy's centre.
    QList<TavoStitchingCamera> drawn = cameras;
    // At a factor of 1 or more the photos stay as they are and only the projection's scale
    // differs.
    if (factor < 1.0) {
        for (qsizetype i = 0; i < placed.size(); ++i) {
            const QSize shrunk = scaledSize(sizes[i], factor);
            placed[i] = scaledPhoto(placed[i], shrunk);
            if (placed[i].isNull()) {
                error = QStringLiteral("out of memory shrinking the photos to scale %1").arg(factor);
                return failed(report.timingsMs.scale);
            }
            // For a photo 4000 pixels wide shrunk to 1200, a focal of 3000 becomes 900 and
            // principalX 599.5, midway between pixels 0 and 1199.
            drawn[i].focalPx *= double(shrunk.width()) / sizes[i].width();
            drawn[i].principalX = (shrunk.width() - 1) / 2.0;
            drawn[i].principalY = (shrunk.height() - 1) / 2.0;
        }
        report.timingsMs.scale = steps.done(
            QStringLiteral("scale: %1, %2 shrunk").arg(factor, 0, 'g', 6).arg(photoCount(int(placed.size()))));
    }

    // As for a panorama of homographies: each channel's gain applied.
    QList<double> gains(placed.size(), 1.0);
    // Without the gain option these defaults and the gains of 1.0 are what the report shows.
    QList<TavoStitchingPanorama::ChannelGains> channelGains(placed.size());
    if (options.gain) {
        // Measured on the photos as they now are, so it takes the cameras shrunk with them.
        TavoStitchingPanorama::Gains measured = TavoStitchingPanorama::exposureBothGains(placed, drawn);
        gains = std::move(measured.exposure);
        channelGains = std::move(measured.channels);
        report.timingsMs.gain = steps.done(applyGains(placed, gains, channelGains, placedPaths));
    }

    const QString blendName = options.gradient ? QStringLiteral("gradient") : QStringLiteral("multiband");
    TavoStitchingPanorama::Assembly joined;
    QString misfit;
    {
        ProgressLine progress(options.quiet);
        // misfit is read after the assembly, so it is declared outside this block.
        TavoStitchingPanorama::Options assembly = seamJoinOptions(options.seams, seams.loaded, options.crop, misfit);
        assembly.blend = options.gradient ? TavoStitchingPanorama::Gradient : TavoStitchingPanorama::MultiBand;
        assembly.centerWeight = float(options.centerWeight);
        // The gradient blend takes straight seams whatever options.seams asks for.
        assembly.seam = options.gradient ? TavoStitchingPanorama::Straight : options.seams.seam;
        assembly.progress = [&](int done, int total) {
            progress.show(QStringLiteral("blend: photo %1 of %2").arg(done).arg(total));
        };
        // Handed over: each photo's memory is let go once it is projected.
        joined = TavoStitchingPanorama::assemble(std::move(placed), drawn, projection, assembly);
    }
    // Moved out, so that framing it does not copy a picture still shared.
    QImage stitched = std::move(joined.picture);
    // A text in misfit wins over the assembly's own reason.
    if (stitched.isNull() && !misfit.isEmpty()) {
        error = misfit;
        return failed(report.timingsMs.blend);
    }
    if (stitched.isNull()) {
        error = QStringLiteral("the %1 blend of a %2 x %3 canvas produced no image: %4")
                    .arg(blendName)
                    .arg(canvas.width())
                    .arg(canvas.height())
                    .arg(joined.reason);
        return failed(report.timingsMs.blend);
    }
    QRect kept;
    if (!framePicture(stitched, options, kept, error)) {
        return failed(report.timingsMs.blend);
    }
    // Counted from sizes, since placed was moved into the assembly.
    report.timingsMs.blend = steps.done(QStringLiteral("warp and blend (%1): %2 on a %3 %4")
                                            .arg(blendName, photoCount(int(sizes.size())), kind,
                                                 framedSizeText(canvas, kept.size(), options.crop)));

    // Seams come first: if saving them fails, OUTPUT is not written.
    if (!saveSeams(options.seams, seams.file, joined.labels, kept, placedPaths, steps, error)
        || !writePicture(output, stitched, options.encoding, error)) {
        return failed(report.timingsMs.save);
    }
    report.timingsMs.save =
        steps.done(QStringLiteral("save: %1, %2, %3")
                       .arg(printable(options.outputPath), QString::fromLatin1(options.encoding.format),
                            sizeText(stitched.size())));

    // OUTPUT pixel (i, j) is canvas pixel (kept.left + i, kept.top + j). A
    // full turn cut narrower than the turn no longer meets itself.
    TavoStitchingProjection picture = projection;
    // With centerX 5000 and 200 columns cut at the left, the centre lies at 4800 in OUTPUT.
    picture.centerX -= kept.left();
    picture.centerY -= kept.top();
    picture.fullTurn = projection.fullTurn && kept.width() == projection.width;
    // The size after framing, not that of the fitted canvas.
    report.canvas = stitched.size();
    report.scale = factor;
    report.projection = ReportProjection{kind,           picture.scalePx,  picture.centerX, picture.centerY,
                                         plan.spanAcrossDeg, plan.spanDownDeg, picture.fullTurn};
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        const TavoStitchingPanorama::ChannelGains &applied = channelGains[i];
        ReportImage image{placedPaths[i], sizes[i], {}, gains[i], {applied.red, applied.green, applied.blue}};
        // One matrix can carry a photo's pixels only to a plane, not to a cylinder or sphere.
        // planeHomography does not read k1, so a camera where it is not 0 gets no matrix either.
        image.hasHomography = picture.kind == TavoStitchingProjection::Plane && cameras[i].k1 == 0;
        if (image.hasHomography) {
            // Takes the full-size camera, so the matrix maps the original photo's pixels; the
            // shrinking is already in picture.scalePx.
            image.toOutput = planeHomography(cameras[i], picture);
        }
        image.camera = cameras[i];
        // focalSources follows the plan's index, unlike the compact lists beside it.
        image.focalSource = plan.focalSources[plan.placed[i]];
        report.images.append(image);
    }
    return Success;
}
