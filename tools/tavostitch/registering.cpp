/*
 * Turns the run's options into registration options, registers a pair of photos with them, and
 * measures or checks homographies that are already known. The library does the fitting and the
 * judging; the code here copies its result into the report's evidence and words the errors. The
 * helpers convert between the 3 x 3 matrix and the library's nine numbers, and map single points.
 */
#include "registering.h"

#include "messages.h"

#include <QPointF>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace {

// Row by row, the order in which registerPhotos reads the library's result back.
std::array<double, 9> flat(const Homography &homography)
{
    std::array<double, 9> numbers;
    for (int i = 0; i < 9; ++i) {
        numbers[i] = homography.h[i / 3][i % 3];
    }
    return numbers;
}

// Divides by the weight, so the point must lie before the horizon. Returns false and leaves mapped
// alone otherwise.
bool mapPoint(const Homography &homography, QPointF point, QPointF &mapped)
{
    const double w = homography.weightAt(point);
    // Written as a negation so that a NaN weight is refused too; w <= 0.0 would let it through.
    if (!(w > 0.0)) {
        return false;
    }
    const auto &h = homography.h;
    mapped = QPointF((h[0][0] * point.x() + h[0][1] * point.y() + h[0][2]) / w,
                     (h[1][0] * point.x() + h[1][1] * point.y() + h[1][2]) / w);
    return true;
}

} // namespace

// Threads are capped at the core count: 64 asked for on 8 cores gives 8. The inner max keeps the
// count at 1 or more.
TavoStitchingRegistrationOptions registrationOptions(const Options &options)
{
    TavoStitchingRegistrationOptions registration;
    // The feature library's pool holds no more workers than cores (and
    // says so on standard error when asked for more); the result is the
    // same on any count.
    registration.threads = std::min(options.threads, std::max(1, QThread::idealThreadCount()));
    registration.minScore = options.minScore;
    registration.minInliers = options.minMatches;
    return registration;
}

bool registerPhotos(const Photos &photos, const Options &options, const QString &sourceName,
                    const QString &referenceName, Homography &homography, ReportRegistration &evidence,
                    QString &error)
{
    const TavoStitchingRegistrationResult result =
        TavoStitchingRegistration::registerPair(photos.source, photos.reference, registrationOptions(options));
    // Filled in before the verdict is looked at, so a refused pair is reported with its counts and
    // reason. homography is written only on acceptance.
    evidence.source = sourceName;
    evidence.reference = referenceName;
    evidence.matches = result.matches;
    evidence.inliers = result.inliers;
    evidence.rmsPx = result.rmsPx;
    evidence.accepted = result.accepted;
    evidence.reason = result.reason;
    if (!result.accepted) {
        error = QStringLiteral("cannot register SOURCE %1 onto REFERENCE %2: %3")
                    .arg(quoted(sourceName), quoted(referenceName), result.reason);
        return false;
    }
    for (int i = 0; i < 9; ++i) {
        homography.h[i / 3][i % 3] = result.homography[i];
    }
    return true;
}

QString registrationLine(const ReportRegistration &evidence)
{
    return QStringLiteral("register: %1 of %2 matches agree, %3 px rms")
        .arg(evidence.inliers)
        .arg(evidence.matches)
        .arg(evidence.rmsPx, 0, 'f', 2);
}

bool checkGivenHomography(const Homography &homography, QSize source, const QString &role, QString &error)
{
    // An empty text means no defect was found; any other is the reason shown to the user.
    const QString defect = TavoStitchingRegistration::homographyDefect(flat(homography), source);
    if (defect.isEmpty()) {
        return true;
    }
    error = QStringLiteral("%1: %2").arg(role, defect);
    return false;
}

// With a leaving points alone and b moving them by (3, 4), each corner is hypot(3, 4) = 5 px
// apart, and so is the result.
double largestCornerDistance(const Homography &a, const Homography &b, QSize size)
{
    double largest = 0.0;
    // The outermost pixel centres.
    const double right = size.width() - 1;
    const double bottom = size.height() - 1;
    for (const QPointF corner : {QPointF(0, 0), QPointF(right, 0), QPointF(right, bottom), QPointF(0, bottom)}) {
        QPointF p, q;
        if (!mapPoint(a, corner, p) || !mapPoint(b, corner, q)) {
            return HUGE_VAL;
        }
        largest = std::max(largest, std::hypot(p.x() - q.x(), p.y() - q.y()));
    }
    return largest;
}
