// The global adjustment of a panorama: every photo's homography into the
// reference photo's frame, fitted to the agreeing matches of all registered
// pairs at once, so that no error piles up along a chain of pairs.
#ifndef HOMOGRAPHYADJUSTMENT_H
#define HOMOGRAPHYADJUSTMENT_H

#include "geometry/homographygeometry.h"
#include "pair/pairregistration.h"

#include <QSize>

#include <vector>

namespace HomographyAdjustment {

// The matches of one registered pair, by the photos' indices.
struct Link {
    int source = -1;
    int reference = -1;
    const std::vector<FeatureRegistration::Correspondence> *matches = nullptr;
};

struct Outcome {
    bool converged = false; // some step lowered the error
    int matches = 0;  // the matches fitted
    double rmsPx = 0; // their distance apart in the reference frame, root mean square
};

// Levenberg-Marquardt on the eight free entries of each homography but the
// reference's, which stays the identity, minimising the distance between
// where a pair's two photos send each of their matches in the reference
// frame. homographies hold the start (every photo of the links placed) and
// receive the result; photos that no link names are left as they are. When
// the fit fails (no finite step) homographies keep the start.
Outcome adjust(const std::vector<QSize> &sizes, int reference, const std::vector<Link> &links,
               std::vector<HomographyGeometry::Matrix3> &homographies);

} // namespace HomographyAdjustment

#endif
