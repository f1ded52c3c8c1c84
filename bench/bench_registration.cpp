// Registration of a 4000 x 3000 pair with a known homography: ours against
// the plain OpenCV pipeline (SIFT on a 1 Mpx grey copy, brute-force k = 2
// matching with a 0.75 ratio test, MAGSAC with a fixed seed, ECC at 1/4, 1/2
// and full resolution over the overlap), in one process, on one thread and on
// all cores, with the largest corner error of each and the peak memory of one
// registration of ours, measured alone in a process of its own.
//
//   bench_registration                 timings, errors, memory
//   bench_registration --memory ours|baseline
//                                      peak memory of one call (MiB above the inputs)
#include "benchopencv.h"
#include "benchutil.h"

#include <tavostitchingregistration.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <array>
#include <cmath>
#include <cstring>

namespace {

using Matrix = std::array<double, 9>;

struct Inputs {
    QImage source;
    QImage reference;
    Matrix truth; // source pixels to reference pixels
};

using Bench::wrap;

// The life photo scaled up 2.1 times; the reference is its 4000 x 3000 crop
// at (100, 100), the source the view that a 3 degree turn, a 1.03 scale, a
// small tilt and a shift by 35 % of the width map onto it.
Inputs makeInputs()
{
    const QImage photo = QImage(QStringLiteral(TAVO_SAMPLE_DATA_DIR "/photos/life_by_Aitzol_Berasategi.jpg"))
                             .convertToFormat(QImage::Format_ARGB32);
    cv::Mat scene;
    cv::resize(wrap(photo), scene, cv::Size(), 2.1, 2.1, cv::INTER_CUBIC);
    const double c = std::cos(3 * M_PI / 180) * 1.03;
    const double s = std::sin(3 * M_PI / 180) * 1.03;
    const cv::Matx33d h = cv::Matx33d(1, 0, 2000 + 1400, 0, 1, 1500 + 120, 0, 0, 1)
        * cv::Matx33d(c, -s, 0, s, c, 0, 1e-5, -5e-6, 1) * cv::Matx33d(1, 0, -2000, 0, 1, -1500, 0, 0, 1);
    const cv::Matx33d referenceToScene(1, 0, 100, 0, 1, 100, 0, 0, 1);
    Inputs in;
    for (int i = 0; i < 9; ++i) {
        in.truth[i] = h.val[i] / h.val[8];
    }
    in.source = QImage(4000, 3000, QImage::Format_ARGB32);
    in.reference = QImage(4000, 3000, QImage::Format_ARGB32);
    cv::Mat source = wrap(in.source);
    cv::Mat reference = wrap(in.reference);
    cv::warpPerspective(scene, source, referenceToScene * h, source.size(), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP,
                        cv::BORDER_REFLECT);
    scene(cv::Rect(100, 100, 4000, 3000)).copyTo(reference);
    return in;
}

double largestCornerError(const Matrix &found, const Matrix &truth, QSize size)
{
    double largest = 0;
    for (const cv::Vec3d corner : {cv::Vec3d(0, 0, 1), cv::Vec3d(size.width(), 0, 1),
                                   cv::Vec3d(size.width(), size.height(), 1), cv::Vec3d(0, size.height(), 1)}) {
        const cv::Vec3d a = cv::Matx33d(found.data()) * corner;
        const cv::Vec3d b = cv::Matx33d(truth.data()) * corner;
        largest = std::max(largest, std::hypot(a[0] / a[2] - b[0] / b[2], a[1] / a[2] - b[1] / b[2]));
    }
    return largest;
}

// Full-resolution pixels to the pixels of an INTER_AREA copy of the given
// size (pixel centres stay aligned).
cv::Matx33d toCopy(cv::Size full, cv::Size copy)
{
    const double sx = double(copy.width) / full.width;
    const double sy = double(copy.height) / full.height;
    return cv::Matx33d(sx, 0, 0.5 * sx - 0.5, 0, sy, 0.5 * sy - 0.5, 0, 0, 1);
}

cv::Mat scaledCopy(const cv::Mat &grey, double scale)
{
    if (scale >= 1) {
        return grey;
    }
    cv::Mat small;
    cv::resize(grey, small, cv::Size(int(std::lround(grey.cols * scale)), int(std::lround(grey.rows * scale))), 0, 0,
               cv::INTER_AREA);
    return small;
}

// The baseline pipeline; the identity when it fails.
Matrix baseline(const QImage &sourceImage, const QImage &referenceImage)
{
    cv::Mat source, reference;
    cv::cvtColor(wrap(sourceImage), source, cv::COLOR_BGRA2GRAY);
    cv::cvtColor(wrap(referenceImage), reference, cv::COLOR_BGRA2GRAY);
    const double scale = std::min(1.0, std::sqrt(1e6 / double(source.total())));
    const cv::Mat smallSource = scaledCopy(source, scale);
    const cv::Mat smallReference = scaledCopy(reference, scale);
    const cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
    std::vector<cv::KeyPoint> sourceKeys, referenceKeys;
    cv::Mat sourceDescriptors, referenceDescriptors;
    sift->detectAndCompute(smallSource, cv::noArray(), sourceKeys, sourceDescriptors);
    sift->detectAndCompute(smallReference, cv::noArray(), referenceKeys, referenceDescriptors);
    std::vector<std::vector<cv::DMatch>> knn;
    cv::BFMatcher(cv::NORM_L2).knnMatch(sourceDescriptors, referenceDescriptors, knn, 2);
    std::vector<cv::Point2f> from, to;
    for (const auto &pair : knn) {
        if (pair.size() == 2 && pair[0].distance < 0.75f * pair[1].distance) {
            from.push_back(sourceKeys[pair[0].queryIdx].pt);
            to.push_back(referenceKeys[pair[0].trainIdx].pt);
        }
    }
    Matrix identity{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    if (from.size() < 4) {
        return identity;
    }
    cv::UsacParams usac;
    usac.isParallel = false;
    usac.randomGeneratorState = 1;
    usac.score = cv::SCORE_METHOD_MAGSAC;
    usac.loMethod = cv::LOCAL_OPTIM_SIGMA;
    usac.threshold = 3.0 * scale;
    usac.maxIterations = 10000;
    cv::Mat mask;
    const cv::Mat estimate = cv::findHomography(from, to, mask, usac);
    if (estimate.empty()) {
        return identity;
    }
    cv::Matx33d h = toCopy(reference.size(), smallReference.size()).inv() * cv::Matx33d(estimate)
        * toCopy(source.size(), smallSource.size());
    // ECC warps the input (SOURCE) onto the template (REFERENCE): its matrix
    // maps REFERENCE pixels to SOURCE pixels.
    for (double level : {0.25, 0.5, 1.0}) {
        const cv::Mat levelSource = scaledCopy(source, level);
        const cv::Mat levelReference = scaledCopy(reference, level);
        const cv::Matx33d toSource = toCopy(source.size(), levelSource.size());
        const cv::Matx33d toReference = toCopy(reference.size(), levelReference.size());
        cv::Mat warp = cv::Mat(toSource * h.inv() * toReference.inv());
        warp.convertTo(warp, CV_32F);
        warp /= warp.at<float>(2, 2);
        cv::Mat overlap;
        cv::warpPerspective(cv::Mat(levelSource.size(), CV_8U, cv::Scalar(255)), overlap, warp, levelReference.size(),
                            cv::INTER_NEAREST | cv::WARP_INVERSE_MAP);
        try {
            cv::findTransformECC(levelReference, levelSource, warp, cv::MOTION_HOMOGRAPHY,
                                 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 50, 1e-3), overlap, 5);
        } catch (const cv::Exception &) {
            break;
        }
        cv::Mat warp64;
        warp.convertTo(warp64, CV_64F);
        h = (toSource.inv() * cv::Matx33d(warp64) * toReference).inv();
    }
    Matrix found;
    for (int i = 0; i < 9; ++i) {
        found[i] = h.val[i] / h.val[8];
    }
    return found;
}

// A line of /proc/self/status in MiB ("VmRSS", "VmHWM"); 0 when unreadable.
// (getrusage is no use in a child process: exec carries the parent's peak
// into it.)
double statusMiB(const QString &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QRegularExpression line(QStringLiteral("^%1:\\s*(\\d+) kB$").arg(field), QRegularExpression::MultilineOption);
    return line.match(QString::fromLatin1(status.readAll())).captured(1).toDouble() / 1024;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    const Inputs in = makeInputs();

    if (arguments.value(0) == QLatin1String("--memory")) {
        const bool ours = arguments.value(1) == QLatin1String("ours");
        if (!ours && arguments.value(1) != QLatin1String("baseline")) {
            return 2;
        }
        // The high-water mark drops to the current use, so that what it
        // climbs to is the call's own peak.
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1) {
            return 1;
        }
        clear.close();
        const double before = statusMiB(QStringLiteral("VmRSS"));
        if (ours) {
            TavoStitchingRegistration::registerPair(in.source, in.reference);
        } else {
            baseline(in.source, in.reference);
        }
        std::printf("%.0f\n", statusMiB(QStringLiteral("VmHWM")) - before);
        return 0;
    }

    const int runs = 3;
    const int cores = QThread::idealThreadCount();
    std::printf("pair %d x %d, known homography; median of %d runs after a warm-up, sides alternating\n",
                in.source.width(), in.source.height(), runs);
    std::printf("%-8s %12s %12s %8s %16s %16s\n", "threads", "ours ms", "baseline ms", "ratio", "ours error px",
                "baseline error px");
    std::vector<Matrix> ours;
    for (int threads : {cores, 1}) {
        TavoStitchingRegistrationOptions options;
        options.threads = threads;
        cv::setNumThreads(threads);
        TavoStitchingRegistrationResult result = TavoStitchingRegistration::registerPair(in.source, in.reference, options);
        Matrix theirs = baseline(in.source, in.reference);
        std::vector<double> ourTimes, theirTimes;
        for (int i = 0; i < runs; ++i) {
            ourTimes.push_back(Bench::milliseconds(
                [&] { result = TavoStitchingRegistration::registerPair(in.source, in.reference, options); }));
            theirTimes.push_back(Bench::milliseconds([&] { theirs = baseline(in.source, in.reference); }));
        }
        const double a = Bench::median(ourTimes);
        const double b = Bench::median(theirTimes);
        std::printf("%-8d %12.0f %12.0f %8.2f %16.4f %16.4f%s\n", threads, a, b, a / b,
                    result.accepted ? largestCornerError(result.homography, in.truth, in.source.size()) : HUGE_VAL,
                    largestCornerError(theirs, in.truth, in.source.size()),
                    result.accepted ? "" : qPrintable(QStringLiteral("  (ours refused: %1)").arg(result.reason)));
        std::printf("         ours: %d of %d matches agree, %.3f px rms, score %.3f\n", result.inliers, result.matches,
                    result.rmsPx, result.score);
        ours.push_back(result.homography);
    }
    std::printf("ours on 1 thread and on %d: %s\n", cores,
                std::memcmp(ours[0].data(), ours[1].data(), sizeof(Matrix)) == 0 ? "identical bits" : "DIFFERENT");

    std::printf("\npeak memory of one registration on all cores, alone in a process (MiB above the inputs)\n");
    for (const QString side : {QStringLiteral("ours"), QStringLiteral("baseline")}) {
        QProcess child;
        child.start(application.applicationFilePath(), {QStringLiteral("--memory"), side});
        child.waitForFinished(-1);
        std::printf("%-9s %s\n", qPrintable(side), child.readAllStandardOutput().trimmed().constData());
    }
    return 0;
}
