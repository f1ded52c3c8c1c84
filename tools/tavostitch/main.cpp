// tavostitch: joins two overlapping photographs from the command line, with
// the library's public operations only.
#include "deviceinfo.h"
#include "loading.h"
#include "messages.h"
#include "options.h"
#include "stitchsteps.h"
#include "writing.h"

#include <QCoreApplication>
#include <QDir>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    collectQtWarnings();
    QCoreApplication::setApplicationName(QStringLiteral("tavostitch"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TAVOSTITCH_VERSION));

    Options options;
    QString error;
    const ExitStatus status = parseOptions(QCoreApplication::arguments(), options, error);
    if (status != Success) {
        return fail(status, error);
    }
    if (options.gpuInfo) {
        return reportDeviceInfo();
    }
    Homography homography = options.homography;
    if (!options.homographyGiven && !readHomographyFile(options.homographyFile, homography, error)) {
        return fail(Failure, error);
    }
    QSaveFile output(options.outputPath);
    if (!openOutput(output, error)) {
        return fail(Failure, error);
    }

    StepTimer steps(options.quiet);
    Photos photos;
    if (!loadPhotos(options.sourcePath, options.referencePath, photos, error)) {
        return fail(Failure, error);
    }
    const QString sourceName =
        options.sample ? QStringLiteral("sample A.png") : QDir::toNativeSeparators(options.sourcePath);
    const QString referenceName =
        options.sample ? QStringLiteral("sample B.png") : QDir::toNativeSeparators(options.referencePath);
    steps.done(QStringLiteral("load: %1 %2, %3 %4")
                   .arg(sourceName, sizeText(photos.source.size()), referenceName, sizeText(photos.reference.size())));

    TavoStitchingCanvas::Layout layout;
    if (!placePhotos(photos, homography, options.sourcePath, options.referencePath, layout, error)) {
        return fail(Failure, error);
    }
    if (options.gain) {
        ExposureGains gains;
        if (!evenExposure(photos, homography, gains, error)) {
            return fail(Failure, error);
        }
        steps.done(QStringLiteral("gain: source %1 reference %2 after %3 measurement(s)%4")
                       .arg(gains.source, 0, 'f', 6)
                       .arg(gains.reference, 0, 'f', 6)
                       .arg(gains.rounds)
                       .arg(gains.settled ? QString() : QStringLiteral(", not yet settled")));
    }
    QImage stitched;
    if (!blendPhotos(photos, homography, options.gradient, options.centerWeight, layout, stitched, error)) {
        return fail(Failure, error);
    }
    steps.done(QStringLiteral("warp and blend (%1): %2")
                   .arg(options.gradient ? QStringLiteral("gradient") : QStringLiteral("multiband"),
                        sizeText(stitched.size())));

    if (!writePicture(output, stitched, options.format, error)) {
        return fail(Failure, error);
    }
    steps.done(QStringLiteral("save: %1, %2, %3")
                   .arg(QDir::toNativeSeparators(options.outputPath), QString::fromLatin1(options.format),
                        sizeText(stitched.size())));
    if (!options.quiet) {
        for (const QString &warning : qtWarnings()) {
            printLine(stderr, QStringLiteral("tavostitch: Qt: ") + warning);
        }
    }
    return Success;
}
