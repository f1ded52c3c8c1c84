/*
 * Compares the photos two by two with a quick count of ratio-test matches and turns the counts
 * into a list of partners for each photo, best first. The parallel searches fill a symmetric table
 * indexed by rank, and each row is filtered and sorted only after the table is complete.
 * registerPairs walks these lists and may stop early, so their order decides which pairs get a
 * full registration.
 */
#include "planner/planningsteps.h"

#include "boundary/eachinparallel.h"
#include "features/nearestfeatures.h"

#include <algorithm>
#include <utility>

namespace PanoramaPlanning {

namespace {

int cheapMatchCount(const DetectedPhoto &a, const DetectedPhoto &b, double ratio)
{
    const int rowsA = std::min(cheapFeatures, a.features.descriptors.rows);
    const int rowsB = std::min(cheapFeatures, b.features.descriptors.rows);
    if (rowsA < 2 || rowsB < 2) {
        return 0;
    }
    const std::vector<std::vector<cv::DMatch>> candidates = FeatureRegistration::twoNearest(
        a.features.descriptors.rowRange(0, rowsA), b.features.descriptors.rowRange(0, rowsB));
    int count = 0;
    for (const std::vector<cv::DMatch> &pair : candidates) {
        // At a ratio of 0.75, distances 30 and 50 count (30 < 37.5) while 40 and 50 do not.
        if (pair.size() == 2 && pair[0].distance < ratio * pair[1].distance) {
            ++count;
        }
    }
    return count;
}

} // namespace

Candidates rankCandidates(const RankedPhotos &ranked, double ratioTest)
{
    const int n = int(ranked.index.size());
    Candidates candidates;
    std::vector<std::vector<int>> &cheap = candidates.cheap;
    cheap.assign(n, std::vector<int>(n, 0));
    std::vector<std::pair<int, int>> pairs;
    for (int a = 0; a < n; ++a) {
        for (int b = a + 1; b < n; ++b) {
            if (ranked.usable[a] && ranked.usable[b]) {
                pairs.emplace_back(a, b);
            }
        }
    }
    // Every pair on its own, side by side: each is a small search.
    FeatureRegistration::eachInParallel(int(pairs.size()), [&](int k) {
        const auto [a, b] = pairs[k];
        // Each k writes only the two cells of its own pair in a table sized beforehand, so no lock
        // is needed.
        cheap[a][b] = cheap[b][a] = cheapMatchCount(ranked.detected[a], ranked.detected[b], ratioTest);
    });
    candidates.partners.resize(n);
    for (int a = 0; a < n; ++a) {
        std::vector<int> &partners = candidates.partners[a];
        for (int b = 0; b < n; ++b) {
            if (b != a && cheap[a][b] >= leastCheapMatches) {
                partners.push_back(b);
            }
        }
        // Counts 40, 55 and 40 for ranks 1, 2 and 3 give the order 2, 1, 3: ties go to the lower
        // rank.
        std::sort(partners.begin(), partners.end(), [&](int p, int q) {
            return std::make_pair(-cheap[a][p], p) < std::make_pair(-cheap[a][q], q);
        });
    }
    return candidates;
}

} // namespace PanoramaPlanning
