#include "pair/pairregistration.h"

#include "features/nearestfeatures.h"
#include "geometry/homographygeometry.h"
#include "pair/pairchecks.h"
#include "pair/photometricrefinement.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace FeatureRegistration {

namespace {

using HomographyGeometry::Matrix3;

// The fixed seed of the robust estimator: the same answer on every run.
constexpr int estimatorSeed = 20131;
// Stop refining when no corner of SOURCE moves by more than this many
// full-resolution pixels; the coarser levels only need to hand the next
// level a start inside its reach.
constexpr double finalStopPx = 1e-3;
constexpr double coarseStopPx = 1e-2;
constexpr int refinementIterations = 30;
// Corner shift per grey level of noise above which strong edges leave
// SOURCE's corners loose; exact pairs of full detail stay near 0.01.
constexpr double looseCornersPx = 0.05;
// A second homography is another offset of a repeating pattern when it
// sends its matches this many inlier distances from the first (median).
constexpr double offsetApart = 4;
// The second look at a pair with parallax: the grid it marks the features'
// cells on, this many across the longer side; and the least share of the
// matches that must agree for it. Where parallax moves a part of the scene
// the rest still holds a good share of the features, while a lookalike that
// no homography maps (a copy pushed about by waves) agrees only in bits.
constexpr int consensusCells = 48;
constexpr double consensusShare = 0.4;

QSize sizeOf(const cv::Mat &image)
{
    return QSize(image.cols, image.rows);
}

// Matched feature positions, in the detection copies' pixels.
struct Matches {
    std::vector<cv::Point2f> from; // SOURCE
    std::vector<cv::Point2f> to;   // REFERENCE
};

Matches ratioMatches(const Features &source, const Features &reference, const NearestFeatures &candidates,
                     double ratio)
{
    Matches matches;
    for (const std::vector<cv::DMatch> &pair : candidates) {
        if (pair.size() == 2 && pair[0].distance < ratio * pair[1].distance) {
            matches.from.push_back(source.keypoints[pair[0].queryIdx].pt);
            matches.to.push_back(reference.keypoints[pair[0].trainIdx].pt);
        }
    }
    return matches;
}

Matrix3 fromMat(const cv::Mat &h)
{
    Matrix3 m;
    for (int i = 0; i < 9; ++i) {
        m[i] = h.at<double>(i / 3, i % 3);
    }
    return m;
}

// The robust estimate between the detection copies, h22 = 1; false when
// the estimator finds none.
bool robustEstimate(const Matches &matches, double threshold, int maxIterations, Matrix3 &h)
{
    cv::UsacParams usac;
    usac.isParallel = false;
    usac.randomGeneratorState = estimatorSeed;
    usac.maxIterations = std::max(1, maxIterations);
    usac.threshold = threshold;
    usac.score = cv::SCORE_METHOD_MAGSAC;
    usac.loMethod = cv::LOCAL_OPTIM_SIGMA;
    usac.sampler = cv::SAMPLING_UNIFORM;
    usac.confidence = 0.999;
    const cv::Mat estimate = cv::findHomography(matches.from, matches.to, cv::noArray(), usac);
    if (estimate.empty()) {
        return false;
    }
    h = HomographyGeometry::normalized(fromMat(estimate));
    return true;
}

double transferError(const Matrix3 &h, const cv::Point2f &from, const cv::Point2f &to)
{
    double x, y;
    if (!HomographyGeometry::mapPoint(h, from.x, from.y, &x, &y)) {
        return HUGE_VAL;
    }
    return std::hypot(x - to.x, y - to.y);
}

Matches agreeingWith(const Matrix3 &h, const Matches &matches, double threshold)
{
    Matches agreeing;
    for (size_t i = 0; i < matches.from.size(); ++i) {
        if (transferError(h, matches.from[i], matches.to[i]) <= threshold) {
            agreeing.from.push_back(matches.from[i]);
            agreeing.to.push_back(matches.to[i]);
        }
    }
    return agreeing;
}

// A second homography that the matches the first left over agree with,
// under which the photos agree as well as an accepted pair's must: the
// content repeats (a tiled texture, a row of like windows) and which offset
// is right the photos cannot say. The photos' agreement is measured over
// the whole overlap, where another plane seen with parallax falls short.
// Empty when there is none.
QString ambiguity(const DetectedPhoto &source, const DetectedPhoto &reference, const Matches &matches,
                  const Matrix3 &smallH, double threshold, const TavoStitchingRegistrationOptions &options,
                  int minInliers)
{
    Matches rest;
    for (size_t i = 0; i < matches.from.size(); ++i) {
        if (!(transferError(smallH, matches.from[i], matches.to[i]) <= threshold)) {
            rest.from.push_back(matches.from[i]);
            rest.to.push_back(matches.to[i]);
        }
    }
    Matrix3 otherH;
    if (int(rest.from.size()) < minInliers || !robustEstimate(rest, threshold, options.maxIterations, otherH)) {
        return QString();
    }
    const Matches other = agreeingWith(otherH, rest, threshold);
    const int agreeing = int(other.from.size());
    if (!consensusShortfall(agreeing, int(rest.from.size()), minInliers).isEmpty()
        || !HomographyGeometry::defect(otherH, sizeOf(source.small), strictLimits).isEmpty()) {
        return QString();
    }
    // Matches just beyond the threshold of a strong perspective agree with
    // a homography next to the first: another offset lies well apart.
    std::vector<double> apart;
    for (size_t i = 0; i < other.from.size(); ++i) {
        double x, y;
        HomographyGeometry::mapPoint(otherH, other.from[i].x, other.from[i].y, &x, &y);
        apart.push_back(transferError(smallH, other.from[i], cv::Point2f(float(x), float(y))));
    }
    std::nth_element(apart.begin(), apart.begin() + apart.size() / 2, apart.end());
    if (!(apart[apart.size() / 2] > offsetApart * threshold)) {
        return QString();
    }
    // A bar lowered for photos with parallax, whose other planes agree in
    // part, does not lower this one.
    const double score = PhotometricRefinement::overlapScore(source.small, reference.small, otherH);
    const double bar = std::max(options.minScore, TavoStitchingRegistrationOptions().minScore);
    return score >= bar ? repeatAmbiguity(agreeing, score) : QString();
}

double hullShare(const std::vector<cv::Point2f> &points, QSize size)
{
    std::vector<cv::Point2f> hull;
    cv::convexHull(points, hull);
    return cv::contourArea(hull) / (double(size.width()) * size.height());
}

// When strong edges leave SOURCE's corners loose, as a strip of detail
// along the horizon of a smooth sky does, the last level is refined once
// more with the faint gradients too, sampled as smooth shading. Of 100 exact
// pairs of a sky of soft clouds over such a strip (10 to 30 % of the view),
// 97 came within 0.1 px at the corners so, 17 before (the worst 0.22 px off
// instead of 1.5); over a sky with no structure at all, the worst accepted
// 0.48 px off instead of 1.19. The check of the detail stays the strong
// edges' own: faint gradients make no pair acceptable that strong edges
// alone leave too loose.
void refineWithWeakDetail(const cv::Mat &source, const cv::Mat &reference, Matrix3 &h, double stopPx,
                          const PhotometricRefinement::Region &region, PhotometricRefinement::Outcome &refined)
{
    Matrix3 again = h;
    PhotometricRefinement::Outcome weak =
        PhotometricRefinement::refine(source, reference, again, stopPx, refinementIterations, region, true);
    if (weak.points == 0) {
        return;
    }
    weak.cornerSensitivityPx = refined.cornerSensitivityPx;
    refined = weak;
    h = again;
}

// Coarse to fine on copies a few times apart, ending at full resolution;
// the detection copies serve as the first level. A level is a power of
// each photo's detection scale: 1, then 1/2 when that scale is small, then 0.
// Refines h (full-resolution pixels) in place and gives the last level's
// outcome; a level that finds too little detail ends the refinement.
PhotometricRefinement::Outcome refineCoarseToFine(const DetectedPhoto &sourcePhoto,
                                                  const DetectedPhoto &referencePhoto, Matrix3 &h,
                                                  const PhotometricRefinement::Region &region)
{
    const double sourceScale = sourcePhoto.scale;
    const double referenceScale = referencePhoto.scale;
    const QSize sourceSize = sizeOf(sourcePhoto.grey);
    const QSize referenceSize = sizeOf(referencePhoto.grey);
    std::vector<double> exponents{1};
    if (std::min(sourceScale, referenceScale) < halfwayBelow) {
        exponents.push_back(0.5);
    }
    if (std::min(sourceScale, referenceScale) < 1) {
        exponents.push_back(0);
    }
    PhotometricRefinement::Outcome refined;
    for (double exponent : exponents) {
        const cv::Mat levelSource = levelCopy(sourcePhoto, exponent);
        const cv::Mat levelReference = levelCopy(referencePhoto, exponent);
        const Matrix3 toLevelSource = HomographyGeometry::resizeMatrix(sourceSize, sizeOf(levelSource));
        const Matrix3 toLevelReference = HomographyGeometry::resizeMatrix(referenceSize, sizeOf(levelReference));
        Matrix3 fromLevelSource, fromLevelReference;
        HomographyGeometry::invert(toLevelSource, &fromLevelSource);
        HomographyGeometry::invert(toLevelReference, &fromLevelReference);
        Matrix3 levelH = HomographyGeometry::multiply(toLevelReference, HomographyGeometry::multiply(h, fromLevelSource));
        const double stopPx = exponent == 0 ? finalStopPx : coarseStopPx * std::pow(referenceScale, exponent);
        refined =
            PhotometricRefinement::refine(levelSource, levelReference, levelH, stopPx, refinementIterations, region);
        if (refined.points == 0) {
            break;
        }
        if (exponent == exponents.back() && refined.cornerSensitivityPx > looseCornersPx) {
            refineWithWeakDetail(levelSource, levelReference, levelH, stopPx, region, refined);
        }
        h = HomographyGeometry::normalized(HomographyGeometry::multiply(
            fromLevelReference, HomographyGeometry::multiply(levelH, toLevelSource)));
    }
    return refined;
}

struct Evidence {
    int inliers = 0;
    double squares = 0; // of their transfer errors
};

// The matches that agree with the final homography h, in full-resolution
// REFERENCE pixels, each appended to agreeing when it is given.
Evidence fullResolutionEvidence(const Matches &matches, const Matrix3 &h, const Matrix3 &fromSmallSource,
                                const Matrix3 &fromSmallReference, double threshold,
                                std::vector<Correspondence> *agreeing)
{
    const Matrix3 smallToFull = HomographyGeometry::multiply(h, fromSmallSource);
    Evidence evidence;
    for (size_t i = 0; i < matches.from.size(); ++i) {
        double x, y;
        HomographyGeometry::mapPoint(fromSmallReference, matches.to[i].x, matches.to[i].y, &x, &y);
        const double error = transferError(smallToFull, matches.from[i], cv::Point2f(float(x), float(y)));
        if (error <= threshold) {
            ++evidence.inliers;
            evidence.squares += error * error;
            if (agreeing) {
                double sx, sy;
                HomographyGeometry::mapPoint(fromSmallSource, matches.from[i].x, matches.from[i].y, &sx, &sy);
                agreeing->push_back({cv::Point2d(sx, sy), cv::Point2d(x, y)});
            }
        }
    }
    return evidence;
}

// The checks after the refinement, of h refined with outcome; result holds
// what was found before. The matches that agree with h go to agreeing.
TavoStitchingRegistrationResult checkedRefinement(const DetectedPhoto &sourcePhoto,
                                                  const DetectedPhoto &referencePhoto, const Matches &matches,
                                                  double smallThreshold, const Matrix3 &h,
                                                  const PhotometricRefinement::Outcome &refined,
                                                  const TavoStitchingRegistrationOptions &options, bool turning,
                                                  TavoStitchingRegistrationResult result,
                                                  std::vector<Correspondence> *agreeing)
{
    const QSize sourceSize = sizeOf(sourcePhoto.grey);
    const QSize referenceSize = sizeOf(referencePhoto.grey);
    result.reason = shapeDefect(h, sourceSize, referenceSize, turning);
    if (!result.reason.isEmpty()) {
        return result;
    }
    const HomographyGeometry::Overlap shares = HomographyGeometry::overlap(h, sourceSize, referenceSize);
    result.sourceOverlap = shares.sourceShare;
    result.referenceOverlap = shares.referenceShare;
    if (shares.sourceShare <= 0 || shares.referenceShare <= 0) {
        result.reason = QStringLiteral("the photos do not appear to overlap");
        return result;
    }

    Matrix3 fromSmallSource, fromSmallReference;
    HomographyGeometry::invert(HomographyGeometry::resizeMatrix(sourceSize, sizeOf(sourcePhoto.small)),
                               &fromSmallSource);
    HomographyGeometry::invert(HomographyGeometry::resizeMatrix(referenceSize, sizeOf(referencePhoto.small)),
                               &fromSmallReference);
    const Evidence evidence = fullResolutionEvidence(matches, h, fromSmallSource, fromSmallReference,
                                                     smallThreshold / referencePhoto.scale, agreeing);
    result.inliers = evidence.inliers;
    result.rmsPx = evidence.inliers > 0 ? std::sqrt(evidence.squares / evidence.inliers) : 0;
    result.score = refined.score;
    result.cornerUncertaintyPx = refined.cornerSensitivityPx * refined.residualSigma;
    // Refinement that wandered off the features' consensus is not trusted.
    result.reason = consensusShortfall(evidence.inliers, result.matches, std::max(4, options.minInliers));
    if (result.reason.isEmpty()) {
        result.reason = refinementShortfall(refined, options);
    }
    if (!result.reason.isEmpty()) {
        return result;
    }
    result.accepted = true;
    result.homography = h;
    return result;
}

// The second look at a pair whose photos do not agree over the whole
// overlap: refined again from start (full-resolution pixels) on the cells
// that hold the features' agreeing matches (agreeingFrom, in the detection
// copy), then on those and every cell where that refinement makes the
// photos agree, and scored there. Parallax moves a part of the scene that
// no homography holds; the homography of the rest is then the one to keep.
// The detail is still measured at SOURCE's corners: a part too small to
// pin them down is refused.
TavoStitchingRegistrationResult consensusRefinement(const DetectedPhoto &sourcePhoto,
                                                    const DetectedPhoto &referencePhoto, const Matches &matches,
                                                    const std::vector<cv::Point2f> &agreeingFrom,
                                                    double smallThreshold, const Matrix3 &start,
                                                    const TavoStitchingRegistrationOptions &options, bool turning,
                                                    const TavoStitchingRegistrationResult &result,
                                                    std::vector<Correspondence> *agreeing)
{
    const PhotometricRefinement::Region seed =
        PhotometricRefinement::regionAround(agreeingFrom, sourcePhoto.small.size(), consensusCells);
    Matrix3 seeded = start;
    refineCoarseToFine(sourcePhoto, referencePhoto, seeded, seed);
    Matrix3 fromSmallSource;
    HomographyGeometry::invert(HomographyGeometry::resizeMatrix(sizeOf(sourcePhoto.grey), sizeOf(sourcePhoto.small)),
                               &fromSmallSource);
    const Matrix3 smallSeeded = HomographyGeometry::multiply(
        HomographyGeometry::resizeMatrix(sizeOf(referencePhoto.grey), sizeOf(referencePhoto.small)),
        HomographyGeometry::multiply(seeded, fromSmallSource));
    const PhotometricRefinement::Region grown = PhotometricRefinement::withAgreeingCells(
        sourcePhoto.small, referencePhoto.small, smallSeeded, seed, options.minScore);
    Matrix3 h = start;
    const PhotometricRefinement::Outcome refined = refineCoarseToFine(sourcePhoto, referencePhoto, h, grown);
    return checkedRefinement(sourcePhoto, referencePhoto, matches, smallThreshold, h, refined, options, turning, result,
                             agreeing);
}

} // namespace

NearestFeatures nearestFeatures(const Features &source, const Features &reference, int first, int end)
{
    NearestFeatures nearest;
    if (first >= end || reference.descriptors.empty()) {
        return nearest;
    }
    nearest = twoNearest(source.descriptors.rowRange(first, end), reference.descriptors);
    for (std::vector<cv::DMatch> &pair : nearest) {
        for (cv::DMatch &match : pair) {
            match.queryIdx += first;
        }
    }
    return nearest;
}

TavoStitchingRegistrationResult registerDetected(const DetectedPhoto &sourcePhoto,
                                                 const DetectedPhoto &referencePhoto,
                                                 const TavoStitchingRegistrationOptions &options, bool turning,
                                                 std::vector<Correspondence> *agreeingMatches,
                                                 const NearestFeatures *nearest)
{
    TavoStitchingRegistrationResult result;
    const QSize sourceSize = sizeOf(sourcePhoto.grey);
    const QSize referenceSize = sizeOf(referencePhoto.grey);
    const int minInliers = std::max(4, options.minInliers);
    const Matrix3 toSmallSource = HomographyGeometry::resizeMatrix(sourceSize, sizeOf(sourcePhoto.small));
    const Matrix3 toSmallReference = HomographyGeometry::resizeMatrix(referenceSize, sizeOf(referencePhoto.small));

    result.reason = featureShortage(sourcePhoto.features, referencePhoto.features, minInliers);
    if (!result.reason.isEmpty()) {
        return result;
    }
    const Matches matches = ratioMatches(
        sourcePhoto.features, referencePhoto.features,
        nearest ? *nearest
                : nearestFeatures(sourcePhoto.features, referencePhoto.features, 0,
                                  sourcePhoto.features.descriptors.rows),
        options.ratioTest);
    result.matches = int(matches.from.size());
    result.reason = matchShortage(result.matches, minInliers);
    if (!result.reason.isEmpty()) {
        return result;
    }

    // Features sit to about a pixel of the copy they were found on.
    const double smallThreshold = std::max(1.0, options.inlierDistancePx * referencePhoto.scale);
    Matrix3 smallH;
    if (!robustEstimate(matches, smallThreshold, options.maxIterations, smallH)) {
        result.reason = consensusShortfall(0, result.matches, minInliers);
        return result;
    }
    const Matches agreeing = agreeingWith(smallH, matches, smallThreshold);
    result.inliers = int(agreeing.from.size());
    result.reason = consensusShortfall(result.inliers, result.matches, minInliers);
    if (result.reason.isEmpty()) {
        result.reason = coverShortfall(hullShare(agreeing.from, sizeOf(sourcePhoto.small)),
                                       hullShare(agreeing.to, sizeOf(referencePhoto.small)));
    }
    if (result.reason.isEmpty()) {
        result.reason = ambiguity(sourcePhoto, referencePhoto, matches, smallH, smallThreshold, options, minInliers);
    }
    if (!result.reason.isEmpty()) {
        return result;
    }

    Matrix3 fromSmallReference;
    HomographyGeometry::invert(toSmallReference, &fromSmallReference);
    Matrix3 h = HomographyGeometry::normalized(HomographyGeometry::multiply(
        fromSmallReference, HomographyGeometry::multiply(smallH, toSmallSource)));
    result.reason = shapeDefect(h, sourceSize, referenceSize, turning);
    if (!result.reason.isEmpty()) {
        return result;
    }
    Matrix3 refinedH = h;
    const PhotometricRefinement::Outcome refined = refineCoarseToFine(sourcePhoto, referencePhoto, refinedH, {});
    const TavoStitchingRegistrationResult whole = checkedRefinement(
        sourcePhoto, referencePhoto, matches, smallThreshold, refinedH, refined, options, turning, result,
        agreeingMatches);
    if (whole.accepted || whole.reason != scoreShortfall(whole.score, options.minScore)
        || !(agreeing.from.size() >= consensusShare * matches.from.size())) {
        return whole;
    }
    std::vector<Correspondence> consensusMatches;
    const TavoStitchingRegistrationResult consensus =
        consensusRefinement(sourcePhoto, referencePhoto, matches, agreeing.from, smallThreshold, h, options, turning,
                            result, agreeingMatches ? &consensusMatches : nullptr);
    if (!consensus.accepted) {
        return whole;
    }
    if (agreeingMatches) {
        *agreeingMatches = std::move(consensusMatches);
    }
    return consensus;
}

} // namespace FeatureRegistration
