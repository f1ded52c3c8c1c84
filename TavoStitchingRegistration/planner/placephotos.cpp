/*
 * Lays the kept group out in one frame and judges the result. Hop counts over the neighbour lists
 * decide the reference, the placing order and which pairs chainedStart may multiply along.
 * adjustAll then refines that chained start over all joining pairs and compares each fitted
 * homography with its start, so the start has to be a sensible yardstick as well as a first guess.
 * When a photo fails, the fitted placements are used once more to find a pair to blame.
 */
#include "planner/planningsteps.h"

#include "pair/pairchecks.h"

#include <algorithm>
#include <cmath>
#include <queue>
#include <utility>

namespace PanoramaPlanning {

namespace {

// How far the joint fit may change a photo's scale from what its pairs give.
constexpr double maxScaleChange = 2;

// det of the Jacobian of h at (x, y): det(H) / w^3, whatever h's scale.
double jacobianDeterminant(const Matrix3 &h, double x, double y)
{
    // The result is the local change of area, negative where the map mirrors. An enlargement by 2,
    // diag(2, 2, 1), has determinant 4 and w = 1, so it gives 4 everywhere.
    const double w = h[6] * x + h[7] * y + h[8];
    const double determinant = h[0] * (h[4] * h[8] - h[5] * h[7]) - h[1] * (h[3] * h[8] - h[5] * h[6])
        + h[2] * (h[3] * h[7] - h[4] * h[6]);
    return determinant / (w * w * w);
}

// What is wrong with a photo's fitted homography h into the frame, from
// start (its pairs chained): what homographyDefect finds, or its scale at a
// corner or the centre more than maxScaleChange times the start's there or
// under its inverse.
QString placementDefect(const Matrix3 &h, const Matrix3 &start, QSize size)
{
    const QString defect = HomographyGeometry::defect(h, size, FeatureRegistration::handLimits);
    if (!defect.isEmpty()) {
        return defect;
    }
    const double width = size.width();
    const double height = size.height();
    for (const auto &[x, y] : {std::pair<double, double>(0, 0), {width, 0}, {width, height}, {0, height},
                               {width / 2, height / 2}}) {
        // The ratio compares areas, so its root is the change in length. If the start keeps the
        // size and the fit enlarges 2.5 times, change is 6.25 and scale 2.5, over the limit of 2;
        // a fit at 0.4 gives 0.16 and falls below 0.5.
        const double change = jacobianDeterminant(h, x, y) / jacobianDeterminant(start, x, y);
        const double scale = std::sqrt(std::abs(change));
        // Stated as the negation of what is allowed, so that a NaN, for which every comparison is
        // false, counts as a defect. A change of zero or less means the fit has collapsed or
        // flipped the photo against its start.
        if (!(change > 0 && scale <= maxScaleChange && scale >= 1 / maxScaleChange)) {
            return QStringLiteral("the fit scales it %1 times what its pairs give at (%2, %3), at most %4 times "
                                  "either way allowed")
                .arg(scale, 0, 'g', 3)
                .arg(x)
                .arg(y)
                .arg(maxScaleChange);
        }
    }
    return QString();
}

// Of pairs, the one whose matches toReference (by rank) places farthest
// apart against its own fit, among those it contradicts without sending
// them beyond the horizon (a plane that cannot hold them does); null when
// it contradicts none. placedRms receives its figure.
const PairTry *mostContradicted(const RankedPhotos &ranked, const std::vector<const PairTry *> &pairs,
                               const std::vector<Matrix3> &toReference, double *placedRms)
{
    const PairTry *worst = nullptr;
    double worstExcess = 0;
    for (const PairTry *pair : pairs) {
        const double placed = placedRmsPx(*pair, toReference[pair->first], toReference[pair->second]);
        // Judges each pair against its own precision: 30 px apart with a fit of 0.5 px gives 60
        // and outranks 50 px with a fit of 2 px, which gives 25. The floor of 1e-3 keeps a perfect
        // fit from dividing by zero.
        const double excess = placed / std::max(pair->result.rmsPx, 1e-3);
        // An infinite distance would win every comparison, so it is shut out first. placedRms is
        // written only when a pair qualifies.
        if (std::isfinite(placed) && contradicts(ranked, *pair, placed) && (!worst || excess > worstExcess)) {
            worst = pair;
            worstExcess = excess;
            *placedRms = placed;
        }
    }
    return worst;
}


} // namespace

std::vector<int> hops(const std::vector<std::vector<int>> &neighbours, int start)
{
    std::vector<int> distance(neighbours.size(), -1);
    std::queue<int> next;
    distance[start] = 0;
    next.push(start);
    while (!next.empty()) {
        const int at = next.front();
        next.pop();
        for (int other : neighbours[at]) {
            // A negative distance also means not yet visited. The queue hands out photos in order
            // of distance, so the first value set is the smallest.
            if (distance[other] < 0) {
                distance[other] = distance[at] + 1;
                next.push(other);
            }
        }
    }
    return distance;
}

int chooseReference(const Groups &groups)
{
    int reference = -1;
    std::pair<int, int> bestReach;
    for (int r : groups.group) {
        const std::vector<int> distance = hops(groups.neighbours, r);
        int farthest = 0;
        int total = 0;
        for (int o : groups.group) {
            farthest = std::max(farthest, distance[o]);
            total += distance[o];
        }
        // Compares the farthest distance first and the total second; the strict test leaves a tie
        // with the lower rank. In the chain 0-1-2-3 the ranks score (3,6), (2,4), (2,4), (3,6), so
        // 1 is chosen.
        if (reference < 0 || std::make_pair(farthest, total) < bestReach) {
            reference = r;
            bestReach = {farthest, total};
        }
    }
    return reference;
}

std::vector<int> placingOrder(const Groups &groups, int reference)
{
    const std::vector<int> distance = hops(groups.neighbours, reference);
    std::vector<int> order = groups.group;
    // The group is ascending to begin with and the sort is stable, so equal distances stay in rank
    // order. The chain 0-1-2-3 with reference 1 gives 1, 0, 2, 3.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return distance[a] < distance[b]; });
    return order;
}

std::vector<Matrix3> chainedStart(const Groups &groups, int reference, const std::vector<int> &order,
                                  const std::vector<PairTry> &tries)
{
    const std::vector<int> distance = hops(groups.neighbours, reference);
    std::vector<Matrix3> toReference(groups.root.size(), HomographyGeometry::identity);
    std::vector<bool> placed(groups.root.size(), false);
    placed[reference] = true;
    for (int r : order) {
        for (const PairTry &pair : tries) {
            // The first suitable pair in the order of tries places the photo; later ones are
            // passed over.
            if (placed[r] || !pair.joins()) {
                continue;
            }
            const Matrix3 &h = pair.result.homography;
            Matrix3 inverse;
            // A pair's homography maps first into second, so it is applied before the second
            // photo's own placement. Asking for a neighbour exactly one hop nearer keeps the chain
            // as short as possible, and order must list nearer photos first for that neighbour to
            // be placed already.
            if (pair.first == r && placed[pair.second] && distance[pair.second] == distance[r] - 1) {
                toReference[r] = HomographyGeometry::multiply(toReference[pair.second], h);
                placed[r] = true;
            } else if (pair.second == r && placed[pair.first] && distance[pair.first] == distance[r] - 1
                       && HomographyGeometry::invert(h, &inverse)) {
                // Here the known photo is the pair's first, so the homography is needed backwards.
                // In the chain with reference 1, photo 3 gets photo 2's placement times the
                // inverse of pair (2,3).
                toReference[r] = HomographyGeometry::normalized(HomographyGeometry::multiply(toReference[pair.first], inverse));
                placed[r] = true;
            }
        }
    }
    return toReference;
}

bool adjustAll(const RankedPhotos &ranked, int reference, const Groups &groups, const std::vector<PairTry> &tries,
               std::vector<Matrix3> &toReference, HomographyAdjustment::Outcome &fit, QString &reason)
{
    // The adjustment overwrites toReference, and the scale check below needs the values from
    // before.
    const std::vector<Matrix3> start = toReference;
    std::vector<HomographyAdjustment::Link> links;
    for (const PairTry &pair : tries) {
        // Testing one photo is enough, because a joining pair has both its photos in the same
        // group.
        if (pair.joins() && groups.inKept(pair.first)) {
            // The link only points at the pair's inliers, so tries must stay unchanged until
            // adjust returns.
            links.push_back({pair.first, pair.second, &pair.inliers});
        }
    }
    fit = HomographyAdjustment::adjust(ranked.sizes, reference, links, toReference);
    for (int r : groups.group) {
        if (!std::all_of(toReference[r].begin(), toReference[r].end(), [](double v) { return std::isfinite(v); })) {
            reason = QStringLiteral("the adjustment of the homographies failed");
            return false;
        }
    }
    // The first photo in rank order with a defect ends the check and is the one named in the
    // reason.
    for (int r : groups.group) {
        const QString defect = placementDefect(toReference[r], start[r], ranked.sizes[r]);
        if (defect.isEmpty()) {
            continue;
        }
        const QString placement = QStringLiteral("%1 in the frame of %2: %3")
                                      .arg(quotedName(ranked.names[r]), quotedName(ranked.names[reference]), defect);
        std::vector<const PairTry *> joining;
        for (const PairTry &pair : tries) {
            if (pair.joins() && groups.inKept(pair.first)) {
                joining.push_back(&pair);
            }
        }
        double placed = 0;
        // Weighs all joining pairs of the group, not just those of the failed photo, since a wrong
        // pair elsewhere can bend the fit here.
        const PairTry *worst = mostContradicted(ranked, joining, toReference, &placed);
        if (worst) {
            reason = QStringLiteral("the pairs disagree: %1 onto %2, placed by the fit, lands %3 (%4 px rms under "
                                    "it); %5")
                         .arg(quotedName(ranked.names[worst->first]), quotedName(ranked.names[worst->second]),
                              placedDistance(placed))
                         .arg(worst->result.rmsPx, 0, 'f', 2)
                         .arg(placement);
        } else {
            reason = QStringLiteral("one plane cannot hold the photos: %1").arg(placement);
        }
        // On this path toReference and fit still hold the rejected fit, not the start.
        return false;
    }
    return true;
}

} // namespace PanoramaPlanning
