// What a registration checks, each check giving its refusal in plain words
// (SOURCE and REFERENCE standing for the photos) or an empty string when it
// passes.
#ifndef TAVOSTITCHINGREGISTRATION_PAIR_PAIRCHECKS_H
#define TAVOSTITCHINGREGISTRATION_PAIR_PAIRCHECKS_H

#include "features/features.h"
#include "geometry/homographygeometry.h"
#include "pair/photometricrefinement.h"
#include "tavostitchingregistration.h"

#include <QImage>
#include <QString>

#include <cmath>

namespace FeatureRegistration {

// Registration accepts only moderate changes of scale and shape; a
// homography given by hand may go much further.
constexpr HomographyGeometry::Limits strictLimits{10, 0.1, 10, 0.1, 10};
constexpr HomographyGeometry::Limits handLimits{1000, 0.01, 100, -HUGE_VAL, HUGE_VAL};

// A photo given to registerPair in the role named: null, or a side shorter
// than smallestSide.
QString imageDefect(const QImage &image, const char *role);

// Either photo with fewer features than minInliers.
QString featureShortage(const Features &source, const Features &reference, int minInliers);

// Fewer ratio-test matches than minInliers.
QString matchShortage(int matches, int minInliers);

// Too few of the matches agree: fewer than minInliers, or not more than
// eight and 30 % of them; the refusal names the count that was needed and
// which of the two rules asked for it.
QString consensusShortfall(int agreeing, int matches, int minInliers);

// The refusal when agreeing of the matches the first homography left agree
// with a second one under which the photos agree by score as well.
QString repeatAmbiguity(int agreeing, double score);

// The agreeing matches span less than 1 % of either photo (the shares of
// their convex hulls).
QString coverShortfall(double sourceShare, double referenceShare);

// The refined overlap has too little detail, or its photos do not agree
// there, by the options' limits.
QString refinementShortfall(const PhotometricRefinement::Outcome &refined,
                            const TavoStitchingRegistrationOptions &options);

// The photometric score below minScore (see the options).
QString scoreShortfall(double score, double minScore);

// What strictLimits refuse of h; but for photos of a camera turning about
// its centre (turning), a homography that goes beyond their scale or shape
// only as far as handLimits allow is taken when a rotation holds it
// (CameraModel::rotationMisfit): a wide lens turned far stretches its far
// side many times, more than a flat scene's pair ever needs.
QString shapeDefect(const HomographyGeometry::Matrix3 &h, QSize source, QSize reference, bool turning);

} // namespace FeatureRegistration

#endif
