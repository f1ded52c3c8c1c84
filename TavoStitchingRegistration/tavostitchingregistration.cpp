/*
 * Finds the homography that lays one photo (SOURCE) over another (REFERENCE), or a plain-words
 * reason why none can be accepted. Each image becomes an 8-bit grey copy, then a DetectedPhoto
 * holding a reduced copy and its SIFT features; two of these go through matching, robust
 * estimation, refinement on the intensities and a series of checks. Matching and estimation work
 * in pixels of the reduced copies, refinement climbs to full resolution, and the result is in
 * full-resolution pixels. registerPair runs the whole chain for two images, while the panorama
 * planner calls the same steps itself so that each photo is detected once. Thread count, estimator
 * seed and sorting order are controlled so that equal input gives equal output.
 */
#include "tavostitchingregistration.h"

#include "featureregistration.h"
#include "homographygeometry.h"
#include "photometricrefinement.h"

#include <tavostitchingglobalsettings.h>

#include <QThread>
#include <QtGlobal>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <tuple>

namespace {

using HomographyGeometry::Matrix3;

// Checked by registerPair before any work; registerDetected itself does not look at the size. The
// planner keeps a constant of the same value for its own entry, so change both together.
constexpr int smallestSide = 32;
// The fixed seed of the robust estimator: the same answer on every run.
constexpr int estimatorSeed = 20131;
// Stop refining when no corner of SOURCE moves by more than this many
// full-resolution pixels; the coarser levels only need to hand the next
// level a start inside its reach.
constexpr double finalStopPx = 1e-3;
constexpr double coarseStopPx = 1e-2;
// A limit per level, not per pair: with three levels a pair can take up to 90 iterations.
constexpr int refinementIterations = 30;
// Registration accepts only moderate changes of scale and shape.
constexpr HomographyGeometry::Limits strictLimits{10, 0.1, 10, 0.1, 10};
constexpr HomographyGeometry::Limits handLimits{1000, 0.01, 100, -HUGE_VAL, HUGE_VAL};

using FeatureRegistration::Correspondence;
using FeatureRegistration::DetectedPhoto;
using FeatureRegistration::Features;

} // namespace

// Remembers OpenCV's current thread count so that the destructor can put it back. Guards must
// therefore end in the reverse order of their creation, which scoped local objects ensure.
FeatureRegistration::OpenCvThreads::OpenCvThreads(int count)
    : m_previous(cv::getNumThreads())
{
    cv::setNumThreads(count);
}

FeatureRegistration::OpenCvThreads::~OpenCvThreads()
{
    // Runs on early returns and on exceptions too, so a failed registration does not leave the
    // caller's OpenCV with a changed thread count.
    cv::setNumThreads(m_previous);
}

// A positive request wins, then a positive OMP_NUM_THREADS, then the number of threads Qt finds
// ideal. The result is at least 1, which matters because cv::setNumThreads takes 0 as an order to
// run without threading.
int FeatureRegistration::threadCount(int requested)
{
    if (requested > 0) {
        return requested;
    }
    bool ok = false;
    // A value that is not one plain integer, such as "4,2", leaves ok false and falls through to
    // Qt's count.
    const int fromEnvironment = qEnvironmentVariableIntValue("OMP_NUM_THREADS", &ok);
    return ok && fromEnvironment > 0 ? fromEnvironment : std::max(1, QThread::idealThreadCount());
}

QString FeatureRegistration::outOfMemoryReason()
{
    return QStringLiteral("not enough memory to register the photos");
}

// Call this only from inside a catch block: it rethrows the exception being handled to sort it by
// type, and with none active the bare throw would end the program.
QString FeatureRegistration::currentExceptionReason()
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return outOfMemoryReason();
    } catch (const cv::Exception &) {
        return QStringLiteral("registration failed inside the feature library");
    } catch (...) {
        return QStringLiteral("registration failed on an internal error");
    }
}

// Returns a grey matrix that owns its pixels, so the QImage may go away afterwards. An empty
// matrix means that the conversion of an unlisted format failed; callers report that as lack of
// memory.
cv::Mat FeatureRegistration::greyCopy(const QImage &image)
{
    cv::Mat grey;
    switch (image.format()) {
    case QImage::Format_Grayscale8:
        // The inner cv::Mat only wraps the image's buffer, hence the clone. The row stride must be
        // passed because QImage pads its rows: a grey image 33 pixels wide normally has 36 bytes
        // per line. The const_cast serves the constructor alone; the pixels are only read.
        return cv::Mat(image.height(), image.width(), CV_8UC1, const_cast<uchar *>(image.constBits()),
                       size_t(image.bytesPerLine()))
            .clone();
    case QImage::Format_RGB888:
        cv::cvtColor(cv::Mat(image.height(), image.width(), CV_8UC3, const_cast<uchar *>(image.constBits()),
                             size_t(image.bytesPerLine())),
                     grey, cv::COLOR_RGB2GRAY);
        return grey;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
        // These formats store a pixel as one 32-bit word with blue in the lowest byte, so the
        // bytes lie as B, G, R, A only on a little-endian machine. Elsewhere the code goes on to
        // the conversion below, whose byte order is fixed.
        if (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
            cv::cvtColor(cv::Mat(image.height(), image.width(), CV_8UC4, const_cast<uchar *>(image.constBits()),
                                 size_t(image.bytesPerLine())),
                         grey, cv::COLOR_BGRA2GRAY);
            return grey;
        }
        break;
    case QImage::Format_RGBA8888:
        cv::cvtColor(cv::Mat(image.height(), image.width(), CV_8UC4, const_cast<uchar *>(image.constBits()),
                             size_t(image.bytesPerLine())),
                     grey, cv::COLOR_RGBA2GRAY);
        return grey;
    default:
        break;
    }
    // Through RGBA8888, not Qt's grey conversion: that one depends on tables
    // that Qt fills lazily, so that the same indexed image gave other grey
    // levels once an image of another format had been converted to grey.
    const QImage converted = image.convertToFormat(QImage::Format_RGBA8888);
    // QImage yields a null image when it cannot allocate the converted one; the empty matrix
    // passes that on.
    if (converted.isNull()) {
        return grey;
    }
    // Recurses once at most, since the converted image has a format that the switch handles
    // directly.
    return greyCopy(converted);
}

namespace {

QSize sizeOf(const cv::Mat &image)
{
    return QSize(image.cols, image.rows);
}

// Shrinks only. At a scale of 1 or more the returned matrix shares its pixels with the argument,
// so neither may be written to afterwards.
cv::Mat resizedCopy(const cv::Mat &image, double scale)
{
    if (scale >= 1) {
        return image;
    }
    cv::Mat small;
    // Each side is rounded on its own and kept at 1 or more, so the true scales in x and y can
    // differ slightly from the one asked for. Code that maps between the sizes must use the real
    // dimensions, as registerDetected does. INTER_AREA averages the pixels it covers, which limits
    // aliasing when shrinking.
    cv::resize(image, small,
               cv::Size(std::max(1, int(std::lround(image.cols * scale))), std::max(1, int(std::lround(image.rows * scale)))),
               0, 0, cv::INTER_AREA);
    return small;
}

// The strongest keypoints, at most maxFeatures, with a share reserved for
// each cell of an 8 x 8 grid so that one busy corner cannot take them all.
// The order is total (ties broken on every field), so the same picture gives
// the same list whatever the threads did.
Features strongestSpread(const std::vector<cv::KeyPoint> &keypoints, const cv::Mat &descriptors, QSize size,
                         int maxFeatures)
{
    std::vector<int> order(keypoints.size());
    std::iota(order.begin(), order.end(), 0);
    // Strongest first because the response is negated. The index comes last in the tuple, so even
    // keypoints equal in every field have a defined order, which std::sort alone would not give.
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const cv::KeyPoint &p = keypoints[a];
        const cv::KeyPoint &q = keypoints[b];
        return std::make_tuple(-p.response, p.pt.y, p.pt.x, p.size, p.angle, p.octave, a)
            < std::make_tuple(-q.response, q.pt.y, q.pt.x, q.size, q.angle, q.octave, b);
    });
    constexpr int grid = 8;
    // With 400 features wanted, each of the 64 cells may take 6, at most 384 in the first pass.
    // Below 64 the division gives 0 and the quota is raised to 1; the test on count then still
    // holds the total to maxFeatures.
    const int quota = std::max(1, maxFeatures / (grid * grid));
    std::vector<int> perCell(grid * grid, 0);
    std::vector<char> taken(keypoints.size(), 0);
    int count = 0;
    for (int index : order) {
        const cv::Point2f &pt = keypoints[index].pt;
        // The clamp keeps a keypoint on or just past the border inside the grid, as perCell has no
        // room for a ninth column or row.
        const int cx = std::clamp(int(pt.x * grid / size.width()), 0, grid - 1);
        const int cy = std::clamp(int(pt.y * grid / size.height()), 0, grid - 1);
        if (count < maxFeatures && perCell[cy * grid + cx] < quota) {
            ++perCell[cy * grid + cx];
            taken[index] = 1;
            ++count;
        }
    }
    // Second pass: places left by sparse cells go to the strongest remaining keypoints wherever
    // they lie, so a picture with detail in one region still gets its full number.
    for (int index : order) {
        if (count >= maxFeatures) {
            break;
        }
        if (!taken[index]) {
            taken[index] = 1;
            ++count;
        }
    }
    Features kept;
    kept.descriptors.create(count, descriptors.cols, descriptors.type());
    // Walks by strength again, not by pass, so row i of the descriptors belongs to keypoint i and
    // the first rows are the strongest. The planner's cheap match count relies on this when it
    // compares only the leading rows.
    for (int index : order) {
        if (taken[index]) {
            descriptors.row(index).copyTo(kept.descriptors.row(int(kept.keypoints.size())));
            kept.keypoints.push_back(keypoints[index]);
        }
    }
    return kept;
}

Features detect(const cv::Mat &grey, int maxFeatures)
{
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    // SIFT is created without a limit of its own, which would pick by strength alone;
    // strongestSpread does the choosing.
    cv::SIFT::create()->detectAndCompute(grey, cv::noArray(), keypoints, descriptors);
    return strongestSpread(keypoints, descriptors, sizeOf(grey), std::max(1, maxFeatures));
}

// Distance in the target's pixels between the mapped point and its match. A point that cannot be
// mapped gets an infinite error and so fails every threshold.
double transferError(const Matrix3 &h, const cv::Point2f &from, const cv::Point2f &to)
{
    double x, y;
    if (!HomographyGeometry::mapPoint(h, from.x, from.y, &x, &y)) {
        return HUGE_VAL;
    }
    return std::hypot(x - to.x, y - to.y);
}

// Reads row by row, so element 5 is row 1, column 2. The matrix must hold doubles, as the one from
// cv::findHomography does.
Matrix3 fromMat(const cv::Mat &h)
{
    Matrix3 m;
    for (int i = 0; i < 9; ++i) {
        m[i] = h.at<double>(i / 3, i % 3);
    }
    return m;
}

// Share of the image area inside the convex hull of the points. Points on one line give 0 however
// many there are, which is how a badly spread set of matches is noticed.
double hullShare(const std::vector<cv::Point2f> &points, QSize size)
{
    std::vector<cv::Point2f> hull;
    cv::convexHull(points, hull);
    return cv::contourArea(hull) / (double(size.width()) * size.height());
}

QString percent(double share)
{
    // Small shares get a second decimal so that a value just under a limit stays readable: 0.0042
    // gives "0.42" and 0.253 gives "25.3".
    return QString::number(100 * share, 'f', share < 0.1 ? 2 : 1);
}

} // namespace

// Each photo on its own copy: the features are scale invariant.
DetectedPhoto FeatureRegistration::detectPhoto(const cv::Mat &grey, const TavoStitchingRegistrationOptions &options)
{
    DetectedPhoto photo;
    photo.grey = grey;
    // The lower bound keeps a zero or negative option from producing a useless scale. With 1
    // megapixel, a 4000 x 3000 photo gets sqrt(1/12), about 0.289, and a copy of 1155 x 866; a
    // photo already below the limit keeps scale 1.
    const double detectionPixels = std::max(0.01, options.detectionMegapixels) * 1e6;
    photo.scale = std::min(1.0, std::sqrt(detectionPixels / double(grey.total())));
    photo.small = resizedCopy(grey, photo.scale);
    photo.features = detect(photo.small, options.maxFeatures);
    return photo;
}

// Carries the registration from detected photos to the result; the public
// function wraps it so that nothing escapes.
TavoStitchingRegistrationResult FeatureRegistration::registerDetected(const DetectedPhoto &sourcePhoto,
                                                                      const DetectedPhoto &referencePhoto,
                                                                      const TavoStitchingRegistrationOptions &options,
                                                                      std::vector<Correspondence> *agreeingMatches)
{
    TavoStitchingRegistrationResult result;
    const cv::Mat &source = sourcePhoto.grey;
    const cv::Mat &reference = referencePhoto.grey;
    const QSize sourceSize = sizeOf(source);
    const QSize referenceSize = sizeOf(reference);
    // A homography has eight degrees of freedom and needs four point pairs, so no option can lower
    // the minimum further.
    const int minInliers = std::max(4, options.minInliers);

    const double sourceScale = sourcePhoto.scale;
    const double referenceScale = referencePhoto.scale;
    const cv::Mat &smallSource = sourcePhoto.small;
    const cv::Mat &smallReference = referencePhoto.small;
    // Built from the actual sizes and not from the scale, because resizedCopy rounds each side
    // separately.
    const Matrix3 toSmallSource = HomographyGeometry::resizeMatrix(sourceSize, sizeOf(smallSource));
    const Matrix3 toSmallReference = HomographyGeometry::resizeMatrix(referenceSize, sizeOf(smallReference));

    const Features &sourceFeatures = sourcePhoto.features;
    if (int(sourceFeatures.keypoints.size()) < minInliers) {
        result.reason = QStringLiteral("too few distinctive features in SOURCE: %1, at least %2 needed")
                            .arg(sourceFeatures.keypoints.size())
                            .arg(minInliers);
        return result;
    }
    const Features &referenceFeatures = referencePhoto.features;
    if (int(referenceFeatures.keypoints.size()) < minInliers) {
        result.reason = QStringLiteral("too few distinctive features in REFERENCE: %1, at least %2 needed")
                            .arg(referenceFeatures.keypoints.size())
                            .arg(minInliers);
        return result;
    }

    std::vector<std::vector<cv::DMatch>> candidates;
    cv::BFMatcher(cv::NORM_L2).knnMatch(sourceFeatures.descriptors, referenceFeatures.descriptors, candidates, 2);
    std::vector<cv::Point2f> from, to;
    for (const std::vector<cv::DMatch> &pair : candidates) {
        // Keeps a match only when the best candidate is clearly nearer than the second. With a
        // ratio of 0.8, distances of 150 and 200 pass (150 < 160) while 170 and 200 do not. The
        // comparison is strict, so two equally perfect candidates at distance 0 are dropped as
        // ambiguous.
        if (pair.size() == 2 && pair[0].distance < options.ratioTest * pair[1].distance) {
            from.push_back(sourceFeatures.keypoints[pair[0].queryIdx].pt);
            to.push_back(referenceFeatures.keypoints[pair[0].trainIdx].pt);
        }
    }
    result.matches = int(from.size());
    if (result.matches < minInliers) {
        result.reason = QStringLiteral("the photos do not appear to overlap: %1 features match, at least %2 needed")
                            .arg(result.matches)
                            .arg(minInliers);
        return result;
    }

    // Features sit to about a pixel of the copy they were found on.
    const double smallThreshold = std::max(1.0, options.inlierDistancePx * referenceScale);
    cv::UsacParams usac;
    // Parallel sampling would make the outcome depend on thread timing, so it stays off even when
    // more threads are allowed; together with the fixed seed this keeps the estimate repeatable.
    usac.isParallel = false;
    usac.randomGeneratorState = estimatorSeed;
    usac.maxIterations = std::max(1, options.maxIterations);
    usac.threshold = smallThreshold;
    usac.score = cv::SCORE_METHOD_MAGSAC;
    usac.loMethod = cv::LOCAL_OPTIM_SIGMA;
    usac.sampler = cv::SAMPLING_UNIFORM;
    usac.confidence = 0.999;
    const cv::Mat estimate = cv::findHomography(from, to, cv::noArray(), usac);
    const auto noConsensus = [&](int agreeing) {
        return QStringLiteral("no consistent homography: %1 of %2 matches agree").arg(agreeing).arg(result.matches);
    };
    if (estimate.empty()) {
        result.reason = noConsensus(0);
        return result;
    }
    const Matrix3 smallH = HomographyGeometry::normalized(fromMat(estimate));
    // No mask is requested from the estimator. Agreement is counted here with the same error
    // measure that is applied again after the refinement, so the two counts can be compared.
    std::vector<cv::Point2f> agreeingFrom, agreeingTo;
    for (size_t i = 0; i < from.size(); ++i) {
        if (transferError(smallH, from[i], to[i]) <= smallThreshold) {
            agreeingFrom.push_back(from[i]);
            agreeingTo.push_back(to[i]);
        }
    }
    const int agreeing = int(agreeingFrom.size());
    // The number needed grows with the number of matches: of 100 matches 38 are refused and 39
    // pass. It also sets a floor below which no pair can succeed, whatever minInliers says: 11
    // matches would need more than 11.3, while 12 need more than 11.6 and pass if all agree.
    if (agreeing < minInliers || agreeing <= 8 + 0.3 * result.matches) {
        result.inliers = agreeing;
        result.reason = noConsensus(agreeing);
        return result;
    }
    const double sourceHull = hullShare(agreeingFrom, sizeOf(smallSource));
    const double referenceHull = hullShare(agreeingTo, sizeOf(smallReference));
    // Matches crowded into a small patch or along a line fix the homography only there and let the
    // rest of the photo swing freely. If both photos fall short, the reason names SOURCE.
    if (sourceHull < 0.01 || referenceHull < 0.01) {
        const bool sourceLacks = sourceHull < 0.01;
        result.inliers = agreeing;
        result.reason = QStringLiteral("the agreeing matches cover too little of %1: %2 % of it, at least 1 % needed")
                            .arg(sourceLacks ? QStringLiteral("SOURCE") : QStringLiteral("REFERENCE"),
                                 percent(sourceLacks ? sourceHull : referenceHull));
        return result;
    }

    Matrix3 fromSmallReference;
    HomographyGeometry::invert(toSmallReference, &fromSmallReference);
    // Read from right to left, as points are column vectors: full SOURCE to its copy, over to the
    // REFERENCE copy, then up to full REFERENCE. From here on h is in full-resolution pixels.
    Matrix3 h = HomographyGeometry::normalized(HomographyGeometry::multiply(
        fromSmallReference, HomographyGeometry::multiply(smallH, toSmallSource)));
    // Refuses an implausible shape before the costly refinement. The same test is repeated
    // afterwards because refinement changes h.
    QString defect = HomographyGeometry::defect(h, sourceSize, strictLimits);
    if (!defect.isEmpty()) {
        result.inliers = agreeing;
        result.reason = defect;
        return result;
    }

    // Coarse to fine on copies a few times apart, ending at full resolution;
    // the detection copies serve as the first level. A level is a power of
    // each photo's detection scale: 1, then 1/2 when that scale is small, then 0.
    std::vector<double> exponents{1};
    // The smaller scale decides for both photos. A scale of 0.25 gives levels at 0.25, 0.5 and 1;
    // a scale of 0.4 goes straight from 0.4 to 1; if both scales are 1 there is a single level.
    if (std::min(sourceScale, referenceScale) < 0.3) {
        exponents.push_back(0.5);
    }
    if (std::min(sourceScale, referenceScale) < 1) {
        exponents.push_back(0);
    }
    PhotometricRefinement::Outcome refined;
    for (double exponent : exponents) {
        const bool first = exponent == 1;
        // An exponent of 0 makes the scale 1, so resizedCopy hands back the full image without
        // copying it.
        const cv::Mat levelSource = first ? smallSource : resizedCopy(source, std::pow(sourceScale, exponent));
        const cv::Mat levelReference = first ? smallReference : resizedCopy(reference, std::pow(referenceScale, exponent));
        const Matrix3 toLevelSource = HomographyGeometry::resizeMatrix(sourceSize, sizeOf(levelSource));
        const Matrix3 toLevelReference = HomographyGeometry::resizeMatrix(referenceSize, sizeOf(levelReference));
        Matrix3 fromLevelSource, fromLevelReference;
        HomographyGeometry::invert(toLevelSource, &fromLevelSource);
        HomographyGeometry::invert(toLevelReference, &fromLevelReference);
        // Expresses h in this level's pixels; after the refinement the reverse product brings it
        // back. Keeping h at full resolution between levels spares each level from knowing the
        // size of the one before.
        Matrix3 levelH = HomographyGeometry::multiply(toLevelReference, HomographyGeometry::multiply(h, fromLevelSource));
        // The coarse limit is converted into the level's own pixels: at a reference scale of 0.04
        // the middle level works at 0.2, so 0.01 full pixels become 0.002 there.
        const double stopPx = exponent == 0 ? finalStopPx : coarseStopPx * std::pow(referenceScale, exponent);
        refined = PhotometricRefinement::refine(levelSource, levelReference, levelH, stopPx, refinementIterations);
        // h keeps what the previous level, or the features, gave it. The pair is refused in the
        // end, but only after the steps below have filled in overlap, inliers and error for the
        // caller.
        if (refined.points == 0) {
            break;
        }
        h = HomographyGeometry::normalized(HomographyGeometry::multiply(
            fromLevelReference, HomographyGeometry::multiply(levelH, toLevelSource)));
    }

    defect = HomographyGeometry::defect(h, sourceSize, strictLimits);
    if (!defect.isEmpty()) {
        result.inliers = agreeing;
        result.reason = defect;
        return result;
    }
    const HomographyGeometry::Overlap shares = HomographyGeometry::overlap(h, sourceSize, referenceSize);
    result.sourceOverlap = shares.sourceShare;
    result.referenceOverlap = shares.referenceShare;
    if (shares.sourceShare <= 0 || shares.referenceShare <= 0) {
        result.inliers = agreeing;
        result.reason = QStringLiteral("the photos do not appear to overlap");
        return result;
    }

    // Evidence in full-resolution REFERENCE pixels under the final homography.
    Matrix3 fromSmallSource;
    HomographyGeometry::invert(toSmallSource, &fromSmallSource);
    // Takes positions on the SOURCE copy straight to full REFERENCE, so the stored feature
    // positions need no conversion first.
    const Matrix3 smallToFull = HomographyGeometry::multiply(h, fromSmallSource);
    const double fullThreshold = smallThreshold / referenceScale;
    int inliers = 0;
    double squares = 0;
    for (size_t i = 0; i < from.size(); ++i) {
        double x, y;
        HomographyGeometry::mapPoint(fromSmallReference, to[i].x, to[i].y, &x, &y);
        const double error = transferError(smallToFull, from[i], cv::Point2f(float(x), float(y)));
        if (error <= fullThreshold) {
            ++inliers;
            squares += error * error;
            // Matches are appended in full-resolution pixels, without clearing the list and before
            // the last checks. A refused pair can therefore leave entries behind, which is why the
            // planner empties its list when the result is not accepted.
            if (agreeingMatches) {
                double sx, sy;
                HomographyGeometry::mapPoint(fromSmallSource, from[i].x, from[i].y, &sx, &sy);
                agreeingMatches->push_back({cv::Point2d(sx, sy), cv::Point2d(x, y)});
            }
        }
    }
    // Counts afresh over all matches under the refined homography, so a match the first estimate
    // missed can join and one it had can drop out. The error below covers these inliers only.
    result.inliers = inliers;
    result.rmsPx = inliers > 0 ? std::sqrt(squares / inliers) : 0;
    result.score = refined.score;
    result.cornerUncertaintyPx = refined.cornerSensitivityPx * refined.residualSigma;
    // Refinement that wandered off the features' consensus is not trusted.
    if (inliers < minInliers || inliers <= 8 + 0.3 * result.matches) {
        result.reason = noConsensus(inliers);
        return result;
    }
    if (refined.points == 0) {
        result.reason = QStringLiteral("the overlap has too little detail to confirm the homography");
        return result;
    }
    if (!(refined.cornerSensitivityPx <= options.maxNoiseSensitivityPx)) {
        result.reason = QStringLiteral("the overlap has too little detail to fix the homography: one grey level of "
                                       "noise would move a corner by %1 px, at most %2")
                            .arg(refined.cornerSensitivityPx, 0, 'g', 3)
                            .arg(options.maxNoiseSensitivityPx, 0, 'g', 3);
        return result;
    }
    // Written so that a minScore that is not a number refuses.
    if (!(refined.score >= options.minScore)) {
        result.reason = QStringLiteral("the photos do not agree where they overlap: score %1, at least %2 needed")
                            .arg(refined.score, 0, 'g', 4)
                            .arg(options.minScore, 0, 'g', 4);
        return result;
    }
    // The homography is handed over only here, after the last check; a refused result keeps its
    // initial one, so callers must look at accepted first.
    result.accepted = true;
    result.homography = h;
    return result;
}

namespace {

// Returns an empty string when the image can be used; registerPair takes emptiness as its sign to
// go on.
QString imageDefect(const QImage &image, const char *role)
{
    if (image.isNull()) {
        return QStringLiteral("%1 is not an image").arg(QLatin1String(role));
    }
    if (image.width() < smallestSide || image.height() < smallestSide) {
        return QStringLiteral("%1 is too small: %2 x %3 pixels, at least %4 x %4 needed")
            .arg(QLatin1String(role))
            .arg(image.width())
            .arg(image.height())
            .arg(smallestSide);
    }
    return QString();
}

} // namespace

QTransform TavoStitchingRegistrationResult::transform() const
{
    const std::array<double, 9> &h = homography;
    // QTransform multiplies row vectors from the left, while the homography is meant for column
    // vectors, so the matrix is passed transposed: the translation h[2], h[5] ends up in
    // QTransform's third row.
    return QTransform(h[0], h[3], h[6], h[1], h[4], h[7], h[2], h[5], h[8]);
}

// Checks SOURCE first and names only the first defect found. Exceptions from the steps inside the
// try block are turned into a reason, so the caller need only read the result.
TavoStitchingRegistrationResult TavoStitchingRegistration::registerPair(const QImage &source, const QImage &reference,
                                                                        const TavoStitchingRegistrationOptions &options)
{
    TavoStitchingRegistrationResult result;
    result.reason = imageDefect(source, "SOURCE");
    if (result.reason.isEmpty()) {
        result.reason = imageDefect(reference, "REFERENCE");
    }
    if (!result.reason.isEmpty()) {
        return result;
    }
    try {
        using namespace FeatureRegistration;
        // Must be a named object: a temporary would restore the old thread count at the end of
        // this line. Standing inside the try block, it is destroyed before the handler runs.
        const OpenCvThreads threads(threadCount(options.threads));
        const cv::Mat sourceGrey = greyCopy(source);
        const cv::Mat referenceGrey = greyCopy(reference);
        if (sourceGrey.empty() || referenceGrey.empty()) {
            result.reason = outOfMemoryReason();
            return result;
        }
        return registerDetected(detectPhoto(sourceGrey, options), detectPhoto(referenceGrey, options), options);
    } catch (...) {
        result.reason = FeatureRegistration::currentExceptionReason();
    }
    return result;
}

// Takes over each setting only when it lies in its valid range; otherwise the default of the
// options stays. A value that is not a number fails the comparisons and so also leaves the
// default.
TavoStitchingRegistrationOptions TavoStitchingRegistration::optionsFromSettings(
    const TavoStitchingGlobalSettings &settings)
{
    // The getters change nothing but are not declared const.
    TavoStitchingGlobalSettings &values = const_cast<TavoStitchingGlobalSettings &>(settings);
    TavoStitchingRegistrationOptions options;
    const double ambiguity = values.getAmbiguity();
    if (ambiguity > 0 && ambiguity <= 1) {
        options.ratioTest = ambiguity;
    }
    const double threshold = values.getThreshold();
    if (threshold > 0 && threshold <= 100) {
        options.inlierDistancePx = threshold;
    }
    const int iteration = values.getIteration();
    if (iteration > 0 && iteration <= 1000000) {
        options.maxIterations = iteration;
    }
    const double minScore = values.getMinScore();
    // Zero is allowed here, unlike for the settings above.
    if (minScore >= 0 && minScore <= 1) {
        options.minScore = minScore;
    }
    return options;
}

// Judges a homography from outside the registration with much wider limits than registerDetected
// uses, so one that passes here may still be refused there. An empty string means no defect.
QString TavoStitchingRegistration::homographyDefect(const std::array<double, 9> &h, QSize source)
{
    return HomographyGeometry::defect(h, source, handLimits);
}
