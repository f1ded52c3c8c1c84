#include "panorama.h"

#include "exposure.h"
#include "loading.h"
#include "registering.h"
#include "seams.h"
#include "writing.h"

#include <tavostitchingpanorama.h>
#include <tavostitchingpanoramaplanner.h>

#include <QDir>
#include <QFileInfo>

#include <cstdio>

#include <unistd.h>

namespace {

// A line that rewrites itself on a terminal: "blend: photo 3 of 5".
class ProgressLine
{
public:
    explicit ProgressLine(bool quiet) : m_shown(!quiet && ::isatty(STDERR_FILENO)) {}
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    void show(const QString &text)
    {
        if (m_shown) {
            std::fprintf(stderr, "\r%s\033[K", text.toLocal8Bit().constData());
            std::fflush(stderr);
            m_used = true;
        }
    }
    void clear()
    {
        if (m_used) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            m_used = false;
        }
    }

private:
    bool m_shown;
    bool m_used = false;
};

Homography fromNumbers(const std::array<double, 9> &numbers)
{
    Homography homography;
    for (int i = 0; i < 9; ++i) {
        homography.h[i / 3][i % 3] = numbers[i];
    }
    return homography;
}

QString photoCount(int count)
{
    return count == 1 ? QStringLiteral("1 photo") : QStringLiteral("%1 photos").arg(count);
}

} // namespace

ExitStatus stitchPanorama(const Options &options, RunReport &report, QString &error)
{
    QSaveFile output(options.outputPath);
    QSaveFile seamsOut(options.seams.savePath);
    if (!openForWriting(output, QStringLiteral("OUTPUT"), error)
        || (!options.seams.savePath.isEmpty() && !openForWriting(seamsOut, QStringLiteral("--save-seams"), error))) {
        return Failure;
    }
    for (const auto &[path, first] : options.duplicates) {
        const bool spelling = QDir::cleanPath(QFileInfo(path).absoluteFilePath())
                              == QDir::cleanPath(QFileInfo(first).absoluteFilePath());
        printLine(stderr, spelling
                              ? QStringLiteral("tavostitch: %1 is given more than once; used once").arg(quoted(path))
                              : QStringLiteral("tavostitch: %1 is the same file as %2; used once")
                                    .arg(quoted(path), quoted(first)));
    }

    StepTimer steps(options.quiet);
    const QStringList &paths = options.photoPaths;
    const int n = int(paths.size());
    QList<PhotoHeader> headers;
    for (const QString &path : paths) {
        headers.append({QStringLiteral("photo"), path});
    }
    QList<QImage> photos;
    if (!readPhotoHeaders(headers, error) || !checkRunMemory(headers, totalArea(headers), error)
        || !decodePhotos(headers, photos, error)) {
        return Failure;
    }
    report.timingsMs.load = steps.done(QStringLiteral("load: %1").arg(photoCount(n)));
    QImage loadedSeams;
    if (!loadSeams(options.seams, steps, loadedSeams, error)) {
        return Failure;
    }

    const TavoStitchingRegistrationOptions registration = registrationOptions(options.threads);
    TavoStitchingPanoramaPlan plan;
    {
        // -q: what the feature library logs and its thread pool warns goes nowhere.
        const StreamCapture silencedOut(stdout, options.quiet);
        const StreamCapture silencedErr(stderr, options.quiet);
        ProgressLine progress(options.quiet);
        plan = TavoStitchingPanoramaPlanner::plan(
            photos, paths, registration, [&](TavoStitchingPanoramaPlanner::Stage stage, int done, int total) {
                progress.show(stage == TavoStitchingPanoramaPlanner::Detecting
                                  ? QStringLiteral("register: features of photo %1 of %2").arg(done).arg(total)
                                  : QStringLiteral("register: pair %1 of %2").arg(done).arg(total));
            });
    }
    int accepted = 0;
    for (const TavoStitchingPanoramaPair &pair : plan.pairs) {
        const TavoStitchingRegistrationResult &r = pair.registration;
        report.registration.append({paths[pair.source], paths[pair.reference], r.matches, r.inliers, r.rmsPx,
                                    r.accepted, r.reason});
        accepted += r.accepted ? 1 : 0;
    }
    for (const TavoStitchingPanoramaLeftOut &left : plan.leftOut) {
        report.leftOut.append({paths[left.photo], left.reason});
    }
    if (!plan.valid) {
        error = plan.reason;
        return Failure;
    }
    for (const TavoStitchingPanoramaLeftOut &left : plan.leftOut) {
        printLine(stderr, QStringLiteral("tavostitch: left out %1: %2").arg(quoted(paths[left.photo]), left.reason));
    }
    report.timingsMs.registration =
        steps.done(QStringLiteral("register: %1 of %2 pairs agree, %3 placed in the frame of %4, %5 matches %6 px rms")
                       .arg(accepted)
                       .arg(plan.pairs.size())
                       .arg(photoCount(int(plan.placed.size())), printable(paths[plan.reference]))
                       .arg(plan.adjustedMatches)
                       .arg(plan.adjustedRmsPx, 0, 'f', 2));

    QList<QImage> placed;
    QList<QSize> sizes;
    QList<QTransform> toFrame;
    for (int k : std::as_const(plan.placed)) {
        placed.append(photos[k]);
        sizes.append(photos[k].size());
        toFrame.append(fromNumbers(plan.homographies[k]).toTransform());
    }
    photos.clear();
    const TavoStitchingPanorama::Canvas canvas = TavoStitchingPanorama::canvas(sizes, toFrame);
    if (!canvas.valid) {
        error = QStringLiteral("the photos reach beyond any canvas (a homography close to the horizon?)");
        return Failure;
    }
    if (canvas.width * canvas.height > TavoStitchingPanorama::canvasLimit(sizes)) {
        error = QStringLiteral("the canvas would be %1 x %2 pixels, more than the %3 allowed (8 times the photos' "
                               "area together): a homography close to the horizon?")
                    .arg(canvas.width)
                    .arg(canvas.height)
                    .arg(TavoStitchingPanorama::canvasLimit(sizes));
        return Failure;
    }

    if (!checkFormatHolds(options.outputPath, options.encoding, QSize(canvas.width, canvas.height), error)
        || !checkSeams(options.seams, loadedSeams, QSize(canvas.width, canvas.height), int(placed.size()), error)) {
        return Failure;
    }

    QList<double> gains(placed.size(), 1.0);
    if (options.gain) {
        gains = TavoStitchingPanorama::exposureGains(placed, toFrame);
        QStringList shown;
        for (qsizetype i = 0; i < placed.size(); ++i) {
            applyGain(placed[i], gains[i]);
            shown << QStringLiteral("%1 %2")
                         .arg(printable(QFileInfo(paths[plan.placed[i]]).fileName()))
                         .arg(gains[i], 0, 'f', 6);
        }
        report.timingsMs.gain = steps.done(QStringLiteral("gain: %1").arg(shown.join(QStringLiteral(", "))));
    }

    QImage stitched;
    QImage labels;
    {
        ProgressLine progress(options.quiet);
        const auto shown = [&](int done, int total) {
            progress.show(QStringLiteral("blend: photo %1 of %2").arg(done).arg(total));
        };
        QString reason;
        if (alongLabels(options.seams)) {
            assembleAlongLabels(placed, toFrame, options.seams, loadedSeams, shown, stitched, labels, reason);
        } else {
            stitched = TavoStitchingPanorama::assemble(
                placed, toFrame, options.gradient ? TavoStitchingPanorama::Gradient : TavoStitchingPanorama::MultiBand,
                float(options.centerWeight), shown);
        }
    }
    if (stitched.isNull()) {
        error = QStringLiteral("the %1 blend produced no image (out of memory for a %2 x %3 canvas?)")
                    .arg(options.gradient ? QStringLiteral("gradient") : QStringLiteral("multiband"))
                    .arg(canvas.width)
                    .arg(canvas.height);
        return Failure;
    }
    report.timingsMs.blend =
        steps.done(QStringLiteral("warp and blend (%1): %2 of %3")
                       .arg(options.gradient ? QStringLiteral("gradient") : QStringLiteral("multiband"),
                            photoCount(int(placed.size())), sizeText(stitched.size())));

    QStringList placedPaths;
    for (const int k : std::as_const(plan.placed)) {
        placedPaths << paths[k];
    }
    if (!saveSeams(options.seams, seamsOut, labels, placedPaths, steps, error)) {
        return Failure;
    }
    if (!writePicture(output, stitched, options.encoding, error)) {
        return Failure;
    }
    report.timingsMs.save =
        steps.done(QStringLiteral("save: %1, %2, %3")
                       .arg(printable(options.outputPath), QString::fromLatin1(options.encoding.format),
                            sizeText(stitched.size())));

    report.canvas = stitched.size();
    for (qsizetype i = 0; i < plan.placed.size(); ++i) {
        const int k = plan.placed[i];
        report.images.append({paths[k], sizes[i], fromNumbers(plan.homographies[k]).shifted(-canvas.x0, -canvas.y0),
                              gains[i]});
    }
    return Success;
}
