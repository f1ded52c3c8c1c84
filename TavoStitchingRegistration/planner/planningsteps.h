// The steps of a panorama's planning, in the order that
// TavoStitchingPanoramaPlanner::plan takes them: detect the photos and rank
// them by content, rank each photo's candidate partners by a cheap match
// count, register the pairs worth it, drop the accepted pairs that
// contradict the others, pick the largest group joined by the pairs left,
// then choose its reference, put its photos in placing order, chain the
// pairs into a start and adjust all homographies at once.
// From the detection on, a photo is named by its rank, its place in the
// order of content; the plan names it by its index again.
#ifndef TAVOSTITCHINGREGISTRATION_PLANNER_PLANNINGSTEPS_H
#define TAVOSTITCHINGREGISTRATION_PLANNER_PLANNINGSTEPS_H

#include "features/features.h"
#include "geometry/homographygeometry.h"
#include "pair/pairregistration.h"
#include "planner/homographyadjustment.h"
#include "tavostitchingpanoramaplanner.h"

#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

#include <vector>

namespace PanoramaPlanning {

using FeatureRegistration::Correspondence;
using FeatureRegistration::DetectedPhoto;
using HomographyGeometry::Matrix3;
using Progress = TavoStitchingPanoramaPlanner::Progress;

// The cheap count that picks the pairs worth registering: ratio-test matches
// among each photo's strongest few hundred features. The least count worth
// a registration.
constexpr int cheapFeatures = 400;
constexpr int leastCheapMatches = 8;

// The photos in the order of their content, then name: every choice after
// the detection is made in this order, never in the order given.
struct RankedPhotos {
    std::vector<int> index;              // by rank: the photo's index in the list given
    std::vector<QString> names;          // by rank
    std::vector<QSize> sizes;            // by rank
    std::vector<bool> usable;            // by rank: large enough to be registered
    std::vector<DetectedPhoto> detected; // by rank, for the usable photos
};

// Finds every usable photo's features and ranks the photos; false, with the
// reason, when memory runs out. Throws as detectPhoto does.
bool detectAndRank(const QList<QImage> &photos, const QStringList &names,
                   const TavoStitchingRegistrationOptions &options, const Progress &progress, RankedPhotos &ranked,
                   QString &reason);

struct Candidates {
    std::vector<std::vector<int>> cheap;    // cheap[a][b]: the cheap count of ranks a and b, 0 on the diagonal
    std::vector<std::vector<int>> partners; // by rank: the ranks of at least leastCheapMatches, best first
};

// The cheap count of every pair of usable photos, and each photo's partners by it.
Candidates rankCandidates(const RankedPhotos &ranked, double ratioTest);

struct PairTry {
    int first;  // ranks, first < second; first is the source
    int second;
    int cheapMatches;
    TavoStitchingRegistrationResult result;
    // The accepted pair's agreeing matches, where the refined homography
    // sends them in REFERENCE; none for a refused pair.
    std::vector<Correspondence> inliers;
    // Why the plan leaves this accepted pair out; empty when it uses it.
    QString dropped;
    // Whether the pair joins its photos in the plan.
    bool joins() const { return result.accepted && dropped.isEmpty(); }
};

// Registers each photo with its partners, the best first, until a few pairs
// are accepted or its tries run out; each pair once, whichever photo reaches
// it first. Every pair tried, in the order of the ranks; with turning, as
// photos of a camera turning about its centre (see registerDetected).
std::vector<PairTry> registerPairs(const RankedPhotos &ranked, const Candidates &candidates,
                                   const TavoStitchingRegistrationOptions &options, bool turning,
                                   const Progress &progress);

// The rule for dropping a pair as contradicting the others. Placed by a
// tree of the other pairs, its matches must land, for each pair of the
// loop it closes with the tree, farther from where its own homography
// sends them than both contradictionFactor times its own fit (rmsPx) and
// contradictionShare of the smaller side of its photos; and every photo of
// that loop must see the first through the tree's homographies in front of
// its horizon, unfolded and scaled less than a hundred times. A match
// between repeats of one pattern, or between the first and last views of a
// sweep along a repeating scene, is off by a whole step between views per
// pair of such a loop. A chain of homographies round a camera's full turn
// drifts too, by a few hundred pixels round ten views with a little lens
// distortion, since each homography is carried far outside the overlap it
// was fitted on; but such a loop passes photos that see each other beyond
// the horizon and is never judged here: a full turn stays whole for the
// camera model, however poorly one plane holds it. The joint fit's figures
// only name the pair worst off when the fitted homographies fail.
constexpr double contradictionFactor = 10;
constexpr double contradictionShare = 0.1;

// How far apart, root mean square in REFERENCE pixels, the pair's matches
// land when its two photos are placed in one frame by the homographies
// given; infinite when a match lands beyond the horizon.
double placedRmsPx(const PairTry &pair, const Matrix3 &sourceToFrame, const Matrix3 &referenceToFrame);

// Whether matches placedRms apart contradict the pair's own homography (see
// contradictionFactor).
bool contradicts(const RankedPhotos &ranked, const PairTry &pair, double placedRms);

// Where matches placedRms apart land, in words: "N px from where its own
// homography sends them".
QString placedDistance(double placedRms);

// Marks as dropped, with the reason, every accepted pair that contradicts
// a tree of the strongest accepted pairs (the most agreeing matches first,
// then by rank) spanning its photos, where the loop it closes with the
// tree stays within one plane; the tree's pairs are kept, so the photos
// joined stay joined.
void dropContradictingPairs(const RankedPhotos &ranked, std::vector<PairTry> &tries);

struct Groups {
    std::vector<int> root;                    // by rank: its group's root
    std::vector<int> size;                    // by root: its group's size
    std::vector<std::vector<int>> neighbours; // by rank: the ranks a joining pair joins it to, ascending
    int kept = -1;                            // the largest group's root
    std::vector<int> group;                   // the largest group's ranks, ascending
    bool inKept(int rank) const { return root[rank] == kept; }
};

// The groups joined by the pairs that join (see PairTry::joins); the
// largest is kept, ties going to the group of the first photo in content
// order.
Groups pickGroup(int count, const std::vector<PairTry> &tries);

// name in quotes, as the reasons name photos.
QString quotedName(const QString &name);

// A pair's reason with the photos' names in place of the roles.
QString namedReason(const QString &reason, const QString &source, const QString &reference);

// Every photo outside the kept group (every photo when it holds only one),
// with its reason, in rank order.
QList<TavoStitchingPanoramaLeftOut> leftOutPhotos(const RankedPhotos &ranked, const Candidates &candidates,
                                                  const std::vector<PairTry> &tries, const Groups &groups);

// Hops from start to every photo along neighbours; -1 where unreachable.
std::vector<int> hops(const std::vector<std::vector<int>> &neighbours, int start);

// The reference: the photo of the group with the fewest hops to the
// farthest photo, then to all, then the first in rank.
int chooseReference(const Groups &groups);

// The group from the reference outwards: fewest hops first, then by rank.
// Placed in this order, each photo meets one already placed.
std::vector<int> placingOrder(const Groups &groups, int reference);

// The start of the adjustment, by rank: the pairs' homographies chained
// from the reference along the fewest hops; the identity outside the group.
std::vector<Matrix3> chainedStart(const Groups &groups, int reference, const std::vector<int> &order,
                                  const std::vector<PairTry> &tries);

// Adjusts toReference, from the start, to the agreeing matches of every
// pair of the group that joins, at once. False, with the reason, when a
// photo's homography then fails homographyDefect's checks or its scale
// anywhere on the photo strays from the start's (what its pairs give) by
// more than a factor of two: the reason names the photo and, when the
// pairs disagree, the pair whose matches the fit puts farthest apart
// measured against its own fit.
bool adjustAll(const RankedPhotos &ranked, int reference, const Groups &groups, const std::vector<PairTry> &tries,
               std::vector<Matrix3> &toReference, HomographyAdjustment::Outcome &fit, QString &reason);

} // namespace PanoramaPlanning

#endif
