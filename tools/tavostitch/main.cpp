// tavostitch: joins two overlapping photographs, or a panorama of more, from
// the command line, with the library's public operations and the
// registration component.
#include "deviceinfo.h"
#include "filenames.h"
#include "loading.h"
#include "messages.h"
#include "options.h"
#include "panorama.h"
#include "registering.h"
#include "report.h"
#include "scaling.h"
#include "seams.h"
#include "stitchsteps.h"
#include "writing.h"

#include <tavostitchingdevice.h>

#include <QCoreApplication>

#include <omp.h>

#include <csignal>

namespace {

// The pair at the picture's scale: the photos' sizes there, and the
// homography between them in the shrunk frames. The picture's frame is the
// shrunk reference's, so that the reference is placed, not resampled.
struct ScaledPair {
    double factor = 1.0;
    QSize source;
    QSize reference;
    Homography referenceScaling; // REFERENCE's pixels to its shrunk copy's
    Homography homography;       // the shrunk SOURCE's pixels to the shrunk REFERENCE's
};

ScaledPair pairAt(double factor, QSize source, QSize reference, const Homography &homography)
{
    ScaledPair pair;
    pair.factor = factor;
    pair.source = scaledSize(source, factor);
    pair.reference = scaledSize(reference, factor);
    pair.referenceScaling = pixelScaling(reference, pair.reference);
    pair.homography = pair.referenceScaling.after(homography).after(pixelScaling(pair.source, source));
    return pair;
}

// The pair at --scale, or at the largest scale below it whose canvas holds
// --max-megapixels. Fails when no scale is small enough.
bool choosePairScale(const Options &options, QSize source, QSize reference, const Homography &homography,
                     ScaledPair &pair, QString &error)
{
    const double factor = pictureScale(options.scale, options.maxMegapixels * 1e6, [&](double f) {
        const ScaledPair at = pairAt(f, source, reference, homography);
        const TavoStitchingCanvas::Layout layout =
            TavoStitchingCanvas::layout(at.source, at.reference, at.homography.toTransform());
        return layout.valid ? qint64(layout.width) * layout.height : qint64(-1);
    });
    if (factor <= 0.0) {
        error = QStringLiteral("--max-megapixels %1: no scale makes the canvas that small").arg(options.maxMegapixels);
        return false;
    }
    pair = pairAt(factor, source, reference, homography);
    return true;
}

// Shrinks the photos to the pair's scale, one at a time, each full-size
// photo let go once its copy is made.
bool shrinkPhotos(Photos &photos, const ScaledPair &pair, QString &error)
{
    photos.source = scaledPhoto(photos.source, pair.source);
    photos.reference = scaledPhoto(photos.reference, pair.reference);
    if (photos.source.isNull() || photos.reference.isNull()) {
        error = QStringLiteral("out of memory shrinking the photos to scale %1").arg(pair.factor);
        return false;
    }
    return true;
}

// Runs the stitch that options describe, filling report as it goes.
ExitStatus stitch(const Options &options, RunReport &report, QString &error)
{
    StepTimer steps(options.quiet);
    // A step that fails still counts the time it took.
    const auto failed = [&](double &stepMs) {
        stepMs = steps.lap();
        return Failure;
    };
    Homography homography = options.homography;
    const bool registering = !options.homographyGiven && options.homographyFile.isEmpty();
    if (!registering && !options.homographyGiven && !readHomographyFile(options.homographyFile, homography, error)) {
        return failed(report.timingsMs.load);
    }
    Homography truth;
    if (!options.truthFile.isEmpty() && !readHomographyFile(options.truthFile, truth, error)) {
        return failed(report.timingsMs.load);
    }
    QSaveFile output(options.outputPath);
    QSaveFile homographyOut(options.homographyOut);
    QSaveFile seamsOut(options.seams.savePath);
    if (!openForWriting(output, QStringLiteral("OUTPUT"), error)
        || (!options.homographyOut.isEmpty()
            && !openForWriting(homographyOut, QStringLiteral("--homography-out"), error))
        || (!options.seams.savePath.isEmpty() && !openForWriting(seamsOut, QStringLiteral("--save-seams"), error))) {
        return failed(report.timingsMs.load);
    }
    QList<PhotoHeader> headers = {{QStringLiteral("SOURCE"), options.sourcePath},
                                  {QStringLiteral("REFERENCE"), options.referencePath}};
    if (!readPhotoHeaders(headers, error)) {
        return failed(report.timingsMs.load);
    }
    // A homography given is checked, and tells the canvas at the picture's
    // scale, before anything is decoded; a registered one is not known
    // before, and the photos' area at --scale (at most --max-megapixels)
    // stands in for the canvas.
    const QString role = options.homographyGiven
                             ? QStringLiteral("-H")
                             : QStringLiteral("homography file %1").arg(quoted(options.homographyFile));
    TavoStitchingCanvas::Layout layout;
    ScaledPair pair;
    quint64 canvasPixels = scaledCanvasBound(totalArea(headers), options);
    if (!registering) {
        if (!placePhotos(headers[0].size, headers[1].size, homography, options.sourceName, options.referenceName,
                         layout, error)
            || !checkGivenHomography(homography, headers[0].size, role, error)
            || !choosePairScale(options, headers[0].size, headers[1].size, homography, pair, error)
            || !placePhotos(pair.source, pair.reference, pair.homography, options.sourceName, options.referenceName,
                            layout, error)
            || (options.crop == Crop::None
                && !checkFormatHolds(options.outputPath, options.encoding, QSize(layout.width, layout.height),
                                     error))) {
            return failed(report.timingsMs.load);
        }
        canvasPixels = quint64(layout.width) * quint64(layout.height);
    }
    QList<QImage> decoded;
    if (!checkRunMemory(headers, canvasPixels, error) || !decodePhotos(headers, decoded, error)) {
        return failed(report.timingsMs.load);
    }
    Photos photos{std::move(decoded[0]), std::move(decoded[1])};
    const QSize sourceSize = photos.source.size();
    const QSize referenceSize = photos.reference.size();
    report.timingsMs.load = steps.done(QStringLiteral("load: %1 %2, %3 %4")
                                           .arg(printable(options.sourceName), sizeText(sourceSize),
                                                printable(options.referenceName), sizeText(referenceSize)));
    QImage loadedSeams;
    if (!loadSeams(options.seams, steps, loadedSeams, error)) {
        return failed(report.timingsMs.load);
    }
    // A homography given by -H or --homography-file is used as it is: the
    // report's registration list then stays empty and its time 0.
    if (registering) {
        ReportRegistration evidence;
        bool registered = false;
        {
            // -q: what the feature library logs and its thread pool warns goes nowhere.
            const StreamCapture silencedOut(stdout, options.quiet);
            const StreamCapture silencedErr(stderr, options.quiet);
            registered =
                registerPhotos(photos, options, options.sourceName, options.referenceName, homography, evidence, error);
        }
        report.registration = {evidence};
        if (!registered || !choosePairScale(options, sourceSize, referenceSize, homography, pair, error)) {
            return failed(report.timingsMs.registration);
        }
        report.timingsMs.registration = steps.done(registrationLine(evidence));
        if (!options.truthFile.isEmpty() && !options.quiet) {
            printLine(stdout, QStringLiteral("sample: the homography found is %1 px from the exact one at worst "
                                             "(largest corner distance)")
                                  .arg(largestCornerDistance(homography, truth, sourceSize), 0, 'g', 3));
        }
    }
    if (pair.factor < 1.0) {
        if (!shrinkPhotos(photos, pair, error)) {
            return failed(report.timingsMs.scale);
        }
        report.timingsMs.scale = steps.done(QStringLiteral("scale: %1, the photos shrunk to %2 and %3")
                                                .arg(pair.factor, 0, 'g', 6)
                                                .arg(sizeText(pair.source), sizeText(pair.reference)));
    }

    // From the photos' sizes as blended, which the blend's own layout takes.
    if (!placePhotos(pair.source, pair.reference, pair.homography, options.sourceName, options.referenceName, layout,
                     error)
        || (options.crop == Crop::None
            && !checkFormatHolds(options.outputPath, options.encoding, QSize(layout.width, layout.height), error))
        || !checkSeams(options.seams, loadedSeams, QSize(layout.width, layout.height), options.crop, 2, error)) {
        return failed(report.timingsMs.blend);
    }
    ExposureGains gains;
    if (options.gain) {
        if (!evenExposure(photos, pair.homography, gains, error)) {
            return failed(report.timingsMs.gain);
        }
        report.timingsMs.gain = steps.done(QStringLiteral("gain: source %1 reference %2 after %3 measurement(s)%4")
                                               .arg(gains.source, 0, 'f', 6)
                                               .arg(gains.reference, 0, 'f', 6)
                                               .arg(gains.rounds)
                                               .arg(gains.settled ? QString() : QStringLiteral(", not yet settled")));
    }
    QImage stitched;
    QRect kept;
    QImage labels;
    // Along a label map the pair is a panorama of two, in REFERENCE's frame:
    // its canvas is the pair blend's.
    if (alongLabels(options.seams)) {
        const SeamJoin joined =
            assembleAlongLabels({photos.source, photos.reference}, {pair.homography.toTransform(), QTransform()},
                                options.seams, loadedSeams, options.crop, {});
        stitched = joined.picture;
        labels = joined.labels;
        if (stitched.isNull()) {
            error = !joined.misfit.isEmpty()
                        ? joined.misfit
                        : QStringLiteral("the multiband blend of a %1 canvas along seams produced no image: %2")
                              .arg(sizeText(QSize(layout.width, layout.height)), joined.reason);
            return failed(report.timingsMs.blend);
        }
    } else if (!blendPhotos(photos, pair.homography, options.gradient, options.centerWeight, layout, stitched,
                            error)) {
        return failed(report.timingsMs.blend);
    }
    photos = Photos();
    const QSize canvas = stitched.size();
    if (!framePicture(stitched, options, kept, error)) {
        return failed(report.timingsMs.blend);
    }
    report.timingsMs.blend =
        steps.done(QStringLiteral("warp and blend (%1): %2")
                       .arg(options.gradient ? QStringLiteral("gradient") : QStringLiteral("multiband"),
                            framedSizeText(canvas, kept.size(), options.crop)));

    // OUTPUT last: a run that fails leaves it as it was.
    if ((!options.homographyOut.isEmpty()
         && !writeBytes(homographyOut, QStringLiteral("--homography-out"), homography.toText(), error))
        || !saveSeams(options.seams, seamsOut, labels, kept, {options.sourcePath, options.referencePath}, steps, error)
        || !writePicture(output, stitched, options.encoding, error)) {
        return failed(report.timingsMs.save);
    }
    report.timingsMs.save =
        steps.done(QStringLiteral("save: %1, %2, %3")
                       .arg(printable(options.outputPath), QString::fromLatin1(options.encoding.format),
                            sizeText(stitched.size())));

    // Canvas pixel (i, j) shows the shrunk reference's point (x0 + i, y0 + j);
    // the picture starts at the kept part's corner.
    const Homography toPicture =
        pair.referenceScaling.shifted(-double(layout.x0) - kept.left(), -double(layout.y0) - kept.top());
    report.canvas = stitched.size();
    report.scale = pair.factor;
    report.images = {{options.sourceName, sourceSize, toPicture.after(homography), gains.source,
                      {gains.source, gains.source, gains.source}},
                     {options.referenceName, referenceSize, toPicture, gains.reference,
                      {gains.reference, gains.reference, gains.reference}}};
    return Success;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    collectQtWarnings();
    QCoreApplication::setApplicationName(QStringLiteral("tavostitch"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TAVOSTITCH_VERSION));

    // Under a file-size limit (ulimit -f) a write then fails with "File too
    // large" and is reported, instead of the signal ending the program.
    std::signal(SIGXFSZ, SIG_IGN);

    Options options;
    QString error;
    const ExitStatus parsed = parseOptions(commandLineArguments(argc, argv), options, error);
    if (parsed != Success) {
        return fail(parsed, error);
    }
    // The library reads the backend it must use at its first image operation.
    if (!options.device.isEmpty()) {
        qputenv("TAVO_DEVICE", options.device);
    }
    // The work team of the library takes OpenMP's count too.
    omp_set_num_threads(options.threads);
    if (options.gpuInfo) {
        return reportDeviceInfo();
    }
    // Opened first, so that a report that cannot be written stops the run
    // before any work, and so that a failure can still be reported.
    const QString reportRole = QStringLiteral("--report");
    QSaveFile reportFile(options.reportPath);
    if (!options.reportPath.isEmpty() && !openForWriting(reportFile, reportRole, error)) {
        return fail(Failure, error);
    }

    RunReport report;
    report.output = options.outputPath;
    // A backend that cannot run fails the run before any photo is read.
    error = deviceUnavailableReason();
    const ExitStatus status = !error.isEmpty()            ? Failure
                              : options.photoPaths.isEmpty() ? stitch(options, report, error)
                                                             : stitchPanorama(options, report, error);
    if (status != Success) {
        report.error = error;
        report.images.clear();
        fail(status, error);
    } else if (!options.quiet) {
        for (const QString &warning : qtWarnings()) {
            printLine(stderr, QStringLiteral("tavostitch: Qt: ") + warning);
        }
    }
    if (!options.reportPath.isEmpty() && !writeBytes(reportFile, reportRole, reportJson(report), error)) {
        return fail(Failure, error);
    }
    return status;
}
