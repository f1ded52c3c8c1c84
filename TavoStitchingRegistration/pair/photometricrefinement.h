// Refinement of a homography on the intensities of the overlap: Gauss-Newton
// on SOURCE's strongest-gradient pixels, with a gain and an offset between
// the photos, and the check that the refined overlaps agree.
#ifndef PHOTOMETRICREFINEMENT_H
#define PHOTOMETRICREFINEMENT_H

#include "geometry/homographygeometry.h"

#include <opencv2/core.hpp>

#include <cmath>

namespace PhotometricRefinement {

struct Outcome {
    int points = 0;   // pixels of SOURCE that took part at the end
    double score = 0; // median cosine between the two photos' gradients, 0 ... 1
    // How far one grey level of intensity noise moves the worst corner of
    // the source outline (root mean square, reference pixels): small where
    // the overlap has detail enough to pin the homography down.
    double cornerSensitivityPx = HUGE_VAL;
    double residualSigma = 0; // robust root mean square residual, grey levels
};

// Refines h (source pixels to reference pixels of these two 8-bit grey
// images) in place. Stops when no corner of the source outline moves by more
// than stopPx, or after maxIterations. Deterministic whatever the thread
// count. Leaves h unchanged and returns no points when the overlap has too
// little detail.
Outcome refine(const cv::Mat &source, const cv::Mat &reference, HomographyGeometry::Matrix3 &h,
               double stopPx, int maxIterations);

// The score of h (see Outcome::score) over the whole overlap, unrefined:
// 0 when too few of SOURCE's strong-gradient pixels land in REFERENCE.
double overlapScore(const cv::Mat &source, const cv::Mat &reference, const HomographyGeometry::Matrix3 &h);

} // namespace PhotometricRefinement

#endif
