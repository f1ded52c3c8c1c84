/*
 * Joins the photos of one run into a single picture and fills the run's report on the way. Control
 * runs in one sequence: open the outputs, load, plan, choose the scale, check the canvas, even out
 * exposure, blend, frame, save. A plan with the rotation model leaves that sequence after
 * registration and is finished by stitchWidePanorama; the rest serves the homography model. The
 * placement helper is run again for each scale tried, so canvas and photos stay in step. A step
 * that fails returns at once, and later steps rely on what earlier ones checked.
 */
#include "panorama.h"

#include "exposure.h"
#include "loading.h"
#include "registering.h"
#include "scaling.h"
#include "stitchsteps.h"
#include "widepanorama.h"
#include "seams.h"
#include "writing.h"

#include <tavostitchingpanorama.h>
#include <tavostitchingpanoramaplanner.h>

#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <utility>

namespace {

// The nine numbers are row by row: i = 5 goes to h[1][2], since 5 / 3 is 1 and 5 % 3 is 2.
Homography fromNumbers(const std::array<double, 9> &numbers)
{
    Homography homography;
    for (int i = 0; i < 9; ++i) {
        homography.h[i / 3][i % 3] = numbers[i];
    }
    return homography;
}

// The agreeing matches of the pairs that place the photos, and how far
// apart they lie under the homographies fitted to all of them: each pair's
// own residual (its features against its refined homography), pooled over
// the pairs, and the adjustment's, which measures the matches moved onto
// those homographies and so only how far the pairs disagree with each
// other (nothing at all where no pairs close a loop).
struct AgreeingMatches {
    int count = 0;
    double rmsPx = 0;
};

// Squared residuals are weighted by inliers before the root is taken, so a pair with many matches
// counts for more. With 100 matches at 0.3 px and 300 at 0.5 px the squares add up to 9 + 75 = 84,
// pooled 84 / 400 = 0.21; an adjustment of 0.2 px adds 0.04, and the root of 0.25 gives 0.5 px.
AgreeingMatches agreeingMatches(const TavoStitchingPanoramaPlan &plan)
{
    AgreeingMatches agreeing;
    double squares = 0;
    for (const TavoStitchingPanoramaPair &pair : plan.pairs) {
        const TavoStitchingRegistrationResult &r = pair.registration;
        // A pair can be accepted and still join photos that the plan left out; its matches place
        // nothing in the picture and are not counted.
        if (r.accepted && plan.placed.contains(pair.source) && plan.placed.contains(pair.reference)) {
            agreeing.count += r.inliers;
            squares += double(r.inliers) * r.rmsPx * r.rmsPx;
        }
    }
    // Without any agreeing match the division would be 0 / 0 and the figure NaN.
    const double pooled = agreeing.count > 0 ? squares / agreeing.count : 0.0;
    agreeing.rmsPx = std::sqrt(pooled + plan.adjustedRmsPx * plan.adjustedRmsPx);
    return agreeing;
}

// The photos placed at the picture's scale: their shrunk sizes, and each
// one's map from its shrunk pixels into the frame of the shrunk reference,
// which the picture takes.
struct ScaledPlacement {
    QList<QSize> sizes;
    Homography frameScaling; // the reference's pixels to its shrunk copy's
    QList<QTransform> toFrame;
};

// The homographies are fitted to full-size pixels, so they can't be used on shrunk photos as they
// are. Both sizes and toReference must be in the same order, one entry per photo; the lists
// returned keep that order.
ScaledPlacement placementAt(double factor, const QList<QSize> &sizes, const QList<Homography> &toReference,
                            QSize reference)
{
    ScaledPlacement placement;
    placement.frameScaling = pixelScaling(reference, scaledSize(reference, factor));
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        const QSize shrunk = scaledSize(sizes[i], factor);
        placement.sizes.append(shrunk);
        // Read from right to left: a shrunk photo's pixel goes to its full-size pixel, from there
        // to the full-size reference, and last to the shrunk reference. pixelScaling is taken from
        // the two sizes, not from factor, so the map fits the size the photo really gets.
        placement.toFrame.append(
            placement.frameScaling.after(toReference[i]).after(pixelScaling(shrunk, sizes[i])).toTransform());
    }
    return placement;
}

// The canvas of placement, refused beyond any canvas or beyond the
// library's limit.
bool checkCanvas(const ScaledPlacement &placement, TavoStitchingPanorama::Canvas &canvas, QString &error)
{
    // canvas is filled in also when the check then refuses it. The validity test has to come
    // before the area test, as the width and height of an invalid canvas say nothing.
    canvas = TavoStitchingPanorama::canvas(placement.sizes, placement.toFrame);
    if (!canvas.valid) {
        error = QStringLiteral("the photos reach beyond any canvas (a homography close to the horizon?)");
        return false;
    }
    // The limit follows the photos at the scale being checked: three of 4000 x 3000 have 36
    // million pixels together, so by the 8 times named in the message their canvas may have 288
    // million.
    const qint64 limit = TavoStitchingPanorama::canvasLimit(placement.sizes);
    if (canvas.width * canvas.height > limit) {
        error = QStringLiteral("the canvas would be %1 x %2 pixels, more than the %3 allowed (8 times the photos' "
                               "area together): a homography close to the horizon?")
                    .arg(canvas.width)
                    .arg(canvas.height)
                    .arg(limit);
        return false;
    }
    return true;
}

} // namespace

// The order of the steps matters: errors that can be found cheaply, such as a path that can't be
// written or too little memory, come before the long work of registering and blending. The report
// is filled step by step, so after a failure it still holds what was found until then.
ExitStatus stitchPanorama(const Options &options, RunReport &report, QString &error)
{
    StepTimer steps(options.quiet);
    // A step that fails still counts the time it took.
    const auto failed = [&](double &stepMs) {
        stepMs = steps.lap();
        return Failure;
    };
    // A QSaveFile leaves an existing file as it was until it is committed, so an early return from
    // here on does not damage an older OUTPUT.
    QSaveFile output(options.outputPath);
    QSaveFile seamsOut(options.seams.savePath);
    if (!openForWriting(output, QStringLiteral("OUTPUT"), error)
        || (!options.seams.savePath.isEmpty() && !openForWriting(seamsOut, QStringLiteral("--save-seams"), error))) {
        return failed(report.timingsMs.load);
    }
    // The paths are compared as text once made absolute and cleaned. \"a.jpg\" and \"./a.jpg\"
    // become equal and count as given twice; a symbolic link to a.jpg stays different, so the
    // message names both paths to show which file it repeats.
    for (const auto &[path, first] : options.duplicates) {
        const bool spelling = QDir::cleanPath(QFileInfo(path).absoluteFilePath())
                              == QDir::cleanPath(QFileInfo(first).absoluteFilePath());
        printLine(stderr, spelling
                              ? QStringLiteral("tavostitch: %1 is given more than once; used once").arg(quoted(path))
                              : QStringLiteral("tavostitch: %1 is the same file as %2; used once")
                                    .arg(quoted(path), quoted(first)));
    }

    const QStringList &paths = options.photoPaths;
    const int n = int(paths.size());
    // Headers are read first because the memory check needs the photos' sizes before any is
    // decoded. The || chain stops at the first failure, so nothing is decoded after a refused
    // check and error keeps that step's reason.
    QList<PhotoHeader> headers;
    for (const QString &path : paths) {
        headers.append({QStringLiteral("photo"), path});
    }
    QList<QImage> photos;
    // The canvas is not known before the photos are placed: their area at
    // --scale (at most --max-megapixels) stands in for it.
    if (!readPhotoHeaders(headers, error)
        || !checkRunMemory(headers, scaledCanvasBound(totalArea(headers), options), error)
        || !decodePhotos(headers, photos, error)) {
        return failed(report.timingsMs.load);
    }
    report.timingsMs.load = steps.done(QStringLiteral("load: %1").arg(photoCount(n)));
    QImage loadedSeams;
    if (!loadSeams(options.seams, steps, loadedSeams, error)) {
        return Failure;
    }

    const TavoStitchingRegistrationOptions registration = registrationOptions(options);
    // A copy, since options is const and the focal hints are known only now that the headers are
    // read.
    TavoStitchingPanoramaOptions wide = options.wide;
    wide.focalHintsPx = exifFocalHints(headers);
    // Declared outside the block, so that it outlives the captures and the progress line. These
    // must end before the left-out messages below are printed, as under -q the capture of standard
    // error would still be in place.
    TavoStitchingPanoramaPlan plan;
    {
        // -q: what the feature library logs and its thread pool warns goes nowhere.
        const StreamCapture silencedOut(stdout, options.quiet);
        const StreamCapture silencedErr(stderr, options.quiet);
        ProgressLine progress(options.quiet);
        plan = TavoStitchingPanoramaPlanner::plan(
            photos, paths, registration, wide, [&](TavoStitchingPanoramaPlanner::Stage stage, int done, int total) {
                progress.show(stage == TavoStitchingPanoramaPlanner::Detecting
                                  ? QStringLiteral("register: features of photo %1 of %2").arg(done).arg(total)
                                  : QStringLiteral("register: pair %1 of %2").arg(done).arg(total));
            });
    }
    // Counts the pairs that registration accepted and the plan did not drop afterwards. Refused
    // and dropped pairs are missing from the count but go to the report like the others, with
    // their reasons.
    int accepted = 0;
    for (const TavoStitchingPanoramaPair &pair : plan.pairs) {
        const TavoStitchingRegistrationResult &r = pair.registration;
        QString dropped;
        for (const TavoStitchingPanoramaDroppedPair &d : plan.droppedPairs) {
            // Source and reference are compared in their roles: a dropped pair 1 onto 0 does not
            // mark a pair 0 onto 1.
            if (d.source == pair.source && d.reference == pair.reference) {
                dropped = d.reason;
            }
        }
        report.registration.append({paths[pair.source], paths[pair.reference], r.matches, r.inliers, r.rmsPx,
                                    r.accepted, r.reason, dropped});
        accepted += r.accepted && dropped.isEmpty() ? 1 : 0;
    }
    // Each photo left out is named with its reason, also when none is left
    // to stitch: then the summary follows as the run's error.
    for (const TavoStitchingPanoramaLeftOut &left : plan.leftOut) {
        report.leftOut.append({paths[left.photo], left.reason});
        printLine(stderr, QStringLiteral("tavostitch: left out %1: %2").arg(quoted(paths[left.photo]), left.reason));
    }
    // Tested only after the pairs and the left-out photos are in the report, so a plan that failed
    // still leaves its evidence there.
    if (!plan.valid) {
        error = plan.reason;
        return failed(report.timingsMs.registration);
    }
    const bool rotation = plan.model == TavoStitchingPanoramaPlan::Rotation;
    // Used for the homography model's line only; the rotation model has figures of its own,
    // cameraMatches and cameraRmsPx.
    const AgreeingMatches agreeing = agreeingMatches(plan);
    report.timingsMs.registration = steps.done(
        rotation ? QStringLiteral("register: %1 of %2 pairs agree, %3 placed by their cameras, %4 matches %5 px rms")
                       .arg(accepted)
                       .arg(plan.pairs.size())
                       .arg(photoCount(int(plan.placed.size())))
                       .arg(plan.cameraMatches)
                       .arg(plan.cameraRmsPx, 0, 'f', 2)
                 : QStringLiteral("register: %1 of %2 pairs agree, %3 placed in the frame of %4, %5 matches %6 px rms")
                       .arg(accepted)
                       .arg(plan.pairs.size())
                       .arg(photoCount(int(plan.placed.size())), printable(paths[plan.reference]))
                       .arg(agreeing.count)
                       .arg(agreeing.rmsPx, 0, 'f', 2));
    if (!options.quiet) {
        printLine(stdout, modelLine(plan));
    }
    report.model = ReportModel{rotation ? QStringLiteral("rotation") : QStringLiteral("homography"),
                               plan.modelReason, plan.cameraMatches, plan.homographyRmsPx, plan.cameraRmsPx};
    // Hands over the open files, the decoded photos and the running timer, and its status becomes
    // the run's. Everything below can take it that plan.homographies place the photos.
    if (rotation) {
        return stitchWidePanorama(options, plan, photos, output, {loadedSeams, seamsOut}, steps, report, error);
    }

    // The three lists follow plan.placed, not paths. With photos 0, 2 and 3 placed, entry 1 is
    // photo 2, so its path is paths[plan.placed[1]]. The gains and the report below count the same
    // way.
    QList<QImage> placed;
    QList<QSize> sizes;
    QList<Homography> toReference;
    for (int k : std::as_const(plan.placed)) {
        placed.append(photos[k]);
        sizes.append(photos[k].size());
        toReference.append(fromNumbers(plan.homographies[k]));
    }
    // QImage shares its pixels between copies. Dropping this list frees the photos left out and
    // makes placed the holder of the others; otherwise shrinking them below would free no memory.
    photos.clear();
    // The reference has to be among the placed photos: indexOf gives -1 for one that isn't, which
    // is no valid index.
    const QSize referenceSize = sizes[plan.placed.indexOf(plan.reference)];
    TavoStitchingPanorama::Canvas canvas;
    // The canvas must pass at full size even when the picture is to be smaller, so a homography
    // close to the horizon is refused before scales are searched.
    if (!checkCanvas(placementAt(1.0, sizes, toReference, referenceSize), canvas, error)) {
        return failed(report.timingsMs.blend);
    }
    // The function passed in gives the canvas area in pixels at scale f, or -1 where there is no
    // valid canvas. The bound is in pixels too: 50 megapixels become 50000000, and 0 stays 0 for
    // no bound.
    const double factor = pictureScale(options.scale, options.maxMegapixels * 1e6, [&](double f) {
        const ScaledPlacement at = placementAt(f, sizes, toReference, referenceSize);
        const TavoStitchingPanorama::Canvas canvasAt = TavoStitchingPanorama::canvas(at.sizes, at.toFrame);
        return canvasAt.valid ? canvasAt.width * canvasAt.height : qint64(-1);
    });
    if (factor <= 0.0) {
        error = QStringLiteral("--max-megapixels %1: no scale makes the canvas that small").arg(options.maxMegapixels);
        return failed(report.timingsMs.scale);
    }
    const ScaledPlacement placement = placementAt(factor, sizes, toReference, referenceSize);
    // Checked again, as the limit shrinks with the photos; this call also replaces the full-size
    // canvas with the one used from here on.
    if (!checkCanvas(placement, canvas, error)) {
        return failed(report.timingsMs.blend);
    }
    if (factor < 1.0) {
        // One at a time, each full-size photo let go once its copy is made.
        for (qsizetype i = 0; i < placed.size(); ++i) {
            placed[i] = scaledPhoto(placed[i], placement.sizes[i]);
            // A null image is how a failed allocation shows; it has to be caught here, before the
            // gains and the blend read the photo.
            if (placed[i].isNull()) {
                error = QStringLiteral("out of memory shrinking the photos to scale %1").arg(factor);
                return failed(report.timingsMs.scale);
            }
        }
        report.timingsMs.scale = steps.done(
            QStringLiteral("scale: %1, %2 shrunk").arg(factor, 0, 'g', 6).arg(photoCount(int(placed.size()))));
    }
    const QList<QTransform> &toFrame = placement.toFrame;

    // With no crop the picture is the whole canvas, so whether the format can hold it is settled
    // before the blend. With a crop the size is known only once framePicture has set kept.
    if ((options.crop == Crop::None
         && !checkFormatHolds(options.outputPath, options.encoding, QSize(canvas.width, canvas.height), error))
        || !checkSeams(options.seams, loadedSeams, QSize(canvas.width, canvas.height), options.crop,
                       int(placed.size()), error)) {
        return failed(report.timingsMs.blend);
    }

    // One gain per photo evens out exposure only: a photo of another white
    // balance would keep it, and its seams show. The channels' own gains are
    // applied; the one figure stays the report's gain.
    QList<double> gains(placed.size(), 1.0);
    // Both lists have one entry per placed photo whether or not gains are measured, because the
    // report reads them by index at the end. Under --no-gain they keep the values set here.
    QList<TavoStitchingPanorama::ChannelGains> channelGains(placed.size());
    if (options.gain) {
        // Measured on the photos as they are now, shrunk or not, because toFrame starts from the
        // pixels of those copies.
        TavoStitchingPanorama::Gains measured = TavoStitchingPanorama::exposureBothGains(placed, toFrame);
        gains = std::move(measured.exposure);
        channelGains = std::move(measured.channels);
        QStringList placedPaths;
        for (int k : std::as_const(plan.placed)) {
            placedPaths << paths[k];
        }
        report.timingsMs.gain = steps.done(applyGains(placed, gains, channelGains, placedPaths));
    }

    QImage stitched;
    QImage labels;
    QString misfit;
    {
        ProgressLine progress(options.quiet);
        const auto shown = [&](int done, int total) {
            progress.show(QStringLiteral("blend: photo %1 of %2").arg(done).arg(total));
        };
        // Only the branch along labels can set labels and misfit. After the other one labels is
        // null and misfit empty, and a missing picture is then put down to memory.
        if (alongLabels(options.seams)) {
            const SeamJoin joined = assembleAlongLabels(placed, toFrame, options.seams, loadedSeams, options.crop, shown);
            stitched = joined.picture;
            labels = joined.labels;
            misfit = joined.misfit;
        } else {
            stitched = TavoStitchingPanorama::assemble(
                placed, toFrame, options.gradient ? TavoStitchingPanorama::Gradient : TavoStitchingPanorama::MultiBand,
                float(options.centerWeight), shown);
        }
    }
    // The misfit is tested first, as it gives the real reason; the message about memory below is
    // only the likely one.
    if (stitched.isNull() && !misfit.isEmpty()) {
        error = misfit;
        return failed(report.timingsMs.blend);
    }
    if (stitched.isNull()) {
        error = QStringLiteral("the %1 blend produced no image (out of memory for a %2 x %3 canvas?)")
                    .arg(options.gradient ? QStringLiteral("gradient") : QStringLiteral("multiband"))
                    .arg(canvas.width)
                    .arg(canvas.height);
        return failed(report.timingsMs.blend);
    }
    QRect kept;
    // After this call stitched is the framed picture and kept its place in the canvas, while
    // canvas still has the size before cropping, which the summary line names as well.
    if (!framePicture(stitched, options, kept, error)) {
        return failed(report.timingsMs.blend);
    }
    report.timingsMs.blend =
        steps.done(QStringLiteral("warp and blend (%1): %2 of %3")
                       .arg(options.gradient ? QStringLiteral("gradient") : QStringLiteral("multiband"),
                            photoCount(int(placed.size())),
                            framedSizeText(QSize(int(canvas.width), int(canvas.height)), kept.size(),
                                           options.crop)));

    QStringList placedPaths;
    for (const int k : std::as_const(plan.placed)) {
        placedPaths << paths[k];
    }
    // Comes before the picture is written: when the seams can't be saved, the run ends with OUTPUT
    // not written.
    if (!saveSeams(options.seams, seamsOut, labels, kept, placedPaths, steps, error)) {
        return Failure;
    }
    if (!writePicture(output, stitched, options.encoding, error)) {
        return failed(report.timingsMs.save);
    }
    report.timingsMs.save =
        steps.done(QStringLiteral("save: %1, %2, %3")
                       .arg(printable(options.outputPath), QString::fromLatin1(options.encoding.format),
                            sizeText(stitched.size())));

    // Canvas pixel (i, j) shows the shrunk frame's point (x0 + i, y0 + j);
    // the picture starts at the kept part's corner.
    const Homography toPicture =
        placement.frameScaling.shifted(-double(canvas.x0) - kept.left(), -double(canvas.y0) - kept.top());
    report.canvas = stitched.size();
    report.scale = factor;
    // The homographies reported start from full-size pixels, as sizes[i] does, even when shrunk
    // copies were blended. With x0 = -120 and kept.left() = 15 the shift is 120 - 15 = 105: the
    // frame's column -105 is column 0 of the picture.
    for (qsizetype i = 0; i < plan.placed.size(); ++i) {
        const TavoStitchingPanorama::ChannelGains &applied = channelGains[i];
        report.images.append({paths[plan.placed[i]], sizes[i], toPicture.after(toReference[i]), gains[i],
                              {applied.red, applied.green, applied.blue}});
    }
    return Success;
}
