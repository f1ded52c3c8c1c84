// The planning's steps for photos of a camera turning about one point, after
// the homographies: the matches the cameras are fitted to, the cameras
// themselves (first focal, first rotations, the adjustment, the level), and
// the choice between them and the homographies, with the projection. Photos
// are named by rank, as in the other steps.
#ifndef TAVOSTITCHINGREGISTRATION_PLANNER_CAMERASTEPS_H
#define TAVOSTITCHINGREGISTRATION_PLANNER_CAMERASTEPS_H

#include "camera/camerageometry.h"
#include "camera/focalestimate.h"
#include "camera/modelchoice.h"
#include "planner/planningsteps.h"

#include <QString>

#include <vector>

namespace PanoramaPlanning {

// Up to a few hundred of the agreeing matches of every accepted pair of the
// kept group, spread over its source photo, at full resolution: each
// feature's place in the source photo, and where the
// reference photo shows the same detail (see cameramatches.cpp for why not
// where the pair's homography sends it). By rank; pairs in the order tried.
std::vector<CameraModel::PairMatches> cameraMatches(const RankedPhotos &ranked, const Groups &groups,
                                                    const std::vector<PairTry> &tries);

// The distance apart of matches through the homographies into the
// reference (toReference, by rank): each match sent both ways between its
// photos, root mean square in photo pixels, as the bundle adjustment
// measures its own. Infinite when a match is sent to infinity or a
// homography cannot be inverted.
double homographyRmsPx(const std::vector<CameraModel::PairMatches> &matches, const std::vector<Matrix3> &toReference);

// The rotation model of the kept group, by rank.
struct CameraFit {
    bool held = false; // false: reason says why there are no cameras
    QString reason;
    std::vector<TavoStitchingCamera> cameras; // by rank; a default camera outside the group
    std::vector<CameraModel::FocalSource> focalSources; // by rank: where each photo's first focal came from
    int matches = 0;
    double rmsPx = 0; // over the matches, as homographyRmsPx measures
    CameraModel::PhotoSpan span;
};

// The cameras of the kept group fitted to matches: the first focal per
// photo size from the hints (by rank, 0 for none), else from the pairs'
// homographies, else a 50 degree view; the first rotations chained from the
// pairs' homographies out from reference; the bundle adjustment under
// wide's lens; the world levelled unless wide says not (then the
// reference's frame); the span; on up to threads threads. Not held, with a
// reason, when the hints of
// photos of one size disagree or disagree with the homographies, when the
// adjustment fails or does not converge, or when its focal is no camera's.
CameraFit fitCameras(const RankedPhotos &ranked, int reference, const Groups &groups,
                     const std::vector<PairTry> &tries, const std::vector<CameraModel::PairMatches> &matches,
                     const std::vector<double> &hintsByRank, const TavoStitchingPanoramaOptions &wide,
                     int threads);

// The model and projection fields of plan from the fit, wide's choices and
// whether the homographies held (homographyRms their figure over the same
// matches); the photos named by their index again. False, with plan.reason,
// when no model can be had: the homographies failed and the cameras did not
// hold, the rotation model was asked for and did not hold, or a plane was
// asked for photos that a plane cannot hold.
bool chooseWideModel(const RankedPhotos &ranked, const Groups &groups, const CameraFit &fit, bool homographiesHeld,
                     double homographyRms, const TavoStitchingPanoramaOptions &wide, TavoStitchingPanoramaPlan &plan);

} // namespace PanoramaPlanning

#endif
