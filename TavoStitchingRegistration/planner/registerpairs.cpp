#include "planner/planningsteps.h"

#include <algorithm>
#include <map>
#include <utility>

namespace PanoramaPlanning {

namespace {

// Each photo goes through its partners, the best by the cheap count first,
// until this many of its pairs are accepted: refused pairs, as with an
// unrelated photo, take no place.
constexpr int candidatesPerPhoto = 4;
// Tries per photo, refused or not: room for as many refusals as accepted
// pairs and two more, so a photo still finds its neighbours past several
// unrelated photos, while photos that overlap nowhere cost at most ten
// registrations each instead of one per pair.
constexpr int triesPerPhoto = 2 * candidatesPerPhoto + 2;

PairTry registeredPair(const RankedPhotos &ranked, const Candidates &candidates, std::pair<int, int> ranks,
                       const TavoStitchingRegistrationOptions &options)
{
    PairTry pair{ranks.first, ranks.second, candidates.cheap[ranks.first][ranks.second], {}, {}};
    pair.result = FeatureRegistration::registerDetected(ranked.detected[ranks.first], ranked.detected[ranks.second],
                                                        options, &pair.inliers);
    if (!pair.result.accepted) {
        pair.inliers.clear();
    }
    // The refined homography is far more exact than the features' own
    // positions: the matches keep their places in SOURCE and are moved to
    // where it sends them in REFERENCE.
    for (Correspondence &match : pair.inliers) {
        HomographyGeometry::mapPoint(pair.result.homography, match.source.x, match.source.y, &match.reference.x,
                                     &match.reference.y);
    }
    return pair;
}

} // namespace

std::vector<PairTry> registerPairs(const RankedPhotos &ranked, const Candidates &candidates,
                                   const TavoStitchingRegistrationOptions &options, const Progress &progress)
{
    const int n = int(ranked.index.size());
    const std::vector<std::vector<int>> &partners = candidates.partners;
    // Each pair is registered once, whichever walk reaches it first; its
    // result does not depend on which, so neither does any walk. The count
    // of pairs still to come is bounded by the tries left to every walk and
    // by the pairs not yet registered; it only shrinks.
    std::map<std::pair<int, int>, PairTry> registered;
    const auto walkLength = [&](int a) { return std::min(triesPerPhoto, int(partners[a].size())); };
    int walksLeft = 0;
    int pairsLeft = 0;
    for (int a = 0; a < n; ++a) {
        walksLeft += walkLength(a);
        pairsLeft += int(std::count_if(partners[a].begin(), partners[a].end(), [&](int b) { return b > a; }));
    }
    std::pair<int, int> reported(0, 0);
    const auto report = [&] {
        const std::pair<int, int> now(int(registered.size()), int(registered.size()) + std::min(walksLeft, pairsLeft));
        if (progress && now.first > 0 && now != reported) {
            progress(TavoStitchingPanoramaPlanner::Registering, now.first, now.second);
        }
        reported = now;
    };
    for (int a = 0; a < n; ++a) {
        int accepted = 0;
        int k = 0;
        for (; k < walkLength(a) && accepted < candidatesPerPhoto; ++k) {
            const std::pair<int, int> key(std::min(a, partners[a][k]), std::max(a, partners[a][k]));
            --walksLeft;
            auto found = registered.find(key);
            if (found == registered.end()) {
                found = registered.emplace(key, registeredPair(ranked, candidates, key, options)).first;
                --pairsLeft;
                report();
            }
            accepted += found->second.result.accepted ? 1 : 0;
        }
        walksLeft -= walkLength(a) - k;
    }
    report();
    std::vector<PairTry> tries;
    for (auto &entry : registered) {
        tries.push_back(std::move(entry.second));
    }
    return tries;
}

} // namespace PanoramaPlanning
