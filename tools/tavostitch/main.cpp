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
#include "seams.h"
#include "stitchsteps.h"
#include "writing.h"

#include <tavostitchingdevice.h>

#include <QCoreApplication>

#include <omp.h>

#include <csignal>

namespace {

// Runs the stitch that options describe, filling report as it goes.
ExitStatus stitch(const Options &options, RunReport &report, QString &error)
{
    Homography homography = options.homography;
    const bool registering = !options.homographyGiven && options.homographyFile.isEmpty();
    if (!registering && !options.homographyGiven && !readHomographyFile(options.homographyFile, homography, error)) {
        return Failure;
    }
    Homography truth;
    if (!options.truthFile.isEmpty() && !readHomographyFile(options.truthFile, truth, error)) {
        return Failure;
    }
    QSaveFile output(options.outputPath);
    QSaveFile homographyOut(options.homographyOut);
    QSaveFile seamsOut(options.seams.savePath);
    if (!openForWriting(output, QStringLiteral("OUTPUT"), error)
        || (!options.homographyOut.isEmpty()
            && !openForWriting(homographyOut, QStringLiteral("--homography-out"), error))
        || (!options.seams.savePath.isEmpty() && !openForWriting(seamsOut, QStringLiteral("--save-seams"), error))) {
        return Failure;
    }

    StepTimer steps(options.quiet);
    QList<PhotoHeader> headers = {{QStringLiteral("SOURCE"), options.sourcePath},
                                  {QStringLiteral("REFERENCE"), options.referencePath}};
    if (!readPhotoHeaders(headers, error)) {
        return Failure;
    }
    // A homography given is checked, and tells the canvas, before anything
    // is decoded; a registered one is not known before, and the photos'
    // area stands in for the canvas.
    const QString role = options.homographyGiven
                             ? QStringLiteral("-H")
                             : QStringLiteral("homography file %1").arg(quoted(options.homographyFile));
    TavoStitchingCanvas::Layout layout;
    quint64 canvasPixels = totalArea(headers);
    if (!registering) {
        if (!placePhotos(headers[0].size, headers[1].size, homography, options.sourcePath, options.referencePath,
                         layout, error)
            || !checkGivenHomography(homography, headers[0].size, role, error)
            || !checkFormatHolds(options.outputPath, options.encoding, QSize(layout.width, layout.height), error)) {
            return Failure;
        }
        canvasPixels = quint64(layout.width) * quint64(layout.height);
    }
    QList<QImage> decoded;
    if (!checkRunMemory(headers, canvasPixels, error) || !decodePhotos(headers, decoded, error)) {
        return Failure;
    }
    Photos photos{std::move(decoded[0]), std::move(decoded[1])};
    const QString sourceName =
        options.sample ? QStringLiteral("sample A.png") : printable(options.sourcePath);
    const QString referenceName =
        options.sample ? QStringLiteral("sample B.png") : printable(options.referencePath);
    report.timingsMs.load = steps.done(
        QStringLiteral("load: %1 %2, %3 %4")
            .arg(sourceName, sizeText(photos.source.size()), referenceName, sizeText(photos.reference.size())));
    QImage loadedSeams;
    if (!loadSeams(options.seams, steps, loadedSeams, error)) {
        return Failure;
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
            registered = registerPhotos(photos, options.sourcePath, options.referencePath, options.threads,
                                        homography, evidence, error);
        }
        report.registration = {evidence};
        if (!registered) {
            return Failure;
        }
        report.timingsMs.registration = steps.done(registrationLine(evidence));
        if (!options.truthFile.isEmpty() && !options.quiet) {
            printLine(stdout, QStringLiteral("sample: the homography found is %1 px from the exact one at worst "
                                             "(largest corner distance)")
                                  .arg(largestCornerDistance(homography, truth, photos.source.size()), 0, 'g', 3));
        }
    }

    // From the decoded sizes, which the blend's own layout takes.
    if (!placePhotos(photos.source.size(), photos.reference.size(), homography, options.sourcePath,
                     options.referencePath, layout, error)
        || !checkFormatHolds(options.outputPath, options.encoding, QSize(layout.width, layout.height), error)
        || !checkSeams(options.seams, loadedSeams, QSize(layout.width, layout.height), 2, error)) {
        return Failure;
    }
    ExposureGains gains;
    if (options.gain) {
        if (!evenExposure(photos, homography, gains, error)) {
            return Failure;
        }
        report.timingsMs.gain = steps.done(QStringLiteral("gain: source %1 reference %2 after %3 measurement(s)%4")
                                               .arg(gains.source, 0, 'f', 6)
                                               .arg(gains.reference, 0, 'f', 6)
                                               .arg(gains.rounds)
                                               .arg(gains.settled ? QString() : QStringLiteral(", not yet settled")));
    }
    QImage stitched;
    QImage labels;
    // Along a label map the pair is a panorama of two, in REFERENCE's frame:
    // its canvas is the pair blend's.
    if (alongLabels(options.seams)) {
        QString reason;
        if (!assembleAlongLabels({photos.source, photos.reference}, {homography.toTransform(), QTransform()},
                                 options.seams, loadedSeams, {}, stitched, labels, reason)) {
            error = QStringLiteral("the multiband blend of a %1 canvas along seams produced no image: %2")
                        .arg(sizeText(QSize(layout.width, layout.height)), reason);
            return Failure;
        }
    } else if (!blendPhotos(photos, homography, options.gradient, options.centerWeight, layout, stitched, error)) {
        return Failure;
    }
    report.timingsMs.blend =
        steps.done(QStringLiteral("warp and blend (%1): %2")
                       .arg(options.gradient ? QStringLiteral("gradient") : QStringLiteral("multiband"),
                            sizeText(stitched.size())));

    // OUTPUT last: a run that fails leaves it as it was.
    if ((!options.homographyOut.isEmpty()
         && !writeBytes(homographyOut, QStringLiteral("--homography-out"), homography.toText(), error))
        || !saveSeams(options.seams, seamsOut, labels, {options.sourcePath, options.referencePath}, steps, error)
        || !writePicture(output, stitched, options.encoding, error)) {
        return Failure;
    }
    report.timingsMs.save =
        steps.done(QStringLiteral("save: %1, %2, %3")
                       .arg(printable(options.outputPath), QString::fromLatin1(options.encoding.format),
                            sizeText(stitched.size())));

    // Canvas pixel (i, j) shows reference point (x0 + i, y0 + j).
    const Homography offset = Homography().shifted(-layout.x0, -layout.y0);
    report.canvas = stitched.size();
    report.images = {{options.sourcePath, photos.source.size(), homography.shifted(-layout.x0, -layout.y0),
                      gains.source},
                     {options.referencePath, photos.reference.size(), offset, gains.reference}};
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
