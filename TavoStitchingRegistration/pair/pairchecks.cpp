/*
 * Turns the figures of a pair's registration into verdicts: an empty string lets the pair pass,
 * and anything else is the sentence that says why it is refused. The checks keep no state and take
 * their figures from the caller, from the pictures' size through features, matches and agreement
 * to the refined score and the homography's shape. Several comparisons are negated so that a NaN
 * refuses.
 */
#include "pair/pairchecks.h"

#include "camera/focalestimate.h"

#include <cmath>

namespace FeatureRegistration {

namespace {

QString percent(double share)
{
    return QString::number(100 * share, 'f', share < 0.1 ? 2 : 1);
}

QString featureShortage(const Features &features, const char *role, int minInliers)
{
    if (int(features.keypoints.size()) >= minInliers) {
        return QString();
    }
    return QStringLiteral("too few distinctive features in %1: %2, at least %3 needed")
        .arg(QLatin1String(role))
        .arg(features.keypoints.size())
        .arg(minInliers);
}

} // namespace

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

// SOURCE is looked at first and is the one named when both fall short.
QString featureShortage(const Features &source, const Features &reference, int minInliers)
{
    const QString reason = featureShortage(source, "SOURCE", minInliers);
    return reason.isEmpty() ? featureShortage(reference, "REFERENCE", minInliers) : reason;
}

QString matchShortage(int matches, int minInliers)
{
    if (matches >= minInliers) {
        return QString();
    }
    return QStringLiteral("the photos do not appear to overlap: %1 features match, at least %2 needed")
        .arg(matches)
        .arg(minInliers);
}

QString consensusShortfall(int agreeing, int matches, int minInliers)
{
    // The fewest that pass "more than 8 and 30 % of the matches".
    const int shareNeeded = int(std::floor(8 + 0.3 * matches)) + 1;
    // Both thresholds must be met, and the message names the higher. 100 matches need floor(38) +
    // 1 = 39; with 20 matches the share asks for 15, so a minInliers of 20 is what gets reported.
    if (agreeing >= minInliers && agreeing >= shareNeeded) {
        return QString();
    }
    const bool fewest = minInliers >= shareNeeded;
    return QStringLiteral("no consistent homography: %1 of %2 matches agree, at least %3 needed (%4)")
        .arg(agreeing)
        .arg(matches)
        .arg(fewest ? minInliers : shareNeeded)
        .arg(fewest ? QStringLiteral("the fewest that can be accepted")
                    : QStringLiteral("more than 8 and 30 % of the matches"));
}

// Words the refusal without testing anything: the caller has already decided that the match is
// ambiguous.
QString repeatAmbiguity(int agreeing, double score)
{
    return QStringLiteral("the match is ambiguous: %1 of the other matches agree with a second homography under "
                          "which the photos agree as well (score %2), as a repeating pattern does")
        .arg(agreeing)
        .arg(score, 0, 'g', 4);
}

QString coverShortfall(double sourceShare, double referenceShare)
{
    // A share of exactly 0.01 passes. When both lack cover, SOURCE is the one reported.
    if (!(sourceShare < 0.01 || referenceShare < 0.01)) {
        return QString();
    }
    const bool sourceLacks = sourceShare < 0.01;
    return QStringLiteral("the agreeing matches cover too little of %1: %2 % of it, at least 1 % needed")
        .arg(sourceLacks ? QStringLiteral("SOURCE") : QStringLiteral("REFERENCE"),
             percent(sourceLacks ? sourceShare : referenceShare));
}

QString refinementShortfall(const PhotometricRefinement::Outcome &refined,
                            const TavoStitchingRegistrationOptions &options)
{
    // Missing points are reported before the sensitivity and the score are looked at, and the
    // score is judged last, by the same rule as scoreShortfall() applies elsewhere.
    if (refined.points == 0) {
        return QStringLiteral("the overlap has too little detail to confirm the homography");
    }
    if (!(refined.cornerSensitivityPx <= options.maxNoiseSensitivityPx)) {
        return QStringLiteral("the overlap has too little detail to fix the homography: one grey level of "
                              "noise would move a corner by %1 px, at most %2")
            .arg(refined.cornerSensitivityPx, 0, 'g', 3)
            .arg(options.maxNoiseSensitivityPx, 0, 'g', 3);
    }
    return scoreShortfall(refined.score, options.minScore);
}

// A homography within strictLimits passes at once. One outside them gets a second chance if
// turning is set and handLimits accept it: it must then fit a camera's rotation. Whichever later
// test fails, the reason returned is the one from the strict limits.
QString shapeDefect(const HomographyGeometry::Matrix3 &h, QSize source, QSize reference, bool turning)
{
    const QString reason = HomographyGeometry::defect(h, source, strictLimits);
    if (reason.isEmpty() || !turning || !HomographyGeometry::defect(h, source, handLimits).isEmpty()) {
        return reason;
    }
    // A rotation's homography estimated on the detection copies misses by
    // up to about 0.007, a flat scene's general homography by tenths.
    constexpr double rotationTolerance = 0.02;
    // The tolerance sits between the two sizes of misfit: nearly three times a true rotation's
    // 0.007, yet well under a flat scene's tenths.
    return CameraModel::rotationMisfit(h, source, reference) <= rotationTolerance ? QString() : reason;
}

QString scoreShortfall(double score, double minScore)
{
    // Written so that a minScore that is not a number refuses.
    if (!(score >= minScore)) {
        return QStringLiteral("the photos do not agree where they overlap: score %1, at least %2 needed")
            .arg(score, 0, 'g', 4)
            .arg(minScore, 0, 'g', 4);
    }
    return QString();
}

} // namespace FeatureRegistration
