// The bundle adjustment of a camera turning about one point: every photo's
// rotation, a focal per photo size and optionally one radial term shared by
// all, fitted to the agreeing matches of all registered pairs at once.
#ifndef BUNDLEADJUSTMENT_H
#define BUNDLEADJUSTMENT_H

#include "camerageometry.h"

#include <tavostitchingcamera.h>

#include <QSize>
#include <QString>

#include <vector>

namespace CameraModel {

struct BundleOptions {
    enum class Lens {
        None,  // k1 stays 0
        Auto,  // k1 kept only where it lowers the error beyond what one more parameter explains
        FitK1, // k1 fitted
    };
    int maxIterations = 100;
    double lossScalePx = 1.5; // where the Cauchy loss starts to discount a match
    Lens lens = Lens::Auto;
    int threads = 1; // above 1, the two fits of Lens::Auto run side by side
};

// Under Lens::Auto the fit is made from the start without k1 and with it;
// k1 is kept when the robust cost falls by more than 6 % (the rms by about
// 3 %) and an F test of one parameter more passes at 0.1 %.

// The distance between a pair's matches after the fit, in pixels: the root
// mean square over both directions of where a match's ray from one photo
// lands in the other, from its own point there.
struct PairRms {
    int source = -1; // source < reference
    int reference = -1;
    int matches = 0;
    double rmsPx = 0;
};

struct BundleResult {
    enum class Termination { Converged, IterationLimit, Failure };
    // Per photo given: the fitted camera; the start for a photo that no pair
    // with matches names, and for all of them on failure.
    std::vector<TavoStitchingCamera> cameras;
    std::vector<PairRms> pairs; // by source, then reference
    int matches = 0;
    double rmsPx = 0; // over all pairs, as per pair
    int iterations = 0;
    Termination termination = Termination::Failure;
    QString reason; // one line: why the fit stopped, or why it could not start
};

// Fits the cameras to the pairs' matches, minimising under a Cauchy loss
// the distance between the two rays of each match (their chord times the
// focal: the reprojection error near the photos' centres). start gives each
// photo's rotation (world to camera) and focal; the principal points are
// put at the photos' centres, photos of the same size share their focal
// (the start's of the lowest index among them), k1 starts at 0, and the
// rotation of the lowest photo index that a pair with matches names is held
// as given (the gauge). The result does not depend on the order of the
// pairs, on which photo of a pair is its source, or on the order of a
// pair's matches; Ceres runs on one thread, so neither on the thread count.
// Fails softly, with a reason, for a pair that names no photo or one photo
// twice, a start that holds no rotation or focal, a match that is not a
// finite point, no matches, a loss scale that is not positive, or a fit
// that breaks down.
BundleResult adjustCameras(const std::vector<QSize> &sizes, const std::vector<TavoStitchingCamera> &start,
                           const std::vector<PairMatches> &pairs, const BundleOptions &options = {});

} // namespace CameraModel

#endif
