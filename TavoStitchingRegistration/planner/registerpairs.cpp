#include "planner/planningsteps.h"

#include "boundary/eachinparallel.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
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

// The nearest features of a wave's pairs are found in slices of each
// source's features this long, all side by side: a pair's registration
// runs on one thread, and the search would be a third of it there.
constexpr int nearestSlice = 256;

PairTry registeredPair(const RankedPhotos &ranked, const Candidates &candidates, std::pair<int, int> ranks,
                       const TavoStitchingRegistrationOptions &options, bool turning,
                       const FeatureRegistration::NearestFeatures &nearest)
{
    PairTry pair{ranks.first, ranks.second, candidates.cheap[ranks.first][ranks.second], {}, {}};
    pair.result = FeatureRegistration::registerDetected(ranked.detected[ranks.first], ranked.detected[ranks.second],
                                                        options, turning, &pair.inliers, &nearest);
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
                                   const TavoStitchingRegistrationOptions &options, bool turning,
                                   const Progress &progress)
{
    const int n = int(ranked.index.size());
    const std::vector<std::vector<int>> &partners = candidates.partners;
    const auto walkLength = [&](int a) { return std::min(triesPerPhoto, int(partners[a].size())); };
    const auto keyOf = [&](int a, int k) {
        return std::pair<int, int>(std::min(a, partners[a][k]), std::max(a, partners[a][k]));
    };
    // Each pair is registered once, whichever walk reaches it; its result
    // does not depend on which, so neither does any walk, and the pairs
    // registered are those that walking the photos one after the other
    // would register. They are registered in waves, side by side: each wave
    // the pairs that some walk reaches whatever the pairs not yet
    // registered give, as if each of those were accepted.
    std::map<std::pair<int, int>, PairTry> registered;
    std::pair<int, int> reported(0, 0);
    for (;;) {
        std::set<std::pair<int, int>> wave;
        // Beyond the pairs registered, those that a walk may still reach: a
        // bound on the pairs to come that only shrinks.
        std::set<std::pair<int, int>> reachable;
        for (int a = 0; a < n; ++a) {
            int accepted = 0;
            int unknown = 0;
            for (int k = 0; k < walkLength(a) && accepted < candidatesPerPhoto; ++k) {
                const auto found = registered.find(keyOf(a, k));
                if (found != registered.end()) {
                    accepted += found->second.result.accepted ? 1 : 0;
                } else {
                    reachable.insert(keyOf(a, k));
                    if (accepted + unknown < candidatesPerPhoto) {
                        wave.insert(keyOf(a, k));
                    }
                    ++unknown;
                }
            }
        }
        if (wave.empty()) {
            break;
        }
        const std::vector<std::pair<int, int>> keys(wave.begin(), wave.end());
        std::vector<std::pair<int, int>> slices; // the pair's place in keys, the slice's first feature
        for (int k = 0; k < int(keys.size()); ++k) {
            for (int first = 0; first < ranked.detected[keys[k].first].features.descriptors.rows;
                 first += nearestSlice) {
                slices.emplace_back(k, first);
            }
        }
        std::vector<FeatureRegistration::NearestFeatures> found(slices.size());
        FeatureRegistration::eachInParallel(int(slices.size()), [&](int k) {
            const auto [pair, first] = slices[k];
            const FeatureRegistration::Features &source = ranked.detected[keys[pair].first].features;
            found[k] = FeatureRegistration::nearestFeatures(source, ranked.detected[keys[pair].second].features,
                                                            first, std::min(first + nearestSlice, source.descriptors.rows));
        });
        std::vector<FeatureRegistration::NearestFeatures> nearest(keys.size());
        for (size_t k = 0; k < slices.size(); ++k) {
            FeatureRegistration::NearestFeatures &all = nearest[slices[k].first];
            all.insert(all.end(), std::make_move_iterator(found[k].begin()), std::make_move_iterator(found[k].end()));
        }
        std::vector<PairTry> results(keys.size());
        FeatureRegistration::eachInParallel(int(keys.size()), [&](int k) {
            results[k] = registeredPair(ranked, candidates, keys[k], options, turning, nearest[k]);
        });
        const int bound = int(registered.size() + reachable.size());
        for (size_t k = 0; k < keys.size(); ++k) {
            registered.emplace(keys[k], std::move(results[k]));
            if (progress) {
                progress(TavoStitchingPanoramaPlanner::Registering, int(registered.size()), bound);
            }
            reported = {int(registered.size()), bound};
        }
    }
    if (progress && reported.first > 0 && reported.second != reported.first) {
        progress(TavoStitchingPanoramaPlanner::Registering, reported.first, reported.first);
    }
    std::vector<PairTry> tries;
    for (auto &entry : registered) {
        tries.push_back(std::move(entry.second));
    }
    return tries;
}

} // namespace PanoramaPlanning
