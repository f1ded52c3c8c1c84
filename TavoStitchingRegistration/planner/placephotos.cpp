#include "planner/planningsteps.h"

#include <algorithm>
#include <cmath>
#include <queue>
#include <utility>

namespace PanoramaPlanning {

namespace {

// Hops from start to every photo along accepted pairs; -1 where unreachable.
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
            if (distance[other] < 0) {
                distance[other] = distance[at] + 1;
                next.push(other);
            }
        }
    }
    return distance;
}

} // namespace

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
            if (placed[r] || !pair.result.accepted) {
                continue;
            }
            const Matrix3 &h = pair.result.homography;
            Matrix3 inverse;
            if (pair.first == r && placed[pair.second] && distance[pair.second] == distance[r] - 1) {
                toReference[r] = HomographyGeometry::multiply(toReference[pair.second], h);
                placed[r] = true;
            } else if (pair.second == r && placed[pair.first] && distance[pair.first] == distance[r] - 1
                       && HomographyGeometry::invert(h, &inverse)) {
                toReference[r] = HomographyGeometry::normalized(HomographyGeometry::multiply(toReference[pair.first], inverse));
                placed[r] = true;
            }
        }
    }
    return toReference;
}

bool adjustAll(const RankedPhotos &ranked, int reference, const Groups &groups, const std::vector<PairTry> &tries,
               std::vector<Matrix3> &toReference, HomographyAdjustment::Outcome &fit)
{
    std::vector<HomographyAdjustment::Link> links;
    for (const PairTry &pair : tries) {
        if (pair.result.accepted && groups.inKept(pair.first)) {
            links.push_back({pair.first, pair.second, &pair.inliers});
        }
    }
    fit = HomographyAdjustment::adjust(ranked.sizes, reference, links, toReference);
    for (int r : groups.group) {
        if (!std::all_of(toReference[r].begin(), toReference[r].end(), [](double v) { return std::isfinite(v); })) {
            return false;
        }
    }
    return true;
}

} // namespace PanoramaPlanning
