#include "tavostitchingpanoramaplanner.h"

#include "featureregistration.h"
#include "homographyadjustment.h"
#include "homographygeometry.h"
#include "mappedmatrices.h"

#include <QCryptographicHash>

#include <opencv2/features2d.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <queue>
#include <tuple>

namespace {

using FeatureRegistration::Correspondence;
using FeatureRegistration::DetectedPhoto;
using HomographyGeometry::Matrix3;

// The cheap count that picks the pairs worth registering: ratio-test matches
// among each photo's strongest few hundred features.
constexpr int cheapFeatures = 400;
// Each photo goes through its partners, the best by the cheap count first,
// until this many of its pairs are accepted: refused pairs, as with an
// unrelated photo, take no place. The least count worth a registration.
constexpr int candidatesPerPhoto = 4;
constexpr int leastCheapMatches = 8;
// Tries per photo, refused or not: room for as many refusals as accepted
// pairs and two more, so a photo still finds its neighbours past several
// unrelated photos, while photos that overlap nowhere cost at most ten
// registrations each instead of one per pair.
constexpr int triesPerPhoto = 2 * candidatesPerPhoto + 2;
constexpr int smallestSide = 32;

struct PairTry {
    int first;  // ranks, first < second; first is the source
    int second;
    int cheapMatches;
    TavoStitchingRegistrationResult result;
    std::vector<Correspondence> inliers;
};

int cheapMatchCount(const DetectedPhoto &a, const DetectedPhoto &b, double ratio)
{
    const int rowsA = std::min(cheapFeatures, a.features.descriptors.rows);
    const int rowsB = std::min(cheapFeatures, b.features.descriptors.rows);
    if (rowsA < 2 || rowsB < 2) {
        return 0;
    }
    std::vector<std::vector<cv::DMatch>> candidates;
    cv::BFMatcher(cv::NORM_L2).knnMatch(a.features.descriptors.rowRange(0, rowsA),
                                        b.features.descriptors.rowRange(0, rowsB), candidates, 2);
    int count = 0;
    for (const std::vector<cv::DMatch> &pair : candidates) {
        if (pair.size() == 2 && pair[0].distance < ratio * pair[1].distance) {
            ++count;
        }
    }
    return count;
}

QString quotedName(const QString &name)
{
    return QLatin1Char('\'') + name + QLatin1Char('\'');
}

// A pair's reason with the photos' names in place of the roles.
QString namedReason(const QString &reason, const QString &source, const QString &reference)
{
    QString named = reason;
    named.replace(QLatin1String("SOURCE"), quotedName(source));
    named.replace(QLatin1String("REFERENCE"), quotedName(reference));
    return named;
}

int findRoot(std::vector<int> &parent, int i)
{
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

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

TavoStitchingPanoramaPlan planRanked(const QList<QImage> &photos, const QStringList &names,
                                     const TavoStitchingRegistrationOptions &options,
                                     const TavoStitchingPanoramaPlanner::Progress &progress)
{
    using Planner = TavoStitchingPanoramaPlanner;
    const int n = int(photos.size());
    TavoStitchingPanoramaPlan plan;
    for (int i = 0; i < n; ++i) {
        plan.homographies.append(HomographyGeometry::identity);
    }

    // Each photo's place in the order of content (then name): every later
    // choice is made in this order, never in the order given.
    std::vector<DetectedPhoto> detected(n);
    std::vector<QByteArray> keys(n);
    std::vector<bool> usable(n, false);
    for (int i = 0; i < n; ++i) {
        const QImage &photo = photos.at(i);
        if (!photo.isNull() && photo.width() >= smallestSide && photo.height() >= smallestSide) {
            const cv::Mat grey = FeatureRegistration::greyCopy(photo);
            if (grey.empty()) {
                plan.reason = FeatureRegistration::outOfMemoryReason();
                return plan;
            }
            detected[i] = FeatureRegistration::detectPhoto(grey, options);
            usable[i] = true;
            // The content's key: the photo's size and the copy features were
            // found on, which is far smaller than the photo.
            const cv::Mat &small = detected[i].small;
            QCryptographicHash hash(QCryptographicHash::Sha256);
            const int size[2] = {grey.cols, grey.rows};
            hash.addData(QByteArrayView(reinterpret_cast<const char *>(size), sizeof size));
            for (int y = 0; y < small.rows; ++y) {
                hash.addData(QByteArrayView(small.ptr<char>(y), small.cols));
            }
            keys[i] = hash.result();
        }
        if (progress) {
            progress(Planner::Detecting, i + 1, n);
        }
    }
    std::vector<int> byRank(n);
    std::iota(byRank.begin(), byRank.end(), 0);
    std::sort(byRank.begin(), byRank.end(), [&](int a, int b) {
        return std::tie(keys[a], names.at(a)) < std::tie(keys[b], names.at(b));
    });
    const auto photo = [&](int rank) { return byRank[rank]; };
    const auto name = [&](int rank) { return names.at(photo(rank)); };

    // The cheap count of every pair, and each photo's partners by it.
    std::vector<std::vector<int>> cheap(n, std::vector<int>(n, 0));
    for (int a = 0; a < n; ++a) {
        for (int b = a + 1; b < n; ++b) {
            if (usable[photo(a)] && usable[photo(b)]) {
                cheap[a][b] = cheap[b][a] = cheapMatchCount(detected[photo(a)], detected[photo(b)], options.ratioTest);
            }
        }
    }
    std::vector<std::vector<int>> partners(n);
    for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
            if (b != a && cheap[a][b] >= leastCheapMatches) {
                partners[a].push_back(b);
            }
        }
        std::sort(partners[a].begin(), partners[a].end(), [&](int p, int q) {
            return std::make_pair(-cheap[a][p], p) < std::make_pair(-cheap[a][q], q);
        });
    }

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
            progress(Planner::Registering, now.first, now.second);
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
                PairTry pair{key.first, key.second, cheap[key.first][key.second], {}, {}};
                pair.result = FeatureRegistration::registerDetected(detected[photo(key.first)],
                                                                    detected[photo(key.second)], options, &pair.inliers);
                if (!pair.result.accepted) {
                    pair.inliers.clear();
                }
                // The refined homography is far more exact than the features'
                // own positions: the matches keep their places in SOURCE and
                // are moved to where it sends them in REFERENCE.
                for (Correspondence &match : pair.inliers) {
                    HomographyGeometry::mapPoint(pair.result.homography, match.source.x, match.source.y,
                                                 &match.reference.x, &match.reference.y);
                }
                found = registered.emplace(key, std::move(pair)).first;
                --pairsLeft;
                report();
            }
            accepted += found->second.result.accepted ? 1 : 0;
        }
        walksLeft -= walkLength(a) - k;
    }
    report();
    // Every pair tried, in the order of the ranks.
    std::vector<PairTry> tries;
    for (auto &entry : registered) {
        tries.push_back(std::move(entry.second));
    }
    for (const PairTry &pair : tries) {
        TavoStitchingPanoramaPair entry{photo(pair.first), photo(pair.second), pair.result};
        entry.registration.reason = namedReason(pair.result.reason, name(pair.first), name(pair.second));
        plan.pairs.append(entry);
    }

    // The groups joined by accepted pairs; the largest is kept, ties going
    // to the group of the first photo in content order.
    std::vector<int> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    std::vector<std::vector<int>> neighbours(n);
    for (const PairTry &pair : tries) {
        if (pair.result.accepted) {
            parent[findRoot(parent, pair.second)] = findRoot(parent, pair.first);
            neighbours[pair.first].push_back(pair.second);
            neighbours[pair.second].push_back(pair.first);
        }
    }
    for (std::vector<int> &list : neighbours) {
        std::sort(list.begin(), list.end());
    }
    std::vector<int> groupSize(n, 0);
    for (int r = 0; r < n; ++r) {
        ++groupSize[findRoot(parent, r)];
    }
    int kept = -1;
    for (int r = 0; r < n; ++r) {
        const int root = findRoot(parent, r);
        if (kept < 0 || groupSize[root] > groupSize[kept]) {
            kept = root;
        }
    }
    std::vector<int> group;
    for (int r = 0; r < n; ++r) {
        if (findRoot(parent, r) == kept) {
            group.push_back(r);
        }
    }

    // Every photo outside the group, with its reason.
    for (int r = 0; r < n; ++r) {
        if (findRoot(parent, r) == kept && group.size() > 1) {
            continue;
        }
        QString reason;
        if (!usable[photo(r)]) {
            reason = QStringLiteral("not an image that can be registered (at least %1 x %1 pixels)").arg(smallestSide);
        } else if (groupSize[findRoot(parent, r)] > 1) {
            QStringList others;
            for (int o = 0; o < n; ++o) {
                if (o != r && findRoot(parent, o) == findRoot(parent, r)) {
                    others << quotedName(name(o));
                }
            }
            reason = QStringLiteral("overlaps only %1, apart from the largest group of %2 photos")
                         .arg(others.join(QStringLiteral(", ")))
                         .arg(group.size());
        } else {
            const PairTry *best = nullptr;
            for (const PairTry &pair : tries) {
                if ((pair.first == r || pair.second == r) && (!best || pair.cheapMatches > best->cheapMatches)) {
                    best = &pair;
                }
            }
            int mostShared = 0;
            for (int o = 0; o < n; ++o) {
                mostShared = std::max(mostShared, cheap[r][o]);
            }
            reason = best ? QStringLiteral("overlaps none of the other photos; with %1: %2")
                                .arg(quotedName(name(best->first == r ? best->second : best->first)),
                                     namedReason(best->result.reason, name(best->first), name(best->second)))
                          : QStringLiteral("shares too few features with any other photo to be registered: at "
                                           "most %1 of its strongest %2 match, at least %3 needed")
                                .arg(mostShared)
                                .arg(cheapFeatures)
                                .arg(leastCheapMatches);
        }
        plan.leftOut.append({photo(r), reason});
    }
    if (group.size() < 2) {
        plan.reason = QStringLiteral("no two of the %1 photos overlap").arg(n);
        return plan;
    }

    // The reference: fewest hops to the farthest photo, then to all.
    int reference = -1;
    std::pair<int, int> bestReach;
    for (int r : group) {
        const std::vector<int> distance = hops(neighbours, r);
        int farthest = 0;
        int total = 0;
        for (int o : group) {
            farthest = std::max(farthest, distance[o]);
            total += distance[o];
        }
        if (reference < 0 || std::make_pair(farthest, total) < bestReach) {
            reference = r;
            bestReach = {farthest, total};
        }
    }

    // The start: the pairs' homographies chained along the fewest hops.
    std::vector<Matrix3> toReference(n, HomographyGeometry::identity);
    std::vector<int> distance = hops(neighbours, reference);
    std::vector<int> order = group;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return distance[a] < distance[b]; });
    std::vector<bool> placed(n, false);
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

    // Then all of them at once, over every accepted pair's agreeing matches.
    std::vector<QSize> sizes(n);
    for (int r = 0; r < n; ++r) {
        sizes[r] = photos.at(photo(r)).size();
    }
    std::vector<HomographyAdjustment::Link> links;
    for (const PairTry &pair : tries) {
        if (pair.result.accepted && findRoot(parent, pair.first) == kept) {
            links.push_back({pair.first, pair.second, &pair.inliers});
        }
    }
    std::vector<Matrix3> adjusted = toReference;
    const HomographyAdjustment::Outcome fit = HomographyAdjustment::adjust(sizes, reference, links, adjusted);
    bool finite = true;
    for (int r : group) {
        finite = finite && std::all_of(adjusted[r].begin(), adjusted[r].end(), [](double v) { return std::isfinite(v); });
    }
    if (!finite) {
        plan.reason = QStringLiteral("the adjustment of the homographies failed");
        return plan;
    }

    plan.valid = true;
    plan.reference = photo(reference);
    for (int r : order) {
        plan.placed.append(photo(r));
        plan.homographies[photo(r)] = adjusted[r];
    }
    plan.adjustedMatches = fit.matches;
    plan.adjustedRmsPx = fit.rmsPx;
    return plan;
}

} // namespace

TavoStitchingPanoramaPlan TavoStitchingPanoramaPlanner::plan(const QList<QImage> &photos, const QStringList &names,
                                                            const TavoStitchingRegistrationOptions &options,
                                                            const Progress &progress)
{
    TavoStitchingPanoramaPlan plan;
    if (photos.size() != names.size()) {
        plan.reason = QStringLiteral("%1 photos but %2 names").arg(photos.size()).arg(names.size());
        return plan;
    }
    if (photos.size() < 2) {
        plan.reason = QStringLiteral("a panorama needs at least two photos, got %1").arg(photos.size());
        return plan;
    }
    try {
        const FeatureRegistration::OpenCvThreads threads(FeatureRegistration::threadCount(options.threads));
        const MappedMatrices mappedMatrices;
        return planRanked(photos, names, options, progress);
    } catch (...) {
        plan.reason = FeatureRegistration::currentExceptionReason();
    }
    return plan;
}
