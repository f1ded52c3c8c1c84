/*
 * Finds accepted pairs whose homographies do not fit in with those of better matched pairs, and
 * marks them as dropped. The pairs with the most inliers form a spanning tree, along which each
 * photo's homography into a common frame is chained. A pair left out of the tree closes a loop, so
 * its matches can be checked against where the tree puts its two photos. It is dropped only when
 * the matches land too far off for the loop's length and the loop's photos also fit one plane, as
 * otherwise the chain itself is no fair measure.
 */
#include "planner/planningsteps.h"

#include "graph/disjointsets.h"
#include "pair/pairchecks.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>

namespace PanoramaPlanning {

namespace {

// h scaled to unit size, its sign kept: the chains of a wide set pass
// photos whose h22 is near zero, where dividing by it would lose digits.
Matrix3 unitScaled(const Matrix3 &h)
{
    // The identity has squares of 3, so its ones become about 0.577. A matrix of zeros, or one
    // whose squares overflow, is returned as it came.
    double squares = 0;
    for (double v : h) {
        squares += v * v;
    }
    Matrix3 scaled = h;
    if (squares > 0 && std::isfinite(squares)) {
        for (double &v : scaled) {
            v /= std::sqrt(squares);
        }
    }
    return scaled;
}

// Every photo's homography into the frame of its component's first photo,
// chained along the tree's pairs.
std::vector<Matrix3> chainedAlongTree(int count, const std::vector<const PairTry *> &tree)
{
    // Each pair is listed under both its photos, so the walk can cross it from either end.
    std::vector<std::vector<const PairTry *>> touching(count);
    for (const PairTry *pair : tree) {
        touching[pair->first].push_back(pair);
        touching[pair->second].push_back(pair);
    }
    // A photo that no tree pair touches keeps the identity: it is the root of its own component.
    std::vector<Matrix3> toRoot(count, HomographyGeometry::identity);
    std::vector<bool> placed(count, false);
    for (int root = 0; root < count; ++root) {
        if (placed[root]) {
            continue;
        }
        placed[root] = true;
        std::vector<int> next{root};
        while (!next.empty()) {
            const int at = next.back();
            next.pop_back();
            for (const PairTry *pair : touching[at]) {
                const Matrix3 &h = pair->result.homography;
                Matrix3 inverse;
                // A pair's homography leads from its first photo to its second. Reaching first
                // from second therefore appends h to the known chain, while reaching second from
                // first needs the inverse.
                if (pair->second == at && !placed[pair->first]) {
                    toRoot[pair->first] = unitScaled(HomographyGeometry::multiply(toRoot[at], h));
                    placed[pair->first] = true;
                    next.push_back(pair->first);
                } else if (pair->first == at && !placed[pair->second] && HomographyGeometry::invert(h, &inverse)) {
                    toRoot[pair->second] = unitScaled(HomographyGeometry::multiply(toRoot[at], inverse));
                    placed[pair->second] = true;
                    next.push_back(pair->second);
                }
            }
        }
    }
    return toRoot;
}

// The photos on the tree's path from start to end, both included.
std::vector<int> treePath(const std::vector<std::vector<int>> &treeNeighbours, int start, int end)
{
    // -1 marks a photo not yet reached. The start is its own predecessor, which marks it as
    // reached and ends the walk back. A tree has one path between two photos, so the order of the
    // search does not matter.
    std::vector<int> previous(treeNeighbours.size(), -1);
    std::vector<int> next{start};
    previous[start] = start;
    while (!next.empty() && previous[end] < 0) {
        const int at = next.back();
        next.pop_back();
        for (int other : treeNeighbours[at]) {
            if (previous[other] < 0) {
                previous[other] = at;
                next.push_back(other);
            }
        }
    }
    std::vector<int> path{end};
    while (path.back() != start && previous[path.back()] >= 0) {
        path.push_back(previous[path.back()]);
    }
    std::reverse(path.begin(), path.end());
    return path;
}

// Whether the first photo of the path, carried along it, stays in a plane
// that each photo on the path can hold: in front of its horizon, not folded
// nor scaled beyond what a homography given by hand may do.
bool withinOnePlane(const RankedPhotos &ranked, const std::vector<Matrix3> &toRoot, const std::vector<int> &path)
{
    const int first = path.front();
    for (int photo : path) {
        Matrix3 fromRoot;
        // Going from the first photo to the root and back out to this photo gives the first
        // photo's homography into this one. An empty defect text means that it is usable.
        if (!HomographyGeometry::invert(toRoot[photo], &fromRoot)
            || !HomographyGeometry::defect(HomographyGeometry::multiply(fromRoot, toRoot[first]), ranked.sizes[first],
                                           FeatureRegistration::handLimits)
                    .isEmpty()) {
            return false;
        }
    }
    return true;
}

} // namespace

// Takes each inlier from the source photo into the frame and out again into the reference photo,
// so the distance is in the reference photo's pixels. The result is infinite when there are no
// inliers or a mapping fails.
double placedRmsPx(const PairTry &pair, const Matrix3 &sourceToFrame, const Matrix3 &referenceToFrame)
{
    Matrix3 fromFrame;
    if (pair.inliers.empty() || !HomographyGeometry::invert(referenceToFrame, &fromFrame)) {
        return HUGE_VAL;
    }
    Matrix3 placed = HomographyGeometry::multiply(fromFrame, sourceToFrame);
    // H and -H are one mapping: take the sign that puts the matches in front.
    const cv::Point2d &first = pair.inliers.front().source;
    if (placed[6] * first.x + placed[7] * first.y + placed[8] < 0) {
        for (double &v : placed) {
            v = -v;
        }
    }
    double squares = 0;
    for (const Correspondence &match : pair.inliers) {
        double x, y;
        if (!HomographyGeometry::mapPoint(placed, match.source.x, match.source.y, &x, &y)) {
            return HUGE_VAL;
        }
        squares += (x - match.reference.x) * (x - match.reference.x) + (y - match.reference.y) * (y - match.reference.y);
    }
    return std::sqrt(squares / double(pair.inliers.size()));
}

bool contradicts(const RankedPhotos &ranked, const PairTry &pair, double placedRms)
{
    const QSize a = ranked.sizes[pair.first];
    const QSize b = ranked.sizes[pair.second];
    const int smallerSide = std::min({a.width(), a.height(), b.width(), b.height()});
    // The larger of the two limits counts, so a very tight pair is not condemned for a small
    // drift. Written as a negated comparison so that a distance that is not a number counts as a
    // contradiction too.
    return !(placedRms <= std::max(contradictionFactor * pair.result.rmsPx, contradictionShare * smallerSide));
}

QString placedDistance(double placedRms)
{
    if (!std::isfinite(placedRms)) {
        return QStringLiteral("beyond the horizon");
    }
    return QStringLiteral("%1 px from where its own homography sends them").arg(placedRms, 0, 'f', 1);
}

void dropContradictingPairs(const RankedPhotos &ranked, std::vector<PairTry> &tries)
{
    const int n = int(ranked.index.size());
    std::vector<PairTry *> strongest;
    for (PairTry &pair : tries) {
        if (pair.joins()) {
            strongest.push_back(&pair);
        }
    }
    // Most inliers first, with ties settled by the photos' ranks, so the tree does not depend on
    // the order of the tries.
    std::stable_sort(strongest.begin(), strongest.end(), [](const PairTry *a, const PairTry *b) {
        return std::make_tuple(-a->result.inliers, a->first, a->second)
            < std::make_tuple(-b->result.inliers, b->first, b->second);
    });
    std::vector<int> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    std::vector<const PairTry *> tree;
    std::vector<PairTry *> others;
    for (PairTry *pair : strongest) {
        // A pair that links two separate sets joins the tree and cannot be dropped here. One whose
        // photos are already linked goes to the others, so the tree is sure to hold a path between
        // them.
        const int a = disjointSetRoot(parent, pair->first);
        const int b = disjointSetRoot(parent, pair->second);
        if (a != b) {
            parent[b] = a;
            tree.push_back(pair);
        } else {
            others.push_back(pair);
        }
    }
    std::vector<std::vector<int>> treeNeighbours(n);
    for (const PairTry *pair : tree) {
        treeNeighbours[pair->first].push_back(pair->second);
        treeNeighbours[pair->second].push_back(pair->first);
    }
    const std::vector<Matrix3> toRoot = chainedAlongTree(n, tree);
    for (PairTry *pair : others) {
        const std::vector<int> loop = treePath(treeNeighbours, pair->first, pair->second);
        const double placed = placedRmsPx(*pair, toRoot[pair->first], toRoot[pair->second]);
        // The error of a chain grows with its length, so the distance is shared among the loop's
        // photos: 30 px over three photos is judged as 10 px. The reason text gives the undivided
        // distance.
        if (contradicts(ranked, *pair, placed / double(loop.size())) && withinOnePlane(ranked, toRoot, loop)) {
            pair->dropped = QStringLiteral("contradicts the other pairs: placed by them, its matches land %1 (%2 px "
                                           "rms under it)")
                                .arg(placedDistance(placed))
                                .arg(pair->result.rmsPx, 0, 'f', 2);
        }
    }
}

} // namespace PanoramaPlanning
