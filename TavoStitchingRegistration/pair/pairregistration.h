// The second half of a registration: a pair registered from the features of
// its two photos (features/), by ratio-test matches, a robust estimate on
// the detection copies, refinement on the intensities from coarse to full
// resolution and the checks of pairchecks.h.
#ifndef TAVOSTITCHINGREGISTRATION_PAIR_PAIRREGISTRATION_H
#define TAVOSTITCHINGREGISTRATION_PAIR_PAIRREGISTRATION_H

#include "features/features.h"
#include "tavostitchingregistration.h"

#include <opencv2/core.hpp>

#include <vector>

namespace FeatureRegistration {

// A matching feature of two photos, in full-resolution pixels of each.
struct Correspondence {
    cv::Point2d source;
    cv::Point2d reference;
};

// For each of SOURCE's features, REFERENCE's two nearest, as
// cv::BFMatcher's knnMatch finds them.
using NearestFeatures = std::vector<std::vector<cv::DMatch>>;

// The nearest features of SOURCE's features first to end - 1, their
// queryIdx counted from SOURCE's first feature: each feature's are found
// on their own, so that slices of SOURCE, put together, give what all of
// it gives at once. Throws as detectPhoto does.
NearestFeatures nearestFeatures(const Features &source, const Features &reference, int first, int end);

// Registers two detected photos exactly as registerPair registers the
// photos themselves; with turning, as photos of a camera turning about its
// centre, whose homographies may stretch more (see shapeDefect). When
// inliers is given it receives the matches that
// agree with the final homography; when nearest is given, it holds the
// nearest features of all SOURCE's features (see nearestFeatures), else
// they are found here. Throws as detectPhoto does.
TavoStitchingRegistrationResult registerDetected(const DetectedPhoto &source, const DetectedPhoto &reference,
                                                 const TavoStitchingRegistrationOptions &options, bool turning,
                                                 std::vector<Correspondence> *inliers = nullptr,
                                                 const NearestFeatures *nearest = nullptr);

} // namespace FeatureRegistration

#endif
