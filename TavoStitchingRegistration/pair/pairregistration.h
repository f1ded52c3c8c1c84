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

// Registers two detected photos exactly as registerPair registers the
// photos themselves. When inliers is given it receives the matches that
// agree with the final homography. Throws as detectPhoto does.
TavoStitchingRegistrationResult registerDetected(const DetectedPhoto &source, const DetectedPhoto &reference,
                                                 const TavoStitchingRegistrationOptions &options,
                                                 std::vector<Correspondence> *inliers = nullptr);

} // namespace FeatureRegistration

#endif
